// The curve canvas in a real GL window: its view after a resize, seen on a
// picture of it, and its editing under synthetic mouse events.

#include <cmath>
#include <memory>

#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/sizer.h>

#include "Core/math/field.h"
#include "Core/math/mfield.h"
#include "Core/ui/function_editor/curve_canvas.h"
#include "tests/Core/ui/display/wx_fixture.h"

namespace nbx::test {
namespace {

class CanvasTest : public WxTest {
protected:
    void SetUp() override {
        WxTest::SetUp();
        if (IsSkipped()) return;
        frame = new wxFrame(nullptr, wxID_ANY, "canvas", wxPoint(20, 20), wxSize(500, 320));
        canvas = new CurveCanvas(frame);
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(canvas, 1, wxEXPAND);
        frame->SetSizer(sizer);
        frame->Show();
        frame->Layout();
        pump();
        count(canvas->selectionChanged, selectionSignals);
        count(canvas->curveChanged, curveSignals);
        canvas->biasChanged.push_back(std::make_shared<BiasListener>([this](double s) { biasSignals.push_back(s); }));
    }
    void TearDown() override {
        if (frame) frame->Destroy();
        WxTest::TearDown();
    }
    static void count(ListenerList& list, int& n) {
        list.push_back(std::make_shared<Listener>([&n] { ++n; }));
    }
    // The pixel of a curve point.
    int col(double x) const { return canvas->columnOfX(x); }
    int row(double y) const { return canvas->rowOfY(y); }
    // Hover at a curve point, then press there.
    void press(double x, double y, bool shift = false, bool control = false) {
        mouse(canvas, wxEVT_MOTION, col(x), row(y));
        mouse(canvas, wxEVT_LEFT_DOWN, col(x), row(y), shift, control);
    }

    wxFrame* frame = nullptr;
    CurveCanvas* canvas = nullptr;
    int selectionSignals = 0;
    int curveSignals = 0;
    std::vector<double> biasSignals;
};

// After every resize curve point (0, 0) sits 8 pixels inside the bottom-left
// corner of the plot area, whatever the view was panned to: seen on the
// canvas's picture as the centre of a selected knot placed there.
TEST_F(CanvasTest, AfterAResizeTheCurveOriginIsEightPixelsInsideThePlotCorner) {
    canvas->curve.add_knot(0.0f, 0.0f, 0, 0);
    canvas->selection = {0};
    canvas->setOrigin(0.5, 0.25);
    for (const wxSize size : {wxSize(640, 400), wxSize(420, 260)}) {
        SCOPED_TRACE(size.x);
        frame->SetSize(size);
        frame->Layout();
        pump();
        EXPECT_DOUBLE_EQ(canvas->originX, -8 * canvas->scaleX);
        EXPECT_DOUBLE_EQ(canvas->originY, -8 * canvas->scaleY);
        const wxImage picture = canvas->snapshot();
        ASSERT_TRUE(picture.IsOk());
        const int W = picture.GetWidth(), H = picture.GetHeight();
        ASSERT_EQ(W, canvas->GetClientSize().x);
        // The knot square: the only white pixels.
        double sx = 0, sy = 0;
        int n = 0;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                if (picture.GetRed(x, y) == 255 && picture.GetGreen(x, y) == 255 && picture.GetBlue(x, y) == 255) {
                    sx += x;
                    sy += y;
                    ++n;
                }
        ASSERT_GT(n, 20);
        const int marginColumns = int(canvas->marginX() / canvas->scaleX);
        const int marginRows = int(canvas->layout().labelHeight / canvas->scaleY);
        EXPECT_GT(marginColumns, 8);  // a label column is there
        EXPECT_GT(marginRows, 8);
        EXPECT_NEAR(sx / n, marginColumns + 8, 1.0);
        EXPECT_NEAR(sy / n, H - 1 - (marginRows + 8), 1.0);
        // The coordinate functions agree with the picture.
        EXPECT_NEAR(col(0.0), marginColumns + 8, 1);
        EXPECT_NEAR(row(0.0), H - 1 - (marginRows + 8), 1);
    }
}

TEST_F(CanvasTest, RightClickAddsAKnotWithDifferenceModesOnlyAtNonNegativePoints) {
    mouse(canvas, wxEVT_RIGHT_DOWN, col(0.25), row(0.5));
    ASSERT_EQ(canvas->curve.knot_count(), 1);
    const RationalSpline::Knot& k = canvas->curve.knots()[0];
    EXPECT_NEAR(k.x, 0.25, canvas->scaleX);
    EXPECT_NEAR(k.y, 0.5, canvas->scaleY);
    EXPECT_EQ(k.mode_in, 0);
    EXPECT_EQ(k.mode_out, 0);
    EXPECT_EQ(selectionSignals, 1);
    EXPECT_EQ(curveSignals, 1);
    // Left of x = 0 (in the label column) and below y = 0: nothing is added,
    // but the selection is emptied and both signals come.
    canvas->selection = {0};
    mouse(canvas, wxEVT_RIGHT_DOWN, 2, row(0.5));
    mouse(canvas, wxEVT_RIGHT_DOWN, col(0.25), canvas->GetClientSize().y - 2);
    EXPECT_EQ(canvas->curve.knot_count(), 1);
    EXPECT_TRUE(canvas->selection.empty());
    EXPECT_EQ(selectionSignals, 3);
    EXPECT_EQ(curveSignals, 3);
}

// A move is shortened for all selected knots so that none leaves x, y >= 0,
// and ends with one more curve signal at the release.
TEST_F(CanvasTest, MovingSelectedKnotsStopsAtZeroForAllOfThem) {
    canvas->curve.add_knot(0.1f, 0.5f, 1, 1);
    canvas->curve.add_knot(0.3f, 0.05f, 1, 1);
    canvas->selection = {0, 1};
    press(0.1, 0.5);
    EXPECT_TRUE(canvas->movingKnots);
    EXPECT_EQ(canvas->selection, (std::set<int>{0, 1}));  // pressed on a selected knot: kept
    const int c0 = col(0.1), r0 = row(0.5);
    mouse(canvas, wxEVT_MOTION, c0 - 100, r0 + 100);
    const auto& k = canvas->curve.knots();
    EXPECT_FLOAT_EQ(k[0].x, 0.0f);
    EXPECT_NEAR(k[1].x, 0.2f, 1e-6);
    EXPECT_NEAR(k[0].y, 0.45f, 1e-6);
    EXPECT_FLOAT_EQ(k[1].y, 0.0f);
    const int moves = curveSignals;
    EXPECT_EQ(moves, 1);
    mouse(canvas, wxEVT_LEFT_UP, c0 - 100, r0 + 100);
    EXPECT_FALSE(canvas->movingKnots);
    EXPECT_EQ(curveSignals, moves + 1);
    EXPECT_FALSE(canvas->HasCapture());
}

TEST_F(CanvasTest, PressesSelectToggleAndClear) {
    canvas->curve.add_knot(0.1f, 0.2f, 1, 1);
    canvas->curve.add_knot(0.4f, 0.6f, 1, 1);
    press(0.1, 0.2);
    mouse(canvas, wxEVT_LEFT_UP, 0, 0);
    EXPECT_EQ(canvas->selection, std::set<int>{0});
    press(0.4, 0.6, false, true);  // Ctrl adds
    mouse(canvas, wxEVT_LEFT_UP, 0, 0);
    EXPECT_EQ(canvas->selection, (std::set<int>{0, 1}));
    press(0.1, 0.2, false, true);  // Ctrl on a selected knot removes it
    mouse(canvas, wxEVT_LEFT_UP, 0, 0);
    EXPECT_EQ(canvas->selection, std::set<int>{1});
    // The selected knot hovered but pressed 10 pixels away: only it.
    canvas->selection = {0, 1};
    mouse(canvas, wxEVT_MOTION, col(0.4), row(0.6));
    mouse(canvas, wxEVT_LEFT_DOWN, col(0.4) + 10, row(0.6));
    mouse(canvas, wxEVT_LEFT_UP, 0, 0);
    EXPECT_EQ(canvas->selection, std::set<int>{1});
}

// A band drawn with Shift adds the knots inside it to the selection taken
// at its start; releasing Shift turns it into a move from its start point.
TEST_F(CanvasTest, BandSelectionAndItsTurnIntoAMove) {
    canvas->curve.add_knot(0.1f, 0.2f, 1, 1);
    canvas->curve.add_knot(0.2f, 0.3f, 1, 1);
    canvas->curve.add_knot(0.6f, 0.6f, 1, 1);
    canvas->selection = {2};
    // Start on empty ground away from the nearest knot (hover picks it, but
    // the band does not need one).
    mouse(canvas, wxEVT_MOTION, col(0.05), row(0.35));
    canvas->hoverKnot = -1;
    mouse(canvas, wxEVT_LEFT_DOWN, col(0.05), row(0.35), true);
    EXPECT_TRUE(canvas->bandSelecting);
    mouse(canvas, wxEVT_MOTION, col(0.25), row(0.15), true);
    EXPECT_EQ(canvas->selection, (std::set<int>{0, 1, 2}));
    EXPECT_LE(canvas->bandX0, 0.1);
    EXPECT_GE(canvas->bandX1, 0.2);
    mouse(canvas, wxEVT_MOTION, col(0.12), row(0.15), true);  // back: knot 1 leaves the band
    EXPECT_EQ(canvas->selection, (std::set<int>{0, 2}));
    // Shift released with the button held: the selection jumps by the
    // distance from the band's start.
    const float x0 = canvas->curve.knots()[0].x;
    mouse(canvas, wxEVT_MOTION, col(0.05) + 20, row(0.35), false);
    EXPECT_FALSE(canvas->bandSelecting);
    EXPECT_TRUE(canvas->movingKnots);
    EXPECT_NEAR(canvas->curve.knots()[0].x - x0, 20 * canvas->scaleX, 1e-6);
    EXPECT_FLOAT_EQ(canvas->curve.knots()[1].x, 0.2f);
}

// 100 pixels to the right raise the segment's slider value by 1.
TEST_F(CanvasTest, BiasDragChangesTheSliderByOnePerHundredPixels) {
    canvas->curve.add_knot(0.0f, 0.0f, 1, 1);
    canvas->curve.add_knot(0.5f, 0.8f, 1, 1);
    canvas->snapshot();  // a drawing places the bias handles
    ASSERT_EQ(canvas->handlePositions.size(), 1u);
    const auto h = canvas->handlePositions[0];
    EXPECT_GT(h.x, 0.1);
    EXPECT_LT(h.x, 0.4);
    press(h.x, h.y);
    EXPECT_EQ(canvas->activeBias, 0);
    EXPECT_TRUE(canvas->draggingBias);
    mouse(canvas, wxEVT_MOTION, col(h.x), row(h.y) + 40);  // vertical: nothing
    EXPECT_TRUE(biasSignals.empty());
    mouse(canvas, wxEVT_MOTION, col(h.x) + 100, row(h.y) + 40);
    ASSERT_EQ(biasSignals.size(), 1u);
    EXPECT_NEAR(biasSignals[0], 1.0, 1e-6);
    canvas->curve.update();
    EXPECT_NEAR(canvas->curve.biases()[0], 1.0 - 0.5 * std::exp(-1.0), 1e-6);
    mouse(canvas, wxEVT_LEFT_UP, 0, 0);
    EXPECT_EQ(curveSignals, 1);
}

TEST_F(CanvasTest, WheelZoomsAnAxisWithinItsLimits) {
    const double sx = canvas->scaleX, sy = canvas->scaleY, oy = canvas->originY;
    mouse(canvas, wxEVT_MOUSEWHEEL, 100, 100, false, false, 120);
    EXPECT_NEAR(canvas->scaleX, sx * std::pow(1.002, -60), 1e-15);
    EXPECT_DOUBLE_EQ(canvas->scaleY, sy);
    mouse(canvas, wxEVT_MOUSEWHEEL, 100, 100, true, false, 120);
    EXPECT_NEAR(canvas->scaleY, sy * std::pow(1.002, -60), 1e-15);
    EXPECT_NEAR(canvas->originY, oy * std::pow(1.002, -60), 1e-15);
    canvas->zoom(-1e6, false);
    canvas->zoom(-1e6, true);
    EXPECT_DOUBLE_EQ(canvas->scaleX, double(0.22727272f) * 1.0);
    EXPECT_DOUBLE_EQ(canvas->scaleY, 1.0);
    canvas->zoom(1e6, false);
    canvas->zoom(1e6, true);
    EXPECT_DOUBLE_EQ(canvas->scaleX, double(0.22727272f) * 6.25e-05);
    EXPECT_DOUBLE_EQ(canvas->scaleY, 6.25e-05);
}

TEST_F(CanvasTest, PanFitOriginAndDelete) {
    // Middle drag: the view follows the pointer, never below -8 pixels.
    const double ox = canvas->originX, oy = canvas->originY;
    mouse(canvas, wxEVT_MIDDLE_DOWN, 200, 100);
    mouse(canvas, wxEVT_MOTION, 150, 130);
    EXPECT_DOUBLE_EQ(canvas->originX, ox + 50 * canvas->scaleX);
    EXPECT_DOUBLE_EQ(canvas->originY, oy + 30 * canvas->scaleY);
    mouse(canvas, wxEVT_MOTION, 400, 0);
    EXPECT_DOUBLE_EQ(canvas->originX, -8 * canvas->scaleX);
    EXPECT_DOUBLE_EQ(canvas->originY, -8 * canvas->scaleY);
    mouse(canvas, wxEVT_MIDDLE_UP, 0, 0);
    canvas->setOrigin(-5.0, 2.0);
    EXPECT_DOUBLE_EQ(canvas->originX, -8 * canvas->scaleX);
    EXPECT_DOUBLE_EQ(canvas->originY, 2.0);

    // Fit: the knots' x range over the plot's columns.
    canvas->curve.add_knot(0.7f, 0.1f, 1, 1);
    canvas->curve.add_knot(0.2f, 0.3f, 1, 1);
    const int plotColumns = canvas->GetClientSize().x - int(canvas->marginX() / canvas->scaleX);
    canvas->fitHorizontally();
    EXPECT_NEAR(canvas->scaleX, 0.5 / plotColumns, 1e-7);
    EXPECT_NEAR(canvas->originX, 0.2, 1e-7);

    // Deleting removes the selected knots, and with none selected still
    // tells that the curve changed.
    canvas->selection = {1};
    canvas->deleteSelectedKnots();
    ASSERT_EQ(canvas->curve.knot_count(), 1);
    EXPECT_FLOAT_EQ(canvas->curve.knots()[0].x, 0.7f);
    EXPECT_EQ(curveSignals, 1);
    canvas->deleteSelectedKnots();
    EXPECT_EQ(canvas->curve.knot_count(), 1);
    EXPECT_EQ(curveSignals, 2);
    // One knot: width 1 from its x (the margin taken at the old scale).
    const int columns = canvas->GetClientSize().x - int(canvas->marginX() / canvas->scaleX);
    canvas->fitHorizontally();
    EXPECT_NEAR(canvas->originX, 0.7, 1e-7);
    EXPECT_NEAR(canvas->scaleX * columns, 1.0, 1e-9);
}

TEST_F(CanvasTest, AnEmptyCurveIsAFlatLineWithoutHandles) {
    const wxImage picture = canvas->snapshot();
    ASSERT_TRUE(picture.IsOk());
    EXPECT_TRUE(canvas->handlePositions.empty());
    // The curve colour along the row of y = 0, right of x = 0.
    const int r = row(0.0);
    int orange = 0;
    for (int y = r - 2; y <= r + 2; ++y)
        for (int x = col(0.0) + 5; x < picture.GetWidth() - 5; x += 10)
            if (picture.GetRed(x, y) > 230 && picture.GetGreen(x, y) > 140 && picture.GetGreen(x, y) < 200 &&
                picture.GetBlue(x, y) < 80)
                ++orange;
    EXPECT_GE(orange, (picture.GetWidth() - col(0.0) - 10) / 10 - 1);
}

// The view starts left of x = 0 and below y = 0: grid and labels begin at
// 0. A disabled canvas is drawn and then veiled with 30 % white.
TEST_F(CanvasTest, LabelsStartAtZeroAndADisabledCanvasIsVeiled) {
    const wxImage enabled = canvas->snapshot();
    ASSERT_TRUE(enabled.IsOk());
    EXPECT_LT(canvas->originX, 0.0);
    EXPECT_EQ(canvas->layout().firstMinorX, 0.0);
    EXPECT_EQ(canvas->layout().firstLabelX, 0.0);
    EXPECT_EQ(canvas->layout().firstLabelY, 0.0);
    canvas->Disable();
    const wxImage disabled = canvas->snapshot();
    ASSERT_TRUE(disabled.IsOk());
    // A background pixel of the plot: 0.51 grey (130) under the veil.
    const int x = col(0.27), y = row(0.27);
    EXPECT_NEAR(enabled.GetRed(x, y), 130, 1);
    EXPECT_NEAR(disabled.GetRed(x, y), 130 * 0.7 + 255 * 0.3, 2);
}

// A hidden canvas starts no histogram; a shown one with the histogram
// switched off empties the bins, unless the worker holds them; switched on
// it bins the channel, and its picture shows the bins.
TEST_F(CanvasTest, UpdateHistogramFollowsVisibilityAndTheHistogramSwitch) {
    HistogramUpdater& u = *canvas->histogram;
    u.bins = {1.0f, 1.0f};
    frame->Hide();
    pump();
    canvas->updateHistogram(nullptr, 0, "density");
    EXPECT_EQ(u.bins.size(), 2u);
    frame->Show();
    pump();
    {
        const std::lock_guard<std::mutex> held(u.binsMutex);
        canvas->updateHistogram(nullptr, 0, "density");
        EXPECT_EQ(u.bins.size(), 2u);
    }
    canvas->updateHistogram(nullptr, 0, "density");
    EXPECT_TRUE(u.bins.empty());

    // Shown: one value in each bin from 0.2 to 0.3 (of 500 up to the
    // maximum 0.5).
    canvas->histogramShown = true;
    u.start([](const std::atomic<bool>&) {
        HistogramSource s;
        s.present = true;
        auto f = std::make_shared<FieldT<float>>(102, 1, 1);
        for (int i = 0; i < 101; ++i) (*f)(i, 0, 0) = 0.2005f + 0.001f * float(i);
        (*f)(101, 0, 0) = 0.5f;
        s.field = MField(f);
        return s;
    });
    u.waitForWorker();
    pump();
    const wxImage picture = canvas->snapshot();
    ASSERT_TRUE(picture.IsOk());
    // The default histogram colour (0.5, 0.5, 1) at x = 0.26 (between grid
    // lines), just above y = 0.
    const int x = col(0.26), y = row(0.0) - 3;
    EXPECT_EQ(picture.GetBlue(x, y), 255);
    EXPECT_NEAR(picture.GetRed(x, y), 128, 2);
    // and nothing at x = 0.1
    EXPECT_NE(picture.GetBlue(col(0.1), y), 255);
}

}  // namespace
}  // namespace nbx::test
