// What a user sees of the dialogs, as pictures the headless host draws:
// the simulation window during a run of the example scene (its coarser
// copy) and the cache list of the container, each held against its
// reference image in tests/data/host. The preview window renders only once
// the editor view has drawn, so its picture is a display test
// (tests/platform/host/display/preview_camera_test.cpp).
//
// scripts/update_reference_images draws the references again (it runs this
// test with NBX_UPDATE_REFERENCES=1); look at them before committing them.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/platform/host/nbxhost/host_fixture.h"
#include "tests/support/reference_image.h"
#include "tests/support/test_hooks.h"

namespace nbx::test {
namespace {

namespace fs = boost::filesystem;

std::string reference(const std::string& name) {
    return std::string(NBX_SOURCE_DIR) + "/tests/data/host/" + name + ".png";
}

// The picture against its reference; on a failure the picture and the
// difference image stay in the test output folder.
ImageComparison check(const std::string& picture, const std::string& name) {
    const std::string ref = reference(name);
    if (std::getenv("NBX_UPDATE_REFERENCES")) {
        fs::copy_file(picture, ref, fs::copy_options::overwrite_existing);
        std::printf("[reference] %s written: look at it before committing it\n", ref.c_str());
    }
    const Image8 got = read_png8(picture), want = read_png8(ref);
    EXPECT_FALSE(want.empty()) << ref << " is missing: scripts/update_reference_images makes it";
    const ImageComparison c = compare_images(got, want);
    if (!c.within_tolerance() && !want.empty()) {
        const fs::path dir(NBX_TEST_OUTPUT_DIR);
        fs::create_directories(dir);
        fs::copy_file(picture, dir / (name + ".png"), fs::copy_options::overwrite_existing);
        write_difference_png(got, want, (dir / (name + "_diff.png")).string());
    }
    return c;
}

TEST(DialogPictures, TheSimulationWindowAndTheCacheListLookAsTheReferences) {
    NBX_SKIP_WITHOUT_TEST_HOOKS();
    const std::string scene = reduced_plume("pictures", 24);
    const fs::path dir = fs::path(scene).parent_path();
    const std::string cache = (dir / "caches" / "Cache 001").string();
    const std::string sim = (dir / "simulation.png").string(), list = (dir / "cache_list.png").string();
    // The window drawn while the run is held in its frame after frame 5.
    const std::string hold = make_temp_dir("hold");
    HeldHostRun held("--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " open '" + scene +
                         "' command simulate wait-files '" + hold + "' held 1 wait-files '" + cache +
                         "' '*nbx_sim_cache_*.bcf' 6 dialog-png 1023906 '" + sim + "' wait gui /Plume 1161 gui-png '" +
                         list + "' 360 190",
                     "simulated-frame@6", "", hold);
    EXPECT_TRUE(held.reached()) << held.lines().text();
    EXPECT_TRUE(held.wait_for([](const HostRun& h) { return printed(h, "[step] wait"); })) << held.lines().text();
    const HostRun r = held.release();
    ASSERT_EQ(r.exit_code, 0) << r.text();

    // During a run the window's times, frame and progress move on: the
    // picture may differ from the reference there (a few hundred pixels of
    // text and bar), but not in its layout.
    const ImageComparison s = check(sim, "simulation_dialog");
    EXPECT_TRUE(s.same_size) << s.describe();
    EXPECT_LE(double(s.pixels_off), 0.04 * double(s.pixels)) << s.describe();

    // The cache list shows the folder and the size of its frames.
    const ImageComparison l = check(list, "cache_list");
    EXPECT_TRUE(l.within_tolerance()) << l.describe();
}

}  // namespace
}  // namespace nbx::test
