/*
 * Connects the curve canvas to the buttons and fields around it and passes changes on to the
 * editor's own listeners. Signals from the canvas are not answered on the spot: they go through
 * the SignalQueue, and their responses refresh the controls or call the listeners. In the other
 * direction, a field edit is read through its validator into a member, compared with the old value
 * and applied to the canvas or its curve. The pan and zoom buttons start drags that the frame
 * itself tracks under mouse capture. Queued responses hold a weak pointer to alive_, so they do
 * nothing once the editor is destroyed.
 */
#include "Core/ui/function_editor/curve_editor.h"

#include <cmath>

#include <wx/bmpbuttn.h>
#include <wx/textctrl.h>
#include <wx/tglbtn.h>

#include "Core/ui/function_editor/curve_canvas.h"
#include "Core/util/threads/signal_queue.h"

namespace nbx {

CurveEditor::CurveEditor(wxWindow* parent) : CurveEditorFrame(parent), alive_(std::make_shared<CurveEditor*>(this)) {
    // The canvas's signals, answered later on the main thread in the order
    // raised, once the canvas operation that raised them has finished.
    canvas_->selectionChanged.push_back(
        std::make_shared<Listener>(poster([](CurveEditor& e) { e.updateControls(); })));
    canvas_->curveChanged.push_back(std::make_shared<Listener>(poster([](CurveEditor& e) {
        // The controls are refreshed before the listeners run, so these find the editor already
        // showing the new state.
        e.updateControls();
        notify_listeners(e.curveChangedCallbacks, &e);
    })));
    // Written out instead of using poster(), because this response needs the slider value that the
    // signal carries.
    std::weak_ptr<CurveEditor*> alive = alive_;
    canvas_->biasChanged.push_back(std::make_shared<BiasListener>([alive](double s) {
        SignalQueue::instance()->push([alive, s] {
            const std::shared_ptr<CurveEditor*> editor = alive.lock();
            if (!editor) return;
            CurveEditor& e = **editor;
            e.biasSlider = float(s);
            e.biasField_->GetValidator()->TransferToWindow();
            notify_listeners(e.curveChangedCallbacks, &e);
        });
    }));
    canvas_->histogramRequested.push_back(std::make_shared<Listener>(
        poster([](CurveEditor& e) { notify_listeners(e.histogramRequestCallbacks, &e); })));

    Bind(wxEVT_CHAR_HOOK, &CurveEditor::onCharHook, this);
    Bind(wxEVT_MOTION, &CurveEditor::onFrameMotion, this);
    // Releasing any of the three buttons ends a drag.
    for (const auto& type : {wxEVT_LEFT_UP, wxEVT_MIDDLE_UP, wxEVT_RIGHT_UP})
        Bind(type, &CurveEditor::onFrameButtonUp, this);
    Bind(wxEVT_MOUSE_CAPTURE_LOST, &CurveEditor::onCaptureLost, this);
    // wx sends this event on hiding as well as on showing, so the request goes out in both cases.
    Bind(wxEVT_SHOW, [this](wxShowEvent& event) {
        notify_listeners(histogramRequestCallbacks, this);
        event.Skip();
    });
    // Before a picture of the window: the histogram being computed is
    // waited for and the canvas drawn with it.
    Bind(
        wxEVT_MENU,
        [this](wxCommandEvent&) {
            canvas_->histogram->waitForWorker();
            // Runs what is already queued before the paint; Update() then paints at once instead
            // of leaving it to the event loop.
            SignalQueue::instance()->process();
            canvas_->Refresh();
            canvas_->Update();
        },
        wxID_REFRESH);
    // Closing only hides the window: the owner keeps and reuses it.
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { Hide(); });
    panButton_->Bind(wxEVT_LEFT_DOWN, [this](wxMouseEvent& e) { startButtonDrag(e, 1); });
    zoomButton_->Bind(wxEVT_LEFT_DOWN, [this](wxMouseEvent& e) { startButtonDrag(e, 2); });
    fitButton_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { canvas_->fitHorizontally(); });
    histogramButton_->Bind(wxEVT_TOGGLEBUTTON, &CurveEditor::onHistogramToggle, this);
    deleteButton_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { canvas_->deleteSelectedKnots(); });
    // Enter and loss of focus both commit a field. The edit handlers compare old and new values,
    // so leaving a field after Enter does not apply the same edit twice. The focus event is
    // skipped because the native control needs it too.
    auto bindField = [](wxTextCtrl* field, std::function<void()> edit) {
        field->Bind(wxEVT_TEXT_ENTER, [edit](wxCommandEvent&) { edit(); });
        field->Bind(wxEVT_KILL_FOCUS, [edit](wxFocusEvent& e) {
            edit();
            e.Skip();
        });
    };
    bindField(xField_, [this] { onXEdit(); });
    bindField(valueField_, [this] { onValueEdit(); });
    bindField(biasField_, [this] { onBiasEdit(); });
    for (wxBitmapToggleButton* b : {inSmoothButton_, inLinearButton_, outLinearButton_, outSmoothButton_})
        b->Bind(wxEVT_TOGGLEBUTTON, &CurveEditor::onTangent, this);
}

CurveEditor::~CurveEditor() {
    // Responses still queued find the editor gone and do nothing.
    alive_.reset();
    curveChangedCallbacks.clear();
    histogramRequestCallbacks.clear();
    keyCallbacks.clear();
    // The window may go away in the middle of a button drag, and wx does not allow a window to be
    // destroyed while it holds the capture.
    if (HasCapture()) ReleaseMouse();
}

// Wraps a response so that raising the signal only queues it. The lambdas carry the weak pointer,
// not this, and lock it when the response runs, which is when the editor may be gone.
std::function<void()> CurveEditor::poster(std::function<void(CurveEditor&)> response) {
    std::weak_ptr<CurveEditor*> alive = alive_;
    return [alive, response] {
        SignalQueue::instance()->push([alive, response] {
            if (const std::shared_ptr<CurveEditor*> editor = alive.lock()) response(**editor);
        });
    };
}

// Puts the controls into one of three states: an active bias leaves just the bias field usable, a
// single selected knot enables the knot fields and tangent buttons, and any other selection
// disables those. The bias is tested first and so wins over a selection.
void CurveEditor::updateControls() {
    RationalSpline& curve = canvas_->curve;
    if (canvas_->activeBias >= 0) {
        biasField_->Enable();
        deleteButton_->Disable();
        for (wxWindow* w : {static_cast<wxWindow*>(inSmoothButton_), static_cast<wxWindow*>(inLinearButton_),
                            static_cast<wxWindow*>(outLinearButton_), static_cast<wxWindow*>(outSmoothButton_),
                            static_cast<wxWindow*>(xField_), static_cast<wxWindow*>(valueField_)})
            w->Disable();
        if (curve.dirty()) curve.update();
        if (canvas_->activeBias < int(curve.biases().size())) {
            const double b = curve.biases()[size_t(canvas_->activeBias)];
            // Maps bias to slider symmetrically around 0.5: 0.25 gives about -0.693, 0.5 gives 0
            // and 0.75 gives about 0.693.
            biasSlider = float(b < 0.5 ? std::log(2.0 * b) : -std::log(2.0 * (1.0 - b)));
            biasField_->GetValidator()->TransferToWindow();
        }
        return;
    }
    biasField_->Disable();
    const std::set<int>& selection = canvas_->selection;
    deleteButton_->Enable(!selection.empty());
    const bool one = selection.size() == 1;
    for (wxWindow* w : {static_cast<wxWindow*>(inSmoothButton_), static_cast<wxWindow*>(inLinearButton_),
                        static_cast<wxWindow*>(outLinearButton_), static_cast<wxWindow*>(outSmoothButton_),
                        static_cast<wxWindow*>(xField_), static_cast<wxWindow*>(valueField_)})
        w->Enable(one);
    // With no knot or several selected, the disabled fields keep their last values.
    if (!one) return;
    const int i = *selection.begin();
    if (i < 0 || i >= curve.knot_count()) return;
    const RationalSpline::Knot& k = curve.knots()[size_t(i)];
    // These members are also what the edit handlers compare against, so they must hold the knot's
    // values before the user types.
    knotX = k.x;
    knotValue = k.y;
    xField_->GetValidator()->TransferToWindow();
    valueField_->GetValidator()->TransferToWindow();
    // The two sides of a knot are independent, and a mode that is neither of these two leaves both
    // buttons of its side up. SetValue sends no toggle event, so onTangent() is not entered again
    // from here.
    inLinearButton_->SetValue(k.mode_in == RationalSpline::MODE_DIFFERENCE);
    outLinearButton_->SetValue(k.mode_out == RationalSpline::MODE_DIFFERENCE);
    inSmoothButton_->SetValue(k.mode_in == RationalSpline::MODE_SMOOTH);
    outSmoothButton_->SetValue(k.mode_out == RationalSpline::MODE_SMOOTH);
}

void CurveEditor::onXEdit() {
    const float before = knotX;
    xField_->GetValidator()->TransferFromWindow();
    // Unchanged values stop here, so merely leaving the field does not count as an edit. The
    // canvas raises curveChanged for a real one, which comes back through the queue to the
    // controls and the listeners.
    if (!(knotX == before)) canvas_->setSelectedKnotX(knotX);
}

// Writes the knot's y straight into the curve. No canvas signal is raised on this path, so the
// repaint and the listener call are made here.
void CurveEditor::onValueEdit() {
    const float before = knotValue;
    valueField_->GetValidator()->TransferFromWindow();
    if (knotValue == before || canvas_->selection.size() != 1) return;
    const int i = *canvas_->selection.begin();
    if (i < 0 || i >= canvas_->curve.knot_count()) return;
    canvas_->curve.edit_knots()[size_t(i)].y = knotValue;
    canvas_->Refresh();
    notify_listeners(curveChangedCallbacks, this);
}

void CurveEditor::onBiasEdit() {
    const float before = biasSlider;
    biasField_->GetValidator()->TransferFromWindow();
    // The canvas answers with biasChanged, whose queued response rewrites the field and tells the
    // listeners.
    if (!(biasSlider == before)) canvas_->setActiveBias(biasSlider);
}

void CurveEditor::onTangent(wxCommandEvent& event) {
    auto* button = static_cast<wxBitmapToggleButton*>(event.GetEventObject());
    if (!event.IsChecked() || canvas_->selection.size() != 1) {
        // A release changes nothing: the button goes on showing the mode.
        updateControls();
        return;
    }
    const int i = *canvas_->selection.begin();
    if (i < 0 || i >= canvas_->curve.knot_count()) return;
    RationalSpline::Knot& k = canvas_->curve.edit_knots()[size_t(i)];
    // At most one of these tests matches, so the mode of the knot's other side is left alone.
    if (button == inSmoothButton_) k.mode_in = RationalSpline::MODE_SMOOTH;
    if (button == inLinearButton_) k.mode_in = RationalSpline::MODE_DIFFERENCE;
    if (button == outLinearButton_) k.mode_out = RationalSpline::MODE_DIFFERENCE;
    if (button == outSmoothButton_) k.mode_out = RationalSpline::MODE_SMOOTH;
    // Lifts the partner button: pressing the linear button of a side while its smooth one is down
    // leaves just linear down.
    updateControls();
    canvas_->Refresh();
    notify_listeners(curveChangedCallbacks, this);
}

void CurveEditor::onHistogramToggle(wxCommandEvent& event) {
    // Set before the request goes out, because updateHistogram() fills or empties the bins
    // according to this flag.
    canvas_->histogramShown = event.IsChecked();
    if (canvas_->histogramShown) notify_listeners(canvas_->histogramRequested);
    canvas_->Refresh();
}

// ---- keys and button drags ------------------------------------------------------------

void CurveEditor::onCharHook(wxKeyEvent& event) {
    const wxWindow* focus = FindFocus();
    // Keys typed into a field belong to the text: Delete there must remove a character, not the
    // selected knots.
    const bool inField = focus == xField_ || focus == valueField_ || focus == biasField_;
    if (!inField) {
        if (event.GetKeyCode() == WXK_DELETE)
            canvas_->deleteSelectedKnots();
        else
            notify_listeners(keyCallbacks, event);
    }
    // The ordinary key events follow, so fields and the host get their keys.
    event.Skip();
}

void CurveEditor::pointerOf(const wxMouseEvent& event, int& x, int& y) const {
    const wxPoint p = static_cast<wxWindow*>(event.GetEventObject())->ClientToScreen(event.GetPosition()) -
                      GetScreenPosition();
    x = p.x;
    y = p.y;
}

// Mode 1 pans and mode 2 zooms; 0 means no drag. As the button does not get the click, its pressed
// look is set by hand.
void CurveEditor::startButtonDrag(wxMouseEvent& event, int mode) {
    // The button itself never sees the click.
    if (dragMode_ == mode) return;
    dragMode_ = mode;
    pointerOf(event, lastPointerX_, lastPointerY_);
    (mode == 1 ? panButton_ : zoomButton_)->SetValue(true);
    // The frame takes the capture, so the moves and the release reach its own handlers wherever
    // the pointer goes.
    if (!HasCapture()) CaptureMouse();
}

void CurveEditor::onFrameMotion(wxMouseEvent& event) {
    if (dragMode_ == 0) return;
    int x = 0, y = 0;
    pointerOf(event, x, y);
    if (dragMode_ == 1) {
        // The columns and rows are relative to the frame, not the canvas, but only differences are
        // used, so the constant offset cancels out. Moving from column 200 to 210 at scale 0.01
        // lowers the origin by 0.1.
        canvas_->setOrigin(canvas_->originX + canvas_->xOfColumn(lastPointerX_) - canvas_->xOfColumn(x),
                           canvas_->originY + canvas_->yOfRow(lastPointerY_) - canvas_->yOfRow(y));
    } else {
        // Sideways movement drives both zoom directions, and Shift can switch between them during
        // the drag. Ten pixels to the right scale by about 0.98.
        canvas_->zoom(double(x - lastPointerX_), event.ShiftDown());
    }
    // Each move starts from the last one. Distance lost at the origin's lower bound is forgotten,
    // so the view follows at once when the pointer turns back.
    lastPointerX_ = x;
    lastPointerY_ = y;
}

// May run without a drag, since any button release on the frame leads here; the two tests then
// make it do nothing.
void CurveEditor::endButtonDrag() {
    if (HasCapture()) ReleaseMouse();
    if (dragMode_ != 0) {
        dragMode_ = 0;
        panButton_->SetValue(false);
        zoomButton_->SetValue(false);
    }
}

void CurveEditor::onFrameButtonUp(wxMouseEvent& event) {
    (void)event;
    endButtonDrag();
}

void CurveEditor::onCaptureLost(wxMouseCaptureLostEvent& event) {
    (void)event;
    endButtonDrag();
}

}  // namespace nbx
