// The curve editor window: its knot controls for the canvas's selection, its
// fields, its button drags and keys, and the responses it queues.

#include <cmath>
#include <memory>

#include <gtest/gtest.h>
#include <wx/bmpbuttn.h>
#include <wx/textctrl.h>
#include <wx/tglbtn.h>
#include <wx/uiaction.h>

#include "Core/ui/function_editor/curve_canvas.h"
#include "Core/ui/function_editor/curve_editor.h"
#include "tests/Core/ui/display/wx_fixture.h"

namespace nbx::test {
namespace {

class EditorTest : public WxTest {
protected:
    void SetUp() override {
        WxTest::SetUp();
        if (IsSkipped()) return;
        editor = new CurveEditor(nullptr);
        editor->SetPosition(wxPoint(40, 40));
        editor->curveChangedCallbacks.push_back(
            std::make_shared<std::function<void(CurveEditor*)>>([this](CurveEditor*) { ++changes; }));
        editor->histogramRequestCallbacks.push_back(
            std::make_shared<std::function<void(CurveEditor*)>>([this](CurveEditor*) { ++requests; }));
        editor->keyCallbacks.push_back(
            std::make_shared<std::function<void(wxKeyEvent&)>>([this](wxKeyEvent& e) { keys.push_back(e.GetKeyCode()); }));
        canvas = editor->canvas();
        canvas->curve.add_knot(0.1f, 0.2f, 1, 1);
        canvas->curve.add_knot(0.5f, 0.6f, 1, 1);
        canvas->curve.add_knot(0.9f, 0.3f, 1, 1);
        editor->Show();
        editor->Raise();
        pump();
    }
    void TearDown() override {
        delete editor;
        WxTest::TearDown();
    }
    void enter(wxTextCtrl* field, const char* text) {
        field->ChangeValue(text);
        wxCommandEvent e(wxEVT_TEXT_ENTER, field->GetId());
        e.SetEventObject(field);
        field->GetEventHandler()->ProcessEvent(e);
        pump();
    }
    void toggle(wxBitmapToggleButton* b, bool on) {
        b->SetValue(on);
        wxCommandEvent e(wxEVT_TOGGLEBUTTON, b->GetId());
        e.SetEventObject(b);
        e.SetInt(on);
        b->GetEventHandler()->ProcessEvent(e);
        pump();
    }
    bool knotControlsEnabled() const {
        const bool x = editor->xField()->IsEnabled();
        for (wxWindow* w : {static_cast<wxWindow*>(editor->valueField()), static_cast<wxWindow*>(editor->inSmoothButton()),
                            static_cast<wxWindow*>(editor->inLinearButton()), static_cast<wxWindow*>(editor->outLinearButton()),
                            static_cast<wxWindow*>(editor->outSmoothButton())})
            EXPECT_EQ(w->IsEnabled(), x);
        return x;
    }

    CurveEditor* editor = nullptr;
    CurveCanvas* canvas = nullptr;
    int changes = 0;
    int requests = 0;
    std::vector<int> keys;
};

TEST_F(EditorTest, KnotControlsFollowTheSelection) {
    const struct {
        std::set<int> selection;
        bool knotControls, deleteButton;
    } cases[] = {{{}, false, false}, {{1}, true, true}, {{0, 2}, false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selection.size());
        canvas->selection = c.selection;
        editor->updateControls();
        EXPECT_EQ(knotControlsEnabled(), c.knotControls);
        EXPECT_EQ(editor->deleteButton()->IsEnabled(), c.deleteButton);
        EXPECT_FALSE(editor->biasField()->IsEnabled());
    }
    // One knot: its values and modes (smooth both sides).
    canvas->selection = {1};
    canvas->curve.edit_knots()[1].mode_out = 0;
    editor->updateControls();
    EXPECT_EQ(editor->xField()->GetValue(), "0.5");
    EXPECT_EQ(editor->valueField()->GetValue(), "0.6");
    EXPECT_TRUE(editor->inSmoothButton()->GetValue());
    EXPECT_FALSE(editor->inLinearButton()->GetValue());
    EXPECT_TRUE(editor->outLinearButton()->GetValue());
    EXPECT_FALSE(editor->outSmoothButton()->GetValue());
}

// The bias field shows the slider value ln(2b), or -ln(2(1 - b)), of the
// active segment; its validator refuses values beyond +-20.
TEST_F(EditorTest, BiasFieldShowsAndSetsTheActiveSegmentsSlider) {
    canvas->curve.update();
    canvas->activeBias = 0;
    for (const auto& [bias, text] : {std::pair<float, const char*>{0.2f, "-0.916291"}, {0.8f, "0.916291"}}) {
        canvas->curve.set_knot_bias_out(0, bias);
        editor->updateControls();
        EXPECT_EQ(editor->biasField()->GetValue(), text);
        EXPECT_TRUE(editor->biasField()->IsEnabled());
        EXPECT_FALSE(knotControlsEnabled());
        EXPECT_FALSE(editor->deleteButton()->IsEnabled());
    }
    enter(editor->biasField(), "25");
    canvas->curve.update();
    EXPECT_FLOAT_EQ(canvas->curve.biases()[0], 0.8f);
    EXPECT_EQ(changes, 0);
    enter(editor->biasField(), "-3");
    canvas->curve.update();
    EXPECT_NEAR(canvas->curve.biases()[0], 0.0249, 1e-4);
    EXPECT_NEAR(canvas->curve.biases()[0], 0.5 * std::exp(-3.0), 1e-6);
    EXPECT_EQ(changes, 1);  // through the canvas's bias signal
    EXPECT_FLOAT_EQ(editor->biasSliderValue(), -3.0f);
}

TEST_F(EditorTest, FieldsAndTangentButtonsEditTheSelectedKnot) {
    canvas->selection = {1};
    editor->updateControls();
    enter(editor->xField(), "0.35");
    EXPECT_FLOAT_EQ(canvas->curve.knots()[1].x, 0.35f);
    EXPECT_EQ(changes, 1);
    enter(editor->valueField(), "0.75");
    EXPECT_FLOAT_EQ(canvas->curve.knots()[1].y, 0.75f);
    EXPECT_EQ(changes, 2);
    enter(editor->valueField(), "-1");  // below the field's range: refused
    EXPECT_FLOAT_EQ(canvas->curve.knots()[1].y, 0.75f);
    EXPECT_EQ(changes, 2);
    toggle(editor->inLinearButton(), true);
    EXPECT_EQ(canvas->curve.knots()[1].mode_in, 0);
    EXPECT_FALSE(editor->inSmoothButton()->GetValue());
    toggle(editor->outSmoothButton(), false);  // a release changes nothing
    EXPECT_EQ(canvas->curve.knots()[1].mode_out, 1);
    EXPECT_TRUE(editor->outSmoothButton()->GetValue());
    EXPECT_EQ(changes, 3);
    // With two selected the fields do nothing.
    canvas->selection = {0, 1};
    enter(editor->xField(), "0.2");
    EXPECT_FLOAT_EQ(canvas->curve.knots()[0].x, 0.1f);
}

// The Delete key deletes the selected knots, unless a field has the focus:
// then it edits the field. Other keys go to the owner.
TEST_F(EditorTest, DeleteKeyInAFieldEditsTheFieldAndDeletesNoKnot) {
    canvas->selection = {1};
    editor->updateControls();
    wxUIActionSimulator sim;
    // Without a window manager the window gets the keyboard under the pointer.
    sim.MouseMove(editor->xField()->GetScreenRect().GetLeftTop() + wxPoint(5, 5));
    pump();
    editor->xField()->SetFocus();
    editor->xField()->SetInsertionPoint(0);
    pump();
    if (wxWindow::FindFocus() != editor->xField()) GTEST_SKIP() << "the display gives the window no keyboard focus";
    ASSERT_EQ(editor->xField()->GetValue(), "0.5");
    sim.Char(WXK_DELETE);
    pump();
    EXPECT_EQ(editor->xField()->GetValue(), ".5");
    EXPECT_EQ(canvas->curve.knot_count(), 3);
    EXPECT_TRUE(keys.empty());

    // Focus on the canvas: the key deletes the knot; other keys reach the owner.
    canvas->SetFocus();
    pump();
    sim.Char(WXK_DELETE);
    sim.Char('a');
    pump();
    EXPECT_EQ(canvas->curve.knot_count(), 2);
    EXPECT_EQ(keys, std::vector<int>{'A'});
}

TEST_F(EditorTest, ZoomButtonDragScalesXAndEndsWithTheButtonUp) {
    const double sx = canvas->scaleX;
    wxMouseEvent down(wxEVT_LEFT_DOWN);
    down.SetEventObject(editor->zoomButton());
    down.SetPosition(wxPoint(4, 4));
    editor->zoomButton()->GetEventHandler()->ProcessEvent(down);
    EXPECT_EQ(editor->dragMode(), 2);
    EXPECT_TRUE(editor->zoomButton()->GetValue());
    const wxPoint start = editor->zoomButton()->GetScreenPosition() - editor->GetScreenPosition() + wxPoint(4, 4);
    mouse(editor, wxEVT_MOTION, start.x + 60, start.y);
    mouse(editor, wxEVT_MOTION, start.x + 100, start.y + 30);
    EXPECT_NEAR(canvas->scaleX, sx * std::pow(1.002, -100), 1e-12);
    mouse(editor, wxEVT_LEFT_UP, start.x + 100, start.y);
    EXPECT_EQ(editor->dragMode(), 0);
    EXPECT_FALSE(editor->zoomButton()->GetValue());
    EXPECT_FALSE(editor->HasCapture());
}

TEST_F(EditorTest, ClosingHidesAndKeepsSelectionAndHistogramSetting) {
    const int before = requests;
    toggle(editor->histogramButton(), true);
    EXPECT_TRUE(canvas->histogramShown);
    EXPECT_EQ(requests, before + 1);  // the canvas asked, the editor passed it on
    canvas->selection = {2};
    editor->Close();
    pump();
    EXPECT_FALSE(editor->IsShown());
    editor->Show();
    pump();
    EXPECT_GE(requests, before + 2);  // showing asks for a histogram
    EXPECT_EQ(canvas->selection, std::set<int>{2});
    EXPECT_TRUE(canvas->histogramShown);
}

// A response the canvas queued never runs against an editor that is gone.
TEST_F(EditorTest, QueuedResponsesDoNotOutliveTheEditor) {
    canvas->selection = {0};
    canvas->deleteSelectedKnots();  // queues the editor's curve response
    delete editor;
    editor = nullptr;
    SignalQueue::instance()->process();
    EXPECT_EQ(changes, 0);
}

}  // namespace
}  // namespace nbx::test
