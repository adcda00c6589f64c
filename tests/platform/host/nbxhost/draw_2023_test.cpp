// The 2023 build's viewport end to end: the example simulated (on the
// coarser grid the tests use) up to frame 24, then drawn by `draw` through
// Direct3D 12 (vkd3d on the CPU's Vulkan driver, no display) into a PNG
// held against tests/data/host/plume_view_2023_0024.png.
//
// scripts/update_reference_images draws the reference again (it runs this
// test with NBX_UPDATE_REFERENCES=1); look at the image before committing.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/platform/host/nbxhost/host_fixture.h"
#include "tests/support/reference_image.h"

namespace nbx::test {
namespace {

namespace fs = boost::filesystem;

const std::string kViewReference = std::string(NBX_SOURCE_DIR) + "/tests/data/host/plume_view_2023_0024.png";

HostRun draw(const std::string& scene, const std::string& out) {
    return run_host(NBX_HOST_EXE,
                    "--ui none --plugin " + std::string(NBX_PLUGIN_2023) + " open '" + scene + "' draw 24 '" + out +
                        "' 160 240",
                    "env -u DISPLAY");
}

TEST(Draw2023, ExampleFrameInItsBoxMatchesTheReference) {
    const std::string scene = reduced_plume("view", 24);
    const HostRun sim = run_host(NBX_HOST_EXE, "--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " open '" +
                                                   scene + "' command simulate wait");
    ASSERT_EQ(sim.exit_code, 0) << sim.text();
    const std::string dir = fs::path(scene).parent_path().string();
    const std::string a = dir + "/a.png", b = dir + "/b.png";
    const HostRun ra = draw(scene, a);
    ASSERT_EQ(ra.exit_code, 0) << ra.text();
    EXPECT_TRUE(ra.has("[draw] frame 24 -> " + a)) << ra.text();
    const HostRun rb = draw(scene, b);
    ASSERT_EQ(rb.exit_code, 0) << rb.text();
    // Drawing repeats exactly.
    const Image8 got = read_png8(a);
    ASSERT_EQ(got.width, 160);
    ASSERT_EQ(got.height, 240);
    EXPECT_TRUE(compare_images(read_png8(b), got).identical());

    // The domain box in white and the data box in green, the plume (the
    // channel gradient's colours) inside the green box.
    int white = 0, green = 0, plume = 0;
    int green_min_y = got.height, green_max_y = -1, plume_min_y = got.height, plume_max_y = -1;
    for (int y = 0; y < got.height; ++y)
        for (int x = 0; x < got.width; ++x) {
            const int r = got.at(x, y, 0), g = got.at(x, y, 1), bl = got.at(x, y, 2);
            if (r > 240 && g > 240 && bl > 240) {
                ++white;
            } else if (r < 10 && g > 240 && bl < 10) {
                ++green;
                green_min_y = std::min(green_min_y, y);
                green_max_y = std::max(green_max_y, y);
            } else if (std::abs(r - 61) > 12 || std::abs(g - 61) > 12 || std::abs(bl - 61) > 12) {
                ++plume;
                plume_min_y = std::min(plume_min_y, y);
                plume_max_y = std::max(plume_max_y, y);
            }
        }
    EXPECT_GT(white, 200);
    EXPECT_GT(green, 100);
    EXPECT_GT(plume, 300);
    EXPECT_GE(plume_min_y, green_min_y);
    EXPECT_LE(plume_max_y, green_max_y);

    if (std::getenv("NBX_UPDATE_REFERENCES")) {
        fs::create_directories(fs::path(kViewReference).parent_path());
        fs::copy_file(a, kViewReference, fs::copy_options::overwrite_existing);
        std::printf("[reference] %s written: look at it before committing it\n", kViewReference.c_str());
    }
    const Image8 want = read_png8(kViewReference);
    ASSERT_FALSE(want.empty()) << kViewReference << " is missing: scripts/update_reference_images makes it";
    const ImageComparison c = compare_images(got, want);
    EXPECT_TRUE(c.within_tolerance()) << c.describe();
}

}  // namespace
}  // namespace nbx::test
