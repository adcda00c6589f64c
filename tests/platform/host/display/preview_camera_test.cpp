// The preview window of the headless host looks through the camera the
// editor view draws with: opened before any drawing it stays empty; the
// first drawing hands the camera over and the window renders through it,
// the scene's camera (the reference picture) or, in a scene without one,
// the view's own camera further back.
//
// scripts/update_reference_images draws the reference again (it runs this
// test with NBX_UPDATE_REFERENCES=1); look at the image before committing it.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/platform/host/nbxhost/host_fixture.h"
#include "tests/support/reference_image.h"

namespace nbx::test {
namespace {

namespace fs = boost::filesystem;

const std::string kPreviewReference = std::string(NBX_SOURCE_DIR) + "/tests/data/host/preview_window.png";

// Light pixels below the window's title bar: the plume (the view around
// the image is dark grey, the image's background black).
int plume_pixels(const Image8& img) {
    int n = 0;
    for (int y = 24; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x)
            n += img.at(x, y, 0) > 100 && img.at(x, y, 1) > 100 && img.at(x, y, 2) > 100 ? 1 : 0;
    return n;
}

class PreviewCamera : public ::testing::Test {
protected:
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) GTEST_SKIP() << "no display (DISPLAY is unset); CI runs these under Xvfb";
    }

    // The window before and after the view draws frames 24 to 28 of
    // `scene`. The first drawing hands the camera over and asks for the one
    // render, of frame 24; the next ones move the document's time on while
    // it renders.
    void preview_around_a_drawing(const std::string& scene, Image8& before, Image8& after) {
        const std::string dir = fs::path(scene).parent_path().string(), stem = fs::path(scene).stem().string();
        const std::string first = dir + "/" + stem + "_before.png", second = dir + "/" + stem + "_after.png";
        const HostRun r = nbxhost("--plugin " + std::string(NBX_PLUGIN_R15) + " open '" + scene +
                                  "' time 24 command preview dialog-png 1025020 '" + first + "' 248 368 draw 24..28 '" +
                                  dir + "/" + stem + "_view%04d.png' wait-core 1025021 1 dialog-png 1025020 '" +
                                  second + "' 248 368");
        ASSERT_EQ(r.exit_code, 0) << r.text();
        before = read_png8(first);
        after = read_png8(second);
    }
};

TEST_F(PreviewCamera, ThePreviewRendersOnceTheViewDrawsAndThroughTheViewsCamera) {
    const std::string scene = reduced_plume("preview", 24);
    const HostRun sim = nbxhost("--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " open '" + scene +
                                "' command simulate wait");
    ASSERT_EQ(sim.exit_code, 0) << sim.text();

    // Through the scene's camera.
    Image8 before, through_scene;
    preview_around_a_drawing(scene, before, through_scene);
    EXPECT_EQ(plume_pixels(before), 0);
    if (std::getenv("NBX_UPDATE_REFERENCES")) {
        const std::string png = fs::path(scene).parent_path().string() + "/plume_after.png";
        fs::copy_file(png, kPreviewReference, fs::copy_options::overwrite_existing);
        std::printf("[reference] %s written: look at it before committing it\n", kPreviewReference.c_str());
    }
    const Image8 want = read_png8(kPreviewReference);
    ASSERT_FALSE(want.empty()) << kPreviewReference << " is missing: scripts/update_reference_images makes it";
    const ImageComparison c = compare_images(through_scene, want);
    EXPECT_TRUE(c.within_tolerance()) << c.describe();
    if (!c.within_tolerance()) {
        // The picture and the difference stay in the test output folder.
        const fs::path out(NBX_TEST_OUTPUT_DIR);
        fs::create_directories(out);
        fs::copy_file(fs::path(scene).parent_path() / "plume_after.png", out / "preview_window.png",
                      fs::copy_options::overwrite_existing);
        write_difference_png(through_scene, want, (out / "preview_window_diff.png").string());
    }

    // The same scene and cache without a camera: the view's own camera,
    // further back, shows the plume smaller.
    const std::string bare = scene_copy_beside(scene, "bare.json", {{R"(, "active_camera": "/Camera")", ""}});
    ASSERT_FALSE(HasFailure());
    Image8 through_view;
    preview_around_a_drawing(bare, before, through_view);
    EXPECT_EQ(plume_pixels(before), 0);
    const int near = plume_pixels(through_scene), far = plume_pixels(through_view);
    EXPECT_GT(far, 50);
    EXPECT_LT(far * 3, near);
}

// The command views.md gives, as printed: the window opens at its own size, the
// view's drawing asks for the render, and the picture is taken at another
// size, which asks for a render at that size: the window shows the plume
// whatever that render has done by then.
TEST_F(PreviewCamera, TheDocumentedCommandShowsThePlume) {
    const std::string scene = reduced_plume("preview", 24);
    const HostRun sim = nbxhost("--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " open '" + scene +
                                "' command simulate wait");
    ASSERT_EQ(sim.exit_code, 0) << sim.text();
    const std::string dir = fs::path(scene).parent_path().string();
    const HostRun r = nbxhost("--plugin " + std::string(NBX_PLUGIN_R15) + " open '" + scene +
                              "' command preview draw 24 '" + dir + "/view.png' wait-core 1025021 1 dialog-png 1025020 '" +
                              dir + "/preview.png' 248 368");
    ASSERT_EQ(r.exit_code, 0) << r.text();
    EXPECT_GT(plume_pixels(read_png8(dir + "/preview.png")), 1000);
}

}  // namespace
}  // namespace nbx::test
