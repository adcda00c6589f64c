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
// The same frame drawn by the R15 build's OpenGL editor view.
const std::string kOpenGLView = std::string(NBX_SOURCE_DIR) + "/tests/data/host/plume_view_0024.png";

bool is_box_line(const Image8& im, int x, int y) {
    const int r = im.at(x, y, 0), g = im.at(x, y, 1), b = im.at(x, y, 2);
    return (r > 240 && g > 240 && b > 240) || (r < 10 && g > 240 && b < 10);
}

// The two APIs rasterise one-pixel lines on either side of a pixel edge:
// a pixel matches when a pixel of the other image within one pixel of it
// is within 8/255 in every channel. Returns the share of matching pixels;
// `volume_share` the share of pixels off the box lines in both images that
// match at the same place.
double neighbourhood_match(const Image8& a, const Image8& b, double* volume_share) {
    int64_t matched = 0, volume = 0, volume_matched = 0;
    auto close = [&](int x, int y, int bx, int by) {
        for (int c = 0; c < 3; ++c)
            if (std::abs(a.at(x, y, c) - b.at(bx, by, c)) > 8) return false;
        return true;
    };
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) {
            bool any = false;
            for (int dy = -1; dy <= 1 && !any; ++dy)
                for (int dx = -1; dx <= 1 && !any; ++dx) {
                    const int bx = x + dx, by = y + dy;
                    if (bx >= 0 && by >= 0 && bx < b.width && by < b.height) any = close(x, y, bx, by);
                }
            matched += any;
            if (!is_box_line(a, x, y) && !is_box_line(b, x, y)) {
                ++volume;
                volume_matched += close(x, y, x, y);
            }
        }
    *volume_share = volume ? double(volume_matched) / volume : 0.0;
    return double(matched) / (double(a.width) * a.height);
}

HostRun draw(const std::string& scene, const std::string& out, const std::string& size = " 160 240") {
    return run_host(NBX_HOST_EXE,
                    "--ui none --plugin " + std::string(NBX_PLUGIN_2023) + " open '" + scene + "' draw 24 '" + out +
                        "'" + size,
                    "env -u DISPLAY");
}

// Without a size, render settings whose image size no viewport takes are
// named, and nothing is drawn.
TEST(Draw2023, AnImageSizeOfTheRenderSettingsThatCannotBeDrawnIsNamed) {
    const std::string scene = plume_copy("view", R"("5008": 160.0)", R"("5008": 0.0)");
    const std::string out = fs::path(scene).parent_path().string() + "/x.png";
    const HostRun r = draw(scene, out, "");
    EXPECT_EQ(r.exit_code, 1) << r.text();
    EXPECT_TRUE(r.has("the render settings' image size 0x240 cannot be drawn: give W H")) << r.text();
    EXPECT_FALSE(fs::exists(out));
}

TEST(Draw2023, ExampleFrameInItsBoxMatchesTheReference) {
    const std::string scene = reduced_plume("view", 24);
    const HostRun sim = run_host(NBX_HOST_EXE, "--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " open '" +
                                                   scene + "' command simulate wait");
    ASSERT_EQ(sim.exit_code, 0) << sim.text();
    const std::string dir = fs::path(scene).parent_path().string();
    const std::string a = dir + "/a.png", b = dir + "/b.png", unsized_png = dir + "/c.png";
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
    // Without a size the view takes the render's, the example's render
    // settings' 160 x 240, and frames what the render frames.
    const HostRun rc = draw(scene, unsized_png, "");
    ASSERT_EQ(rc.exit_code, 0) << rc.text();
    const Image8 unsized = read_png8(unsized_png);
    EXPECT_EQ(unsized.width, 160);
    EXPECT_EQ(unsized.height, 240);
    EXPECT_TRUE(compare_images(unsized, got).identical());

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

    // Against the OpenGL draw of the same frame (same slicing, same transfer
    // tables): at least 99 % of the pixels off the box lines (volume and
    // background) within 8/255 at the same place (measured: 99.94 %), and at
    // least 97 % of all pixels within 8/255 of the OpenGL picture's pixel or
    // one of its neighbours (measured: 99.8 %): the two APIs rasterise the
    // one-pixel box edges differently, diagonal ones up to two pixels apart.
    const Image8 gl = read_png8(kOpenGLView);
    ASSERT_FALSE(gl.empty()) << kOpenGLView << " is missing";
    ASSERT_EQ(gl.width, got.width);
    ASSERT_EQ(gl.height, got.height);
    double volume_share = 0.0;
    const double share = neighbourhood_match(got, gl, &volume_share);
    EXPECT_GE(share, 0.97);
    EXPECT_GE(volume_share, 0.99);
    std::printf("[compare] Direct3D against OpenGL: %.4f of pixels within one pixel, %.4f of the volume in place\n",
                share, volume_share);
}

}  // namespace
}  // namespace nbx::test
