// The form of the curve editor window.
#include <wx/bmpbuttn.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/tglbtn.h>
#include <wx/valnum.h>

#include "Core/ui/function_editor/curve_canvas.h"
#include "Core/ui/function_editor/curve_editor.h"
#include "Core/ui/function_editor/curve_editor_images.h"

namespace nbx {

namespace {

const wxColour kForeground(200, 200, 200);
const wxColour kBackground(71, 71, 71);
const wxColour kCanvasBackground(132, 132, 132);

// A template because toggle and plain buttons are passed as their own classes, both of which have
// these five setters. The pictures come from the per-process set, so another button or editor
// draws nothing anew.
template <class Button>
void set_images(Button* button, EditorButton which) {
    const ButtonImages& im = editor_button_images(which);
    button->SetBitmapLabel(im.normal);
    button->SetBitmapFocus(im.normal);
    button->SetBitmapDisabled(im.disabled);
    button->SetBitmapPressed(im.pressed);
    button->SetBitmapCurrent(im.hover);
}

wxBitmapToggleButton* toggle(wxWindow* parent, EditorButton which) {
    auto* b = new wxBitmapToggleButton(parent, wxID_ANY, editor_button_images(which).normal, wxDefaultPosition,
                                       wxDefaultSize, wxBORDER_NONE | wxBU_NOTEXT | wxBU_EXACTFIT);
    // The toolkit would give a released toggle button its own light face.
    b->SetBackgroundColour(kBackground);
    set_images(b, which);
    return b;
}

wxBitmapButton* button(wxWindow* parent, EditorButton which) {
    auto* b = new wxBitmapButton(parent, wxID_ANY, editor_button_images(which).normal, wxDefaultPosition,
                                 wxDefaultSize, wxBORDER_NONE | wxBU_EXACTFIT);
    set_images(b, which);
    return b;
}

// The control keeps a clone of the validator, so the local one may go, but the clone still holds
// the pointer: *value must outlive any transfer of text, which is why the callers pass members of
// the frame. With 6 decimals at most and no trailing zeroes, 0.5 shows as 0.5, not 0.500000.
wxTextCtrl* field(wxWindow* parent, float* value, float lo, float hi) {
    wxFloatingPointValidator<float> validator(6, value, wxNUM_VAL_NO_TRAILING_ZEROES);
    validator.SetRange(lo, hi);
    return new wxTextCtrl(parent, wxID_ANY, "0.0", wxDefaultPosition, wxDefaultSize,
                          wxBORDER_NONE | wxTE_PROCESS_ENTER, validator);
}

wxStaticText* label(wxWindow* parent, const char* text) {
    auto* l = new wxStaticText(parent, wxID_ANY, text);
    l->SetForegroundColour(kForeground);
    return l;
}

}  // namespace

// Builds nested sizers: the frame holds one panel, the panel a column of toolbar, canvas and knot
// row. Tab visits the controls in the order they are created here, so moving a creation line
// changes the keyboard order. The parent must be a real window, as wxFRAME_FLOAT_ON_PARENT needs
// one to float above.
CurveEditorFrame::CurveEditorFrame(wxWindow* parent)
    : wxFrame(parent, wxID_ANY, "Nimbrel Curve Editor", wxDefaultPosition, wxSize(752, 270),
              wxDEFAULT_FRAME_STYLE | wxFRAME_TOOL_WINDOW | wxFRAME_FLOAT_ON_PARENT | wxFULL_REPAINT_ON_RESIZE |
                  wxTAB_TRAVERSAL) {
    SetSizeHints(wxDefaultSize, wxDefaultSize);
    SetForegroundColour(kForeground);
    SetBackgroundColour(kBackground);

    auto* outer = new wxBoxSizer(wxVERTICAL);
    panel_ = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL);
    auto* rows = new wxBoxSizer(wxVERTICAL);

    auto* toolbar = new wxBoxSizer(wxHORIZONTAL);
    // Takes up the spare width, so the four buttons sit at the right edge.
    toolbar->AddStretchSpacer();
    panButton_ = toggle(panel_, EditorButton::Pan);
    zoomButton_ = toggle(panel_, EditorButton::Zoom);
    fitButton_ = button(panel_, EditorButton::Fit);
    histogramButton_ = toggle(panel_, EditorButton::Histogram);
    // The braced list needs one element type, and this one mixes toggle and plain buttons, hence
    // the casts; the tangent buttons below share a class and do without.
    for (wxWindow* w : {static_cast<wxWindow*>(panButton_), static_cast<wxWindow*>(zoomButton_),
                        static_cast<wxWindow*>(fitButton_), static_cast<wxWindow*>(histogramButton_)})
        toolbar->Add(w, 0, wxALL, 2);
    panButton_->SetName("pan");
    zoomButton_->SetName("zoom");
    fitButton_->SetName("fit");
    histogramButton_->SetName("histogram");
    rows->Add(toolbar, 0, wxEXPAND);

    canvas_ = new CurveCanvas(panel_);
    canvas_->SetBackgroundColour(kCanvasBackground);
    // Proportion 1 gives the canvas the height that the two control rows, at 0, leave over when
    // the window grows.
    rows->Add(canvas_, 1, wxEXPAND | wxTOP | wxBOTTOM, 3);

    auto* knots = new wxBoxSizer(wxHORIZONTAL);
    deleteButton_ = button(panel_, EditorButton::Delete);
    knots->Add(deleteButton_, 0, wxALL, 2);
    xLabel_ = label(panel_, "x");
    knots->Add(xLabel_, 0, wxALIGN_CENTER_VERTICAL | wxLEFT | wxRIGHT, 5);
    xField_ = field(panel_, &knotX, 0.0f, 10000.0f);
    knots->Add(xField_, 0, wxALIGN_CENTER_VERTICAL);
    valueLabel_ = label(panel_, "f(x)");
    knots->Add(valueLabel_, 0, wxALIGN_CENTER_VERTICAL | wxLEFT | wxRIGHT, 5);
    valueField_ = field(panel_, &knotValue, 0.0f, 10000.0f);
    knots->Add(valueField_, 0, wxALIGN_CENTER_VERTICAL);
    // This spacer and the one after the tangent buttons share the spare width equally, which keeps
    // that group between the fields and the bias.
    knots->AddStretchSpacer();
    inSmoothButton_ = toggle(panel_, EditorButton::InSmooth);
    inLinearButton_ = toggle(panel_, EditorButton::InLinear);
    outLinearButton_ = toggle(panel_, EditorButton::OutLinear);
    outSmoothButton_ = toggle(panel_, EditorButton::OutSmooth);
    for (wxWindow* w : {inSmoothButton_, inLinearButton_, outLinearButton_, outSmoothButton_})
        knots->Add(w, 0, wxALL, 2);
    knots->AddStretchSpacer();
    deleteButton_->SetName("delete");
    xField_->SetName("x");
    valueField_->SetName("value");
    inSmoothButton_->SetName("in-smooth");
    inLinearButton_->SetName("in-linear");
    outLinearButton_->SetName("out-linear");
    outSmoothButton_->SetName("out-smooth");
    biasLabel_ = label(panel_, "Bias");
    knots->Add(biasLabel_, 0, wxALIGN_CENTER_VERTICAL | wxLEFT | wxRIGHT, 5);
    biasField_ = field(panel_, &biasSlider, -20.0f, 20.0f);
    biasField_->SetName("bias");
    knots->Add(biasField_, 0, wxALIGN_CENTER_VERTICAL);
    rows->Add(knots, 0, wxEXPAND);

    panel_->SetSizer(rows);
    panel_->Layout();
    rows->Fit(panel_);
    outer->Add(panel_, 1, wxEXPAND | wxALL, 5);
    // SetSizer hands each sizer tree to its window, which deletes it. The frame is not fitted to
    // its content, so it keeps the 752 x 270 given above, and Layout stretches the panel to that.
    SetSizer(outer);
    // The names let scripts and tests find the controls.
    SetName("curve-editor");
    Layout();
    Centre(wxBOTH);
}

}  // namespace nbx
