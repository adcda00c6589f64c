#pragma once
// The custom GUI of the biased-spline data type: a small control in the
// attribute manager that draws the curve and, on a click, opens the curve
// editor window on it, keeps the editor and the parameter in step and feeds
// the editor's histogram with the cached frame of the owning container.
// Also the registration of the data type with its GUI.
//
// Everything runs on the host's main thread; the histogram is computed by
// the editor canvas's own worker.
#include <string>

#include "C4D/ui/biased_spline_data.h"
#include "c4d.h"

class wxKeyEvent;

namespace nbx {

class CurveEditor;
class HostMainWindow;
class BiasedSplineGui;

// The curve drawn into the attribute manager.
class BiasedSplineControl : public GeUserArea {
public:
    explicit BiasedSplineControl(BiasedSplineGui& gui) : gui_(gui) {}
    Bool GetMinSize(Int32& w, Int32& h) override;
    // A left click goes on to the GUI, which opens the editor.
    Bool InputEvent(const BaseContainer& msg) override;
    void DrawMsg(Int32 x1, Int32 y1, Int32 x2, Int32 y2, const BaseContainer& msg) override;

private:
    BiasedSplineGui& gui_;
};

// The row of the control's pixel column `column` (1 ... w - 2) for the
// curve value v of a control h pixels tall: v = 0 on row h - 2, v = 1 on
// row 1, not clamped.
Int32 biased_spline_control_row(float v, Int32 h);

class BiasedSplineGui : public iCustomGui {
public:
    static constexpr Int32 kControl = 1000;

    explicit BiasedSplineGui(const BaseContainer& settings);
    // Hands the current value to the host, then closes and frees the editor.
    ~BiasedSplineGui() override;

    Bool CreateLayout() override;
    Bool SetData(const TriState<GeData>& tristate) override;
    TriState<GeData> GetData() override;
    Bool CoreMessage(Int32 id, const BaseContainer& msg) override;
    Int32 Message(const BaseContainer& msg, BaseContainer& result) override;

    // Opens the editor on the curve (made on the first opening); false
    // where no window can open (no wx application runs).
    bool openEditor();
    // Asks the editor's canvas for the histogram of the owning container's
    // frame at the document's time: when forced, or when the channel or the
    // frame changed since the last request. Nothing without an editor, a
    // channel or a container in the document.
    void refreshHistogram(bool force);
    void refreshFireColours();

    const BiasedSplineData& value() const { return value_; }
    // The open editor, or null.
    CurveEditor* editor() const { return editor_; }
    BiasedSplineControl& control() { return control_; }

private:
    friend class BiasedSplineControl;
    void onCurveChanged();
    void onKey(wxKeyEvent& event);
    // The value as the editor has it (curve and view), without sending it.
    void takeEditorValue();
    void sendValue();

    BiasedSplineData value_;
    BiasedSplineControl control_;
    CurveEditor* editor_ = nullptr;
    HostMainWindow* parent_ = nullptr;
    std::string lastHistogramKey_;
};

class BiasedSplineGuiData : public CustomGuiData {
public:
    Int32 GetId() override;
    iCustomGui* Alloc(const BaseContainer& settings) override;
    void Free(iCustomGui* gui) override;
    const Char* GetResourceSym() override { return "NBX_BIASED_SPLINE"; }
    Int32 GetResourceDataType(const Int32*& table) override;
};

// Installs the GUI's library (1025068), registers the data type 1025069
// (disk level 0) and then the GUI's interface class; false at the first
// failure.
bool register_biased_spline_gui();

}  // namespace nbx
