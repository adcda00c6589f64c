/*
 * Shows a spline parameter as a small graph and edits it in a separate curve window. The control
 * holds no curve of its own: it draws the GUI's value_. Once an editor exists, its canvas holds
 * the current curve, which is copied into value_ before a draw and before the value goes to the
 * host. SetData carries host values the other way and so has to fill the canvas as well. The
 * editor's callbacks come back here to send a changed curve inside an undo step, to ask for a
 * histogram and to run host shortcuts.
 */
#include "C4D/ui/biased_spline_gui.h"

#include <cmath>
#include <cstdint>
#include <memory>

#include "C4D/c4d_fluid_container.h"
#include "C4D/c4d_util.h"
#include "C4D/ui/wx_app.h"
#include "Core/rendering/function1d.h"
#include "Core/ui/function_editor/curve_canvas.h"
#include "Core/ui/function_editor/curve_editor.h"
#include "Core/util/system/entry_guard.h"
#include "Core/util/system/log.h"

namespace nbx {

namespace {

// The node types that value_.link is checked against. The casts to BaseTag and BaseObject further
// down rest on these checks, so a further type needs its own branch there.
constexpr Int32 kFluidContainerType = 1023131;
constexpr Int32 kEmitterTagType = 1023165;
constexpr Int32 kUndoChange = 42;

// The histogram's colours by channel value: blue, cyan, green, yellow, red.
std::shared_ptr<ColourFunction> histogram_colours() {
    auto table = std::make_shared<DiscreteFunction1D<Vec3f>>();
    table->x_min = 0.0;
    table->x_max = 1.0;
    table->width = 1.0;
    table->values = {Vec3f{{0, 0, 1}}, Vec3f{{0, 1, 1}}, Vec3f{{0, 1, 0}}, Vec3f{{1, 1, 0}}, Vec3f{{1, 0, 0}}};
    return table;
}

// Shift 1, control 2, alt 4, as the host's shortcuts count them.
Int32 qualifier_of(const wxKeyEvent& event) {
    return (event.ShiftDown() ? QUALIFIER_SHIFT : 0) | (event.ControlDown() ? QUALIFIER_CTRL : 0) |
           (event.AltDown() ? QUALIFIER_ALT : 0);
}

}  // namespace

// ---- the control --------------------------------------------------------------------------

Int32 biased_spline_control_row(float v, Int32 h) {
    // The extra half makes floor round to the nearest row. For h = 60 and v = 0.25 this is 57 +
    // 1.5 - 14.25 = 44.25, so row 44.
    return Int32(std::floor(double(h - 3) + 1.5 - double(v) * double(h - 3)));
}

Bool BiasedSplineControl::GetMinSize(Int32& w, Int32& h) {
    w = 100;
    h = 60;
    return true;
}

Bool BiasedSplineControl::InputEvent(const BaseContainer& msg) {
    // A left click reaches the GUI as input of this gadget (the host passes
    // on what the area does not take).
    (void)msg;
    return false;
}

void BiasedSplineControl::DrawMsg(Int32, Int32, Int32, Int32, const BaseContainer&) {
    guard_entry("BiasedSplineControl::DrawMsg()", 0, [this] {
        const Int32 w = GetWidth(), h = GetHeight();
        OffScreenOn();
        draw_control_frame(*this, w, h);

        // The canvas may have been edited since value_ was last filled, so its curve is fetched
        // first. This is how the redraw asked for by onCurveChanged shows the edit before the
        // value is sent.
        if (gui_.editor_) gui_.value_.curve = gui_.editor_->canvas()->curve;
        RationalSpline& curve = gui_.value_.curve;
        if (curve.dirty()) curve.update();
        auto row = [&](Int32 column) {
            // The first column is pinned to x = 0, and the last, w - 2, gives exactly 1. For w =
            // 100, columns 1, 2 and 98 evaluate at 0, about 0.02 and 1. The division is reached
            // only from column 2 on, which the loops below visit only when w is at least 4.
            const float x = column == 1 ? 0.0f : float(column) / float(w - 2);
            return biased_spline_control_row(curve.evaluate(x), h);
        };
        const Vector area(0.5, 0.5, 0.5), line(0.3, 0.3, 0.3);
        if (IsEnabled()) {
            DrawSetPen(area);
            DrawLine(1, h - 2, 1, row(1));
            // Each column is filled before the segment that ends in it is drawn, so the fill does
            // not cover the curve line.
            for (Int32 i = 2; i <= w - 2; ++i) {
                DrawSetPen(area);
                DrawLine(i, h - 2, i, row(i));
                DrawSetPen(line);
                DrawLine(i - 1, row(i - 1), i, row(i));
            }
        } else {
            DrawSetPen(Vector(0.7, 0.7, 0.7));
            DrawLine(1, h - 2, 1, row(1));
            DrawSetPen(COLOR_EDGEDK);
            for (Int32 i = 2; i <= w - 2; ++i) DrawLine(i - 1, row(i - 1), i, row(i));
        }
        gui_.refreshFireColours();
        return 0;
    });
}

// ---- the GUI ------------------------------------------------------------------------------

BiasedSplineGui::BiasedSplineGui(const BaseContainer& settings) : iCustomGui(settings), control_(*this) {}

BiasedSplineGui::~BiasedSplineGui() {
    // The order matters: sendValue reads the curve and view from the editor's canvas, so it has to
    // run before the editor is deleted, and parent_ goes last because the editor may have been
    // created as its child. Nothing may be thrown out of a destructor, as that would end the
    // process, hence the handlers.
    try {
        sendValue();
        if (editor_) {
            editor_->Hide();
            delete editor_;
        }
        delete parent_;
    } catch (const std::exception& e) {
        log_error(std::string("Exception in ~BiasedSplineGui(): ") + e.what(), failure_text(kInternalStepFailed));
    } catch (...) {
        log_error("Exception in ~BiasedSplineGui()", kInternalStepFailed);
    }
}

Bool BiasedSplineGui::CreateLayout() {
    return guard_entry("BiasedSplineGui::CreateLayout()", Bool(false), [this] {
        return AddUserArea(kControl, BFH_SCALEFIT | BFV_SCALEFIT, 0, 0) &&
               AttachUserArea(control_, kControl, USERAREA_COREMESSAGE);
    });
}

Bool BiasedSplineGui::SetData(const TriState<GeData>& tristate) {
    return guard_entry("BiasedSplineGui::SetData()", Bool(false), [&]() -> Bool {
        const GeData& data = tristate.GetValue();
        if (data.GetType() != CUSTOMDATATYPE_BIASED_SPLINE) return false;
        const auto* v = static_cast<const BiasedSplineData*>(data.GetCustomDataType(CUSTOMDATATYPE_BIASED_SPLINE));
        if (!v) return false;
        value_ = *v;
        // An existing editor must get the new curve too. Otherwise the next DrawMsg or
        // takeEditorValue would copy the canvas's old curve back over the value just set.
        if (editor_) {
            editor_->canvas()->curve = value_.curve;
            editor_->canvas()->Refresh();
            editor_->updateControls();
        }
        control_.Redraw();
        return true;
    });
}

// Copies only the curve and the view; the link, label, channel and fire_colors of value_ stay as
// SetData left them. Without an editor value_ is already current, and a view stored earlier is
// kept.
void BiasedSplineGui::takeEditorValue() {
    if (!editor_) return;
    const CurveCanvas& canvas = *editor_->canvas();
    value_.curve = canvas.curve;
    value_.view_origin_x = canvas.originX;
    value_.view_origin_y = canvas.originY;
    value_.view_scale_x = canvas.scaleX;
    value_.view_scale_y = canvas.scaleY;
    value_.view_valid = true;
}

TriState<GeData> BiasedSplineGui::GetData() {
    return guard_entry("BiasedSplineGui::GetData()", TriState<GeData>(), [this] {
        takeEditorValue();
        return TriState<GeData>(GeData(CUSTOMDATATYPE_BIASED_SPLINE, value_));
    });
}

// Reports the value as an action of the parent gadget, the id under which the holder knows this
// GUI, not as one of the inner kControl.
void BiasedSplineGui::sendValue() {
    takeEditorValue();
    BaseContainer action(BFM_ACTION);
    action.SetInt32(BFM_ACTION_ID, GetParentGadget());
    action.SetData(BFM_ACTION_VALUE, GeData(CUSTOMDATATYPE_BIASED_SPLINE, value_));
    SendParentMessage(action);
}

Bool BiasedSplineGui::CoreMessage(Int32 id, const BaseContainer& msg) {
    guard_entry("BiasedSplineGui::CoreMessage()", 0, [&] {
        if (id == EVMSG_CHANGE) {
            // Change events can come often, so the request is not forced: refreshHistogram returns
            // early while channel and frame are the same as last time.
            refreshHistogram(false);
            if (editor_) refreshFireColours();
        }
        return 0;
    });
    return iCustomGui::CoreMessage(id, msg);
}

Int32 BiasedSplineGui::Message(const BaseContainer& msg, BaseContainer& result) {
    guard_entry("BiasedSplineGui::Message()", 0, [&] {
        if (msg.GetId() == BFM_INPUT && msg.GetInt32(BFM_ACTION_ID) == kControl) openEditor();
        return 0;
    });
    return iCustomGui::Message(msg, result);
}

bool BiasedSplineGui::openEditor() {
    if (!wxTheApp) {
        log_message("The curve editor needs a display", 2);
        return false;
    }
    if (!editor_) {
        delete parent_;
        parent_ = new HostMainWindow();
        // On this platform the host's window cannot be adopted, so the
        // wrapper has no window of its own to parent the editor to.
        editor_ = new CurveEditor(parent_->GetHandle() ? parent_ : nullptr);
        CurveCanvas& canvas = *editor_->canvas();
        canvas.histogramColours = histogram_colours();
        canvas.Refresh();
        // The callbacks capture a bare this. That holds because this object owns the editor and
        // deletes it in its own destructor.
        editor_->curveChangedCallbacks.push_back(
            std::make_shared<std::function<void(CurveEditor*)>>([this](CurveEditor*) { onCurveChanged(); }));
        editor_->histogramRequestCallbacks.push_back(
            std::make_shared<std::function<void(CurveEditor*)>>([this](CurveEditor*) { refreshHistogram(true); }));
        editor_->keyCallbacks.push_back(
            std::make_shared<std::function<void(wxKeyEvent&)>>([this](wxKeyEvent& e) { onKey(e); }));
        // Hover, active bias and selection are reset before the parameter's curve goes in, so no
        // pick made on the canvas's initial curve carries over. This happens only on creation;
        // later openings find the curve that SetData and the user's edits have left in the canvas.
        canvas.curve.edit_knots().clear();
        canvas.hoverKnot = -1;
        canvas.activeBias = -1;
        canvas.selection.clear();
        canvas.curve = value_.curve;
    }
    // The title names the object that carries the emitter tag, or the container itself. A label
    // "Size" on a tag of the object "Smoke" gives "Size - Smoke"; with no usable link the part
    // after the dash stays empty.
    std::string owner;
    if (BaseDocument* doc = GetActiveDocument()) {
        BaseList2D* node = value_.link.GetLink(doc);
        if (node && node->GetType() == kEmitterTagType) {
            if (BaseObject* op = static_cast<BaseTag*>(node)->GetObject()) host_string_to_std(owner, op->GetName());
        } else if (node && node->GetType() == kFluidContainerType) {
            host_string_to_std(owner, node->GetName());
        }
    }
    editor_->canvas()->Refresh();
    editor_->updateControls();
    editor_->SetTitle(wxString::FromUTF8(value_.label + " - " + owner));
    editor_->Show(true);
    editor_->Raise();
    editor_->SetFocus();
    return true;
}

void BiasedSplineGui::onCurveChanged() {
    guard_entry("BiasedSplineGui curve changed", 0, [this] {
        control_.Redraw();
        BaseDocument* doc = GetActiveDocument();
        if (!doc) return 0;
        // The node is recorded before sendValue because a change undo has to capture the state
        // from before the change. With another node type or no link, the value is still sent but
        // no node is recorded here.
        doc->StartUndo();
        BaseList2D* node = value_.link.GetLink(doc);
        if (node && (node->GetType() == kEmitterTagType || node->GetType() == kFluidContainerType))
            doc->AddUndo(kUndoChange, node);
        sendValue();
        doc->EndUndo();
        return 0;
    });
}

void BiasedSplineGui::onKey(wxKeyEvent& event) {
    guard_entry("BiasedSplineGui key", 0, [&] {
        const Int32 qualifier = qualifier_of(event), key = event.GetKeyCode();
        // The qualifiers must match exactly: Shift and Ctrl together give 3 and do not trigger a
        // shortcut stored with 2. The loop does not stop at a match, so several entries with the
        // same keys all run.
        for (Int32 i = 0, n = GetShortcutCount(); i < n; ++i) {
            const BaseContainer sc = GetShortcut(i);
            if (sc.GetInt32(SHORTCUT_QUALIFIER) == qualifier && sc.GetInt32(SHORTCUT_KEY) == key)
                CallCommand(sc.GetInt32(SHORTCUT_PLUGINID));
        }
        return 0;
    });
}

void BiasedSplineGui::refreshHistogram(bool force) {
    if (!editor_ || value_.channel.empty()) return;
    BaseDocument* doc = GetActiveDocument();
    C4DFluidContainer* container = doc ? find_fluid_container(doc) : nullptr;
    if (!container) return;
    BaseObject* op = container->object();
    const Int32 frame = container_frame_at_time(doc, *op->GetDataInstance());
    std::string key = value_.channel;
    // Appends the frame as four bytes, lowest first, so frame 258 adds 2, 1, 0, 0. The fixed width
    // keeps different pairs of channel and frame from giving the same key, and the unsigned cast
    // keeps the shifts well defined for negative frames.
    for (int b = 0; b < 4; ++b) key.push_back(char((uint32_t(frame) >> (8 * b)) & 0xFF));
    if (!force && key == lastHistogramKey_) return;
    // Stored for forced requests too, so a change event that follows at the same frame does not
    // ask again.
    lastHistogramKey_ = key;
    std::shared_ptr<SimulationCache> cache;
    container->simulationCache(cache, false);
    editor_->canvas()->updateHistogram(cache, frame, value_.channel);
}

// Applies only to a value linked to a fluid container; one linked to an emitter tag leaves the
// canvas colours alone. DrawMsg calls this, so it refreshes the editor's canvas and must not
// redraw control_, which would request a new draw from within each draw.
void BiasedSplineGui::refreshFireColours() {
    if (!editor_ || !value_.fire_colors) return;
    BaseDocument* doc = GetActiveDocument();
    BaseList2D* node = doc ? value_.link.GetLink(doc) : nullptr;
    if (!node || node->GetType() != kFluidContainerType) return;
    auto* container = static_cast<BaseObject*>(node)->GetNodeData<C4DFluidContainer>();
    if (!container) return;
    auto table = std::make_shared<DiscreteFunction1D<Vec3f>>();
    container->getFireColorFunction(*table);
    editor_->canvas()->valueColours = table;
    editor_->canvas()->Refresh();
}

// ---- registration -------------------------------------------------------------------------

Int32 BiasedSplineGuiData::GetId() { return CUSTOMGUI_BIASED_SPLINE; }

iCustomGui* BiasedSplineGuiData::Alloc(const BaseContainer& settings) {
    return guard_entry("BiasedSplineGuiData::Alloc()", static_cast<iCustomGui*>(nullptr),
                       [&]() -> iCustomGui* { return new BiasedSplineGui(settings); });
}

// Pairs with the new in Alloc. The deletion runs the destructor, which still sends the last value
// to the host.
void BiasedSplineGuiData::Free(iCustomGui* gui) { delete gui; }

Int32 BiasedSplineGuiData::GetResourceDataType(const Int32*& table) {
    // Static because the caller receives a pointer to the array and reads it after the return; the
    // result is the number of entries.
    static const Int32 types[] = {CUSTOMDATATYPE_BIASED_SPLINE};
    table = types;
    return 1;
}

bool register_biased_spline_gui() {
    // Static because InstallLibrary is given its address, which has to stay valid after this
    // function returns.
    static CustomGuiLib library;
    InitCustomGuiLib(&library);
    if (!InstallLibrary(CUSTOMGUI_BIASED_SPLINE, &library, 1000, sizeof library)) return false;
    if (!RegisterCustomDataTypePlugin(String("NBX_BIASED_SPLINE"), CUSTOMDATATYPE_INFO_STANDARD,
                                      &biased_spline_data_type(), 0))
        return false;
    return RegisterCustomGuiPlugin(String("NBX_BIASED_SPLINE_GUI"), 2, new BiasedSplineGuiData());
}

}  // namespace nbx
