// The 2023 build's preview window through the headless host, without a
// display: opened before the viewport has drawn it stays empty; the first
// drawing hands the viewport's camera over and the window renders through
// it: the scene's camera (the picture the R15 build's window shows, held
// against the same reference) or, in a scene without one, the viewport's
// own camera further back.

#include <string>

#include "tests/platform/host/nbxhost/host_fixture.h"
#include "tests/support/reference_image.h"

namespace nbx::test {
namespace {

namespace fs = boost::filesystem;

const std::string kPreviewReference = std::string(NBX_SOURCE_DIR) + "/tests/data/host/preview_window.png";

// Light pixels below the window's title bar: the plume.
int plume_pixels(const Image8& img) {
    int n = 0;
    for (int y = 24; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x)
            n += img.at(x, y, 0) > 100 && img.at(x, y, 1) > 100 && img.at(x, y, 2) > 100 ? 1 : 0;
    return n;
}

// The window before and after the viewport draws frames 24 to 28.
void preview_around_a_drawing(const std::string& scene, Image8& before, Image8& after) {
    const std::string dir = fs::path(scene).parent_path().string(), stem = fs::path(scene).stem().string();
    const std::string first = dir + "/" + stem + "_before.png", second = dir + "/" + stem + "_after.png";
    const HostRun r = run_host(NBX_HOST_EXE,
                               "--ui none --plugin " + std::string(NBX_PLUGIN_2023) + " open '" + scene +
                                   "' time 24 command preview dialog-png 1025020 '" + first + "' 248 368 draw 24..28 '" +
                                   dir + "/" + stem + "_view%04d.png' wait-core 1025021 1 dialog-png 1025020 '" +
                                   second + "' 248 368",
                               "env -u DISPLAY");
    ASSERT_EQ(r.exit_code, 0) << r.text();
    before = read_png8(first);
    after = read_png8(second);
}

TEST(Preview2023, ThePreviewRendersOnceTheViewportDrawsAndThroughItsCamera) {
    const std::string scene = reduced_plume("preview", 24);
    const HostRun sim = nbxhost("--ui none --plugin " + std::string(NBX_PLUGIN_2023) + " open '" + scene +
                                "' command simulate wait");
    ASSERT_EQ(sim.exit_code, 0) << sim.text();

    Image8 before, through_scene;
    preview_around_a_drawing(scene, before, through_scene);
    EXPECT_EQ(plume_pixels(before), 0);
    const Image8 want = read_png8(kPreviewReference);
    ASSERT_FALSE(want.empty()) << kPreviewReference << " is missing: scripts/update_reference_images makes it";
    const ImageComparison c = compare_images(through_scene, want);
    EXPECT_TRUE(c.within_tolerance()) << c.describe();

    // Without a scene camera: the viewport's own, further back.
    const std::string bare = scene_copy_beside(scene, "bare.json", {{R"(, "active_camera": "/Camera")", ""}});
    ASSERT_FALSE(HasFailure());
    Image8 through_view;
    preview_around_a_drawing(bare, before, through_view);
    EXPECT_EQ(plume_pixels(before), 0);
    const int near = plume_pixels(through_scene), far = plume_pixels(through_view);
    EXPECT_GT(far, 50);
    EXPECT_LT(far * 3, near);
}

// The command views.md gives, as printed, without a display: the window opens
// at its own size, the viewport's drawing asks for the render, and the
// picture is taken at another size, which asks for a render at that size:
// the window shows the plume whatever that render has done by then.
TEST(Preview2023, TheDocumentedCommandShowsThePlume) {
    const std::string scene = reduced_plume("preview", 24);
    const HostRun sim = nbxhost("--ui none --plugin " + std::string(NBX_PLUGIN_2023) + " open '" + scene +
                                "' command simulate wait");
    ASSERT_EQ(sim.exit_code, 0) << sim.text();
    const std::string dir = fs::path(scene).parent_path().string();
    const HostRun r = run_host(NBX_HOST_EXE,
                               "--ui none --plugin " + std::string(NBX_PLUGIN_2023) + " open '" + scene +
                                   "' command preview draw 24 '" + dir +
                                   "/view.png' wait-core 1025021 1 dialog-png 1025020 '" + dir + "/preview.png' 248 368",
                               "env -u DISPLAY");
    ASSERT_EQ(r.exit_code, 0) << r.text();
    EXPECT_GT(plume_pixels(read_png8(dir + "/preview.png")), 1000);
}

}  // namespace
}  // namespace nbx::test
