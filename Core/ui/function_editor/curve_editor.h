#pragma once
// The floating window in which the user edits a transfer curve: a toolbar
// (pan, zoom, fit, histogram), the curve canvas and a row of knot controls
// (delete, the x and f(x) fields, four tangent-mode buttons, the bias field).
//
// The curve belongs to an owner that creates the editor once, loads its
// curve into the canvas, opens the window, answers the editor's requests for
// a histogram and stores every change. Closing the window only hides it.
// Everything runs on the main (wx) thread; the editor's responses to the
// canvas's signals are queued on the main-thread closure queue, so they run
// after the canvas operation that raised them, and never once the editor is
// gone. A menu event wxID_REFRESH sent to the window completes the drawing
// for a picture: the histogram being computed is waited for and drawn.
#include <functional>
#include <memory>

#include <wx/frame.h>

#include "Core/ui/function_editor/listener_list.h"

class wxBitmapButton;
class wxBitmapToggleButton;
class wxPanel;
class wxStaticText;
class wxTextCtrl;

namespace nbx {

class CurveCanvas;
class CurveEditor;

// The form: the controls of the editor, all children of one panel.
class CurveEditorFrame : public wxFrame {
public:
    explicit CurveEditorFrame(wxWindow* parent);

protected:
    wxPanel* panel_ = nullptr;
    wxBitmapToggleButton* panButton_ = nullptr;
    wxBitmapToggleButton* zoomButton_ = nullptr;
    wxBitmapButton* fitButton_ = nullptr;
    wxBitmapToggleButton* histogramButton_ = nullptr;
    CurveCanvas* canvas_ = nullptr;
    wxBitmapButton* deleteButton_ = nullptr;
    wxStaticText* xLabel_ = nullptr;
    wxTextCtrl* xField_ = nullptr;
    wxStaticText* valueLabel_ = nullptr;
    wxTextCtrl* valueField_ = nullptr;
    wxBitmapToggleButton* inSmoothButton_ = nullptr;
    wxBitmapToggleButton* inLinearButton_ = nullptr;
    wxBitmapToggleButton* outLinearButton_ = nullptr;
    wxBitmapToggleButton* outSmoothButton_ = nullptr;
    wxStaticText* biasLabel_ = nullptr;
    wxTextCtrl* biasField_ = nullptr;

    // What the three fields' validators read and write.
    float knotX = 0.0f;
    float knotValue = 0.0f;
    float biasSlider = 0.0f;
};

class CurveEditor : public CurveEditorFrame {
public:
    using EditorListeners = ListenerListOf<CurveEditor*>;
    using KeyListeners = ListenerListOf<wxKeyEvent&>;

    explicit CurveEditor(wxWindow* parent);
    ~CurveEditor() override;

    // Enables the controls and shows the values for the canvas's selection.
    void updateControls();
    CurveCanvas* canvas() const { return canvas_; }

    EditorListeners curveChangedCallbacks;      // after every change of the curve
    EditorListeners histogramRequestCallbacks;  // asked for a histogram update
    KeyListeners keyCallbacks;                  // keys the editor does not use

    // The controls, for the owner's scripted input and for tests.
    wxTextCtrl* xField() const { return xField_; }
    wxTextCtrl* valueField() const { return valueField_; }
    wxTextCtrl* biasField() const { return biasField_; }
    wxBitmapButton* deleteButton() const { return deleteButton_; }
    wxBitmapButton* fitButton() const { return fitButton_; }
    wxBitmapToggleButton* panButton() const { return panButton_; }
    wxBitmapToggleButton* zoomButton() const { return zoomButton_; }
    wxBitmapToggleButton* histogramButton() const { return histogramButton_; }
    wxBitmapToggleButton* inSmoothButton() const { return inSmoothButton_; }
    wxBitmapToggleButton* inLinearButton() const { return inLinearButton_; }
    wxBitmapToggleButton* outLinearButton() const { return outLinearButton_; }
    wxBitmapToggleButton* outSmoothButton() const { return outSmoothButton_; }
    float biasSliderValue() const { return biasSlider; }
    int dragMode() const { return dragMode_; }

private:
    void onCharHook(wxKeyEvent& event);
    void onFrameMotion(wxMouseEvent& event);
    void onFrameButtonUp(wxMouseEvent& event);
    void onCaptureLost(wxMouseCaptureLostEvent& event);
    void endButtonDrag();
    void startButtonDrag(wxMouseEvent& event, int mode);
    void onXEdit();
    void onValueEdit();
    void onBiasEdit();
    void onTangent(wxCommandEvent& event);
    void onHistogramToggle(wxCommandEvent& event);
    // A posted closure that runs on the main thread while the editor exists.
    std::function<void()> poster(std::function<void(CurveEditor&)> response);
    void pointerOf(const wxMouseEvent& event, int& x, int& y) const;

    int dragMode_ = 0;  // 0 none, 1 panning, 2 zooming (from the buttons)
    int lastPointerX_ = 0, lastPointerY_ = 0;
    // Tells queued responses that the editor is gone.
    std::shared_ptr<CurveEditor*> alive_;
};

}  // namespace nbx
