// The curve editor in the headless host with wx (Mode W, under a display):
// opened from a container's curve parameter, edited by a script of mouse
// and key events, undone, and pictured over the histogram of the example
// scene's cached density.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>

#include <boost/filesystem.hpp>

#include "tests/platform/host/nbxhost/host_fixture.h"
#include "tests/support/other_user.h"
#include "tests/support/reference_image.h"

namespace nbx::test {
namespace {

namespace fs = boost::filesystem;

// The smoke curve of the container: its channel is the density.
constexpr const char* kSmokeCurve = "1201";
const std::string kReference = std::string(NBX_SOURCE_DIR) + "/tests/data/host/curve_editor.png";

class CurveEditorHost : public ::testing::Test {
protected:
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) GTEST_SKIP() << "no display (DISPLAY is unset); CI runs these under Xvfb";
    }
    static std::string script(const std::string& dir, const std::string& name, const std::string& lines) {
        const std::string path = dir + "/" + name;
        std::ofstream(path) << lines;
        return path;
    }
    static HostRun run(const std::string& steps) {
        return nbxhost(std::string("--ui wx --plugin ") + NBX_PLUGIN_R15 + " " + steps);
    }
};

// The knot count of the smoke curve in a saved scene (-1 when not found).
int smoke_knots(const std::string& scene) {
    const std::string text = read_file(scene);
    static const std::regex curve(std::string("\"") + kSmokeCurve +
                                  R"(\":\s*\{\s*\"data\":\s*1025069,\s*\"level\":\s*0,\s*\"hf\":\s*\[\s*\[\s*\"i32\",\s*\d+\s*\],\s*\[\s*\"i32\",\s*(\d+)\s*\])");
    std::smatch m;
    return std::regex_search(text, m, curve) ? std::stoi(m[1]) : -1;
}

// A right click in the canvas adds a knot to the parameter, with an undo
// step: the host's undo, and its Ctrl+Z pressed in the editor, take it back.
TEST_F(CurveEditorHost, EditsReachTheParameterAndUndoOrItsShortcutRestoresIt) {
    const std::string scene = reduced_plume("curveedit", 2);
    const std::string dir = fs::path(scene).parent_path().string();
    const std::string add = script(dir, "add.txt", "# a knot at column 300, row 80\ncanvas click right 300 80\n");
    const std::string shortcut = script(dir, "undo.txt", "canvas click right 200 60\nkey z ctrl\n");
    const HostRun r = run("open '" + scene + "' save '" + dir + "/a.json' curve /Plume " + kSmokeCurve +
                          " curve-script '" + add + "' save '" + dir + "/b.json' undo save '" + dir +
                          "/c.json' curve-script '" + shortcut + "' save '" + dir + "/d.json'");
    ASSERT_EQ(r.exit_code, 0) << r.text();
    EXPECT_TRUE(r.has("[curve] editor \"Smoke Curve - Plume\"")) << r.text();
    EXPECT_FALSE(r.has("[fault]")) << r.text();
    const int before = smoke_knots(dir + "/a.json");
    ASSERT_GE(before, 2);
    EXPECT_EQ(smoke_knots(dir + "/b.json"), before + 1);
    EXPECT_EQ(smoke_knots(dir + "/c.json"), before);
    EXPECT_EQ(smoke_knots(dir + "/d.json"), before);
}

// The open editor is given the curve the undo restored: the next knot is
// added to that curve, and the undone knot does not come back with it.
TEST_F(CurveEditorHost, AnEditAfterAnUndoStartsFromTheRestoredCurve) {
    const std::string scene = reduced_plume("curveundo", 2);
    const std::string dir = fs::path(scene).parent_path().string();
    const std::string first = script(dir, "first.txt", "canvas click right 300 80\n");
    const std::string second = script(dir, "second.txt", "canvas click right 500 150\n");
    const HostRun r = run("open '" + scene + "' save '" + dir + "/a.json' curve /Plume " + kSmokeCurve +
                          " curve-script '" + first + "' undo curve-script '" + second + "' save '" + dir + "/b.json'");
    ASSERT_EQ(r.exit_code, 0) << r.text();
    const int before = smoke_knots(dir + "/a.json");
    ASSERT_GE(before, 2);
    EXPECT_EQ(smoke_knots(dir + "/b.json"), before + 1);
}

// The editor's picture is the user's file: a link another user planted at
// its path in a folder every user may write is not written through, for
// root either; the refusal names the link, its owner and the folder that
// made it untrusted.
TEST_F(CurveEditorHost, ThePictureIsNotWrittenThroughALinkAnotherUserPlanted) {
    if (!can_act_as_other_user()) GTEST_SKIP() << "only root can make another user's link";
    const std::string scene = reduced_plume("curveplanted", 2);
    const SharedTempDir shared("curve-shot");
    ASSERT_FALSE(shared.path().empty());
    ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);
    const std::string precious = fs::path(scene).parent_path().string() + "/precious.png";
    std::ofstream(precious) << "the user's own bytes";
    const std::string link = shared.path() + "/editor.png";
    fs::create_symlink(precious, link);
    ASSERT_EQ(::lchown(link.c_str(), kOtherUser, kOtherGroup), 0);
    const HostRun r = run("open '" + scene + "' curve /Plume " + std::string(kSmokeCurve) + " curve-shot '" + link + "'");
    EXPECT_EQ(r.exit_code, 1) << r.text();
    EXPECT_TRUE(r.has("\"" + link + "\" is a link of user " + std::to_string(kOtherUser) +
                      " past /tmp, which other users may write"))
        << r.text();
    EXPECT_EQ(read_file(precious), "the user's own bytes");
    EXPECT_TRUE(fs::is_symlink(link));
}

// The stored form of the smoke curve in a saved scene ("" when not found).
std::string smoke_curve_text(const std::string& scene) {
    const std::string text = read_file(scene);
    const size_t at = text.find(std::string("\"") + kSmokeCurve + "\":");
    if (at == std::string::npos) return "";
    return text.substr(at, text.find(']', text.find("\"bool\"", at)) - at);
}

// Knots picked in the canvas and edited through the editor's fields and
// buttons: the nearest knot to a click is picked (the top right one here),
// its value field sets its height; a band over the whole canvas and the
// delete button remove every knot.
TEST_F(CurveEditorHost, FieldsAndButtonsEditTheParameter) {
    const std::string scene = reduced_plume("curvefields", 2);
    const std::string dir = fs::path(scene).parent_path().string();
    const std::string edit = script(dir, "edit.txt", "canvas click left 700 5\nfield value 0.75\n");
    const std::string clear = script(dir, "clear.txt",
                                     "canvas down left 0 0 shift\ncanvas move 740 230 shift\n"
                                     "canvas up left 740 230 shift\nbutton delete\n");
    const HostRun r = run("open '" + scene + "' curve /Plume " + std::string(kSmokeCurve) + " curve-script '" + edit +
                          "' save '" + dir + "/e.json' curve-script '" + clear + "' save '" + dir + "/f.json'");
    ASSERT_EQ(r.exit_code, 0) << r.text();
    const std::string edited = smoke_curve_text(dir + "/e.json");
    EXPECT_NE(edited.find("0.75"), std::string::npos) << edited;
    EXPECT_EQ(smoke_knots(dir + "/f.json"), 0) << smoke_curve_text(dir + "/f.json");
}

// Histogram colours in the canvas of an editor's picture (between the
// toolbar and the knot row, whose icons have such colours too): blue pixels
// (low values) and red ones (high values).
std::pair<int, int> histogram_pixels(const Image8& im) {
    int blue = 0, red = 0;
    for (int y = 40; y < im.height - 40; ++y)
        for (int x = 0; x < im.width; ++x) {
            if (im.at(x, y, 2) > 200 && im.at(x, y, 0) < 60 && im.at(x, y, 1) < 60) ++blue;
            if (im.at(x, y, 0) > 200 && im.at(x, y, 1) < 80 && im.at(x, y, 2) < 60) ++red;
        }
    return {blue, red};
}

// The smoke curve with its channel set to none: the histogram shown in the
// editor stays empty, though the frame is cached.
TEST_F(CurveEditorHost, ACurveWithoutChannelNeverGetsAHistogram) {
    const std::string scene = reduced_plume("curvenone", 2, {{R"("1186": 1097)", R"("1186": 1185)"}});
    const std::string dir = fs::path(scene).parent_path().string();
    const std::string lines = script(dir, "show.txt", "button histogram\n");
    const std::string out = dir + "/none.png";
    const HostRun r = run("open '" + scene + "' command simulate wait time 2 curve /Plume " + std::string(kSmokeCurve) +
                          " curve-script '" + lines + "' curve-shot '" + out + "'");
    ASSERT_EQ(r.exit_code, 0) << r.text();
    const Image8 got = read_png8(out);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(histogram_pixels(got), std::make_pair(0, 0));
}

TEST_F(CurveEditorHost, StepsNeedAnOpenEditor) {
    const HostRun r = run("curve-shot /nonexistent/x.png");
    EXPECT_EQ(r.exit_code, 1) << r.text();
    EXPECT_TRUE(r.has("no curve editor is open")) << r.text();
}

// The editor over the histogram of the cached density of the example's
// last frame (its coarser copy, its source emitting density 1 so that the
// histogram spans the curve's whole range), against the reference picture.
// The tolerance of reference_image.h: the histogram is the simulation's, so
// a change of the solver within it passes, a changed drawing does not.
TEST_F(CurveEditorHost, EditorOverTheExampleDensityHistogramMatchesTheReference) {
    const std::string scene = reduced_plume("curvehist", 8, {{R"("1001": 0.3)", R"("1001": 1.0)"}});
    const std::string dir = fs::path(scene).parent_path().string();
    const std::string lines = script(dir, "show.txt", "button histogram\n");
    const std::string out = dir + "/curve_editor.png";
    const HostRun r = run("open '" + scene + "' command simulate wait time 8 curve /Plume " + std::string(kSmokeCurve) +
                          " curve-script '" + lines + "' curve-shot '" + out + "' 752 270");
    ASSERT_EQ(r.exit_code, 0) << r.text();
    EXPECT_TRUE(r.has("[curve] picture " + out + " 752x270")) << r.text();
    const Image8 got = read_png8(out);
    ASSERT_EQ(got.width, 752);
    ASSERT_EQ(got.height, 270);
    // The histogram's colours are there: blue near 0, red near 1.
    const auto [blue, red] = histogram_pixels(got);
    EXPECT_GT(blue, 50);
    EXPECT_GT(red, 20);
    if (std::getenv("NBX_UPDATE_REFERENCES")) {
        fs::copy_file(out, kReference, fs::copy_options::overwrite_existing);
        std::printf("[reference] %s written: look at it before committing it\n", kReference.c_str());
    }
    const Image8 want = read_png8(kReference);
    ASSERT_FALSE(want.empty()) << kReference << " is missing: scripts/update_reference_images makes it";
    const ImageComparison c = compare_images(got, want);
    if (!c.within_tolerance()) {
        const fs::path keep = fs::path(NBX_TEST_OUTPUT_DIR);
        fs::create_directories(keep);
        fs::copy_file(out, keep / "curve_editor.png", fs::copy_options::overwrite_existing);
        write_difference_png(got, want, (keep / "curve_editor_diff.png").string());
    }
    EXPECT_TRUE(c.within_tolerance()) << c.describe() << "; picture and difference in " << NBX_TEST_OUTPUT_DIR;
}

}  // namespace
}  // namespace nbx::test
