// Transfer curves at their edges, met by every part of the system that
// tabulates a curve. A smoke curve whose knots span far more than any table
// can hold (0 to 1e30): the render, the editor view of both builds, the
// preview window and the function library each refuse the table with a
// logged reason and go on without the container's volume; none crashes. A
// knot that is not a finite number is refused where the scene is read. A
// step (two knots at one x) shows in both editor views as in the render,
// and a curve that is 0 over the whole smoke of a frame shows in none.

#include <cstdlib>
#include <string>

#include "tests/platform/host/nbxhost/host_fixture.h"

namespace nbx::test {
namespace {

namespace fs = boost::filesystem;

// The stored form of a biased spline (tag "RS01", no view block) with the
// knots (x0, 0) and (x, 1), smooth on both sides, bias 0.5.
std::string smoke_curve_to(const std::string& x, const std::string& x0 = "0") {
    auto knot = [](const std::string& kx, const std::string& ky) {
        return R"(["f32", )" + kx + R"(], ["f32", )" + ky +
               R"(], ["f32", 0], ["f32", 0], ["f32", 0.5], ["f32", 0.5], ["i32", 1], ["i32", 1])";
    };
    return R"("1201": {"data": 1025069, "level": 0, "hf": [["i32", 1381183537], ["i32", 2], )" + knot(x0, "0") +
           ", " + knot(x, "1") + "]}, ";
}

// The smoke curve and smoke colouring in the viewport, set before the
// container's size.
SceneEdit smoke_curve_edit(const std::string& x, const std::string& x0 = "0", const std::string& more = "") {
    return {R"("1033":)", smoke_curve_to(x, x0) + R"("1416": 1419, )" + more + R"("1033":)"};
}

// Pixels that differ from the picture's top left corner (background, which
// the plume never reaches) by more than rounding: with the boxes off, smoke.
int smoke_pixels(const std::string& png) {
    BaseBitmap bmp;
    if (bmp.Init(Filename(String(png))) != IMAGERESULT_OK) return -1;
    UInt16 r0, g0, b0;
    bmp.GetPixel(0, 0, &r0, &g0, &b0);
    return count_pixels(png, [&](int r, int g, int b) {
        return std::abs(r - int(r0)) + std::abs(g - int(g0)) + std::abs(b - int(b0)) > 12;
    });
}

class TransferCurve : public ::testing::Test {
protected:
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) GTEST_SKIP() << "no display (DISPLAY is unset); CI runs these under Xvfb";
    }
};

TEST_F(TransferCurve, EveryEntryPointReportsTheRefusedTableAndGoesOn) {
    const std::string scene = reduced_plume("widecurve", 2, {smoke_curve_edit("1e30")});
    const std::string dir = fs::path(scene).parent_path().string();
    const std::string r15 = "--plugin " + std::string(NBX_PLUGIN_R15) + " ";
    const std::string r2023 = "--plugin " + std::string(NBX_PLUGIN_2023) + " ";
    const std::string open = "open '" + scene + "' ";
    const HostRun sim = nbxhost("--ui none " + r15 + open + "command simulate wait");
    ASSERT_EQ(sim.exit_code, 0) << sim.text();

    const char* const kRefused = "more than the 16777216 a table may hold";
    const struct {
        const char* name;
        std::string args;
        int exit_code;
        const char* report;   // the guard that caught the refusal
    } cases[] = {
        {"render", "--ui none " + r15 + open + "render 2 '" + dir + "/render.png' 80 120", 0,
         "Rendering object Plume without its frame"},
        {"R15 editor view", r15 + open + "draw 2 '" + dir + "/view.png' 80 120", 0,
         "The fluid container could not be drawn in the view: "},
        {"2023 editor view", "--ui none " + r2023 + open + "draw 2 '" + dir + "/view2023.png' 80 120", 0,
         "VolumeSlicing: "},
        {"preview window",
         r15 + open + "time 2 command preview draw 2 '" + dir + "/preview_view.png' 80 120 wait-core 1025021 1", 0,
         "Rendering object Plume without its frame"},
        {"function library shader", "--ui none " + r15 + open + "time 2 libcall 1023830 shader /Plume smoke 0 100 0", 1,
         "A request of another plug-in to the fluid containers failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HostRun r = nbxhost(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.text();
        EXPECT_FALSE(r.has("[fault]")) << r.text();
        const int at = r.find(c.report);
        ASSERT_GE(at, 0) << r.text();
        EXPECT_NE(r.lines[size_t(at)].find(kRefused), std::string::npos) << r.text();
    }
}

TEST_F(TransferCurve, AKnotThatIsNotAFiniteNumberIsRefusedWithTheScene) {
    const std::string scene = reduced_plume("infcurve", 2, {smoke_curve_edit(R"("inf")")});
    const HostRun r = nbxhost("--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " open '" + scene + "'");
    EXPECT_EQ(r.exit_code, 2) << r.text();
    EXPECT_TRUE(r.has("Biased spline: knot 1 holds a value that is not a finite number")) << r.text();
    EXPECT_TRUE(r.has("custom data type 1025069 could not read these tokens")) << r.text();
}

// A step from 0 to 1 at density 0.1: the render shades the denser smoke
// with the curve's value above the step, and so do both editor views.
TEST_F(TransferCurve, AStepShowsInBothEditorViewsAsInTheRender) {
    const std::string scene = reduced_plume("stepcurve", 8, {smoke_curve_edit("0.1", "0.1", R"("1349": false, )")});
    const std::string dir = fs::path(scene).parent_path().string();
    const std::string open = "open '" + scene + "' ";
    const std::string r15 = "--plugin " + std::string(NBX_PLUGIN_R15) + " ";
    const HostRun sim = nbxhost("--ui none " + r15 + open + "command simulate wait");
    ASSERT_EQ(sim.exit_code, 0) << sim.text();
    const struct {
        const char* name;
        std::string args, png;
    } cases[] = {
        {"render", "--ui none " + r15 + open + "render 8 '" + dir + "/render.png' 80 120", dir + "/render.png"},
        {"R15 editor view", r15 + open + "draw 8 '" + dir + "/view.png' 80 120", dir + "/view.png"},
        {"2023 editor view",
         "--ui none --plugin " + std::string(NBX_PLUGIN_2023) + " " + open + "draw 8 '" + dir + "/view2023.png' 80 120",
         dir + "/view2023.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HostRun r = nbxhost(c.args);
        ASSERT_EQ(r.exit_code, 0) << r.text();
        EXPECT_GT(smoke_pixels(c.png), 40);
    }
}

// A step and a steep ramp at 0.9 on a frame whose smoke stays below 0.3
// (the plume's source emits 0.3 density and 1 temperature): the render
// shows nothing, and both editor views, which colour the volume by the
// smoke curve, show the smoke channel as the render does, whatever the
// display channel (the temperature here), so nothing either.
TEST_F(TransferCurve, ACurveAboveTheFramesSmokeShowsInNoView) {
    const std::string step = smoke_curve_to("0.9", "0.9");
    const std::string simulated = reduced_plume("highcurve", 8, {smoke_curve_edit("0.9", "0.9", R"("1349": false, )")});
    const std::string dir = fs::path(simulated).parent_path().string();
    const HostRun sim = nbxhost("--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " open '" + simulated +
                                "' command simulate wait");
    ASSERT_EQ(sim.exit_code, 0) << sim.text();
    const struct {
        const char* name;
        std::string scene;
    } curves[] = {
        {"step", simulated},
        {"steep ramp", scene_copy_beside(simulated, "ramp.json", {{step, smoke_curve_to("0.9001", "0.9")}})},
    };
    for (const auto& curve : curves) {
        const std::string open = "open '" + curve.scene + "' ";
        const struct {
            const char* name;
            std::string args;
        } views[] = {
            {"render", "--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " " + open + "render 8"},
            {"R15 editor view", "--plugin " + std::string(NBX_PLUGIN_R15) + " " + open + "draw 8"},
            {"2023 editor view", "--ui none --plugin " + std::string(NBX_PLUGIN_2023) + " " + open + "draw 8"},
        };
        for (const auto& v : views) {
            SCOPED_TRACE(std::string(curve.name) + ", " + v.name);
            const std::string png = dir + "/out.png";
            const HostRun r = nbxhost(v.args + " '" + png + "' 80 120");
            ASSERT_EQ(r.exit_code, 0) << r.text();
            EXPECT_EQ(smoke_pixels(png), 0);
        }
    }
}

}  // namespace
}  // namespace nbx::test
