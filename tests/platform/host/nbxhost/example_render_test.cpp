// The example scene end to end through the headless host: simulated by the
// Simulate command up to an early frame, rendered small through the render
// effect, and held against the reference image in tests/data/host.
//
// scripts/update_reference_images renders the reference again (it runs this
// test with NBX_UPDATE_REFERENCES=1); look at the image before committing it.

#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/platform/host/nbxhost/host_fixture.h"
#include "tests/support/reference_image.h"

namespace nbx::test {
namespace {

namespace fs = boost::filesystem;

// The reference: frame 24 of the example as the tests simulate it (on the
// coarser grid of reduced_plume), 160 x 240 as the example's render settings
// say, two render threads.
constexpr int kFrame = 24;
constexpr const char* kSize = "160 240";
constexpr int kRenderThreads = 2;
const std::string kReference = std::string(NBX_SOURCE_DIR) + "/tests/data/host/plume_0024.png";

// Where a failed comparison leaves the render and its difference image (the
// test's own folder goes when the test ends).
std::string keep_for_inspection(const std::string& render, const Image8& got, const Image8& want,
                                const std::string& name) {
    const fs::path dir = fs::path(NBX_TEST_OUTPUT_DIR);
    fs::create_directories(dir);
    fs::copy_file(render, dir / (name + ".png"), fs::copy_options::overwrite_existing);
    write_difference_png(got, want, (dir / (name + "_diff.png")).string());
    return "render and difference image: " + (dir / (name + "*.png")).string();
}

// What a run may inherit from the machine: its OpenMP team, and which of
// the C library's mathematical functions the processor selects (with the
// FMA and AVX forms switched off, as on a processor without them, when
// `plain_libm`).
std::string machine(int omp_threads, bool plain_libm) {
    return "env OMP_NUM_THREADS=" + std::to_string(omp_threads) +
           (plain_libm ? " GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX512F,-AVX2,-FMA,-AVX" : "");
}

// A copy of the example that ends at the reference frame, simulated through
// the Simulate command.
std::string simulated_plume(const std::string& stem, const std::string& env) {
    const std::string scene = reduced_plume(stem, kFrame);
    const HostRun sim = run_host(NBX_HOST_EXE,
                                 "--verbose --ui none --plugin " + std::string(NBX_PLUGIN_R15) + " open '" + scene +
                                     "' command simulate wait",
                                 env);
    EXPECT_EQ(sim.exit_code, 0) << sim.text();
    EXPECT_TRUE(sim.has("[dialog 1023906] 100104 \"Frame " + std::to_string(kFrame + 1) + "/" +
                        std::to_string(kFrame + 1)))
        << sim.text();
    return scene;
}

// Until the last change of every frame file in the scene's cache folder
// lies more than two seconds before the clock, as it does for a render a
// day after the simulation: the clock is waited for, nothing is raced.
void wait_until_frames_settled(const std::string& scene) {
    for (;;) {
        timespec now{};
        ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &now), 0);
        bool settled = true;
        for (std::filesystem::directory_iterator it(plume_cache(scene)), end; it != end; ++it) {
            struct stat st;
            ASSERT_EQ(::stat(it->path().c_str(), &st), 0);
            settled = settled && now.tv_sec - st.st_ctim.tv_sec > 2;
        }
        if (settled) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

HostRun render(const std::string& scene, const std::string& out, int threads, const std::string& env) {
    return run_host(NBX_HOST_EXE,
                    "--ui none --render-threads " + std::to_string(threads) + " --plugin " + NBX_PLUGIN_R15 +
                        " open '" + scene + "' render " + std::to_string(kFrame) + " '" + out + "' " + kSize,
                    env);
}

// Brightness of the smoke on either side of the plume's middle: the mean of
// R + G + B over the pixels the smoke makes clearly brighter than the
// background (the top left corner), left and right of the mean column of
// that excess brightness.
struct Sides {
    double left = 0.0, right = 0.0;
    int left_pixels = 0, right_pixels = 0;
};
Sides plume_sides(const Image8& im) {
    auto brightness = [&](int x, int y) { return double(im.at(x, y, 0) + im.at(x, y, 1) + im.at(x, y, 2)); };
    const double background = brightness(0, 0);
    double weight = 0.0, moment = 0.0;
    for (int y = 0; y < im.height; ++y)
        for (int x = 0; x < im.width; ++x) {
            const double excess = std::max(0.0, brightness(x, y) - background);
            weight += excess;
            moment += excess * (x + 0.5);
        }
    Sides s;
    if (weight <= 0.0) return s;
    const double middle = moment / weight;
    for (int y = 0; y < im.height; ++y)
        for (int x = 0; x < im.width; ++x) {
            const double v = brightness(x, y);
            if (v < background + 60) continue;
            if (x + 0.5 < middle) {
                s.left += v;
                ++s.left_pixels;
            } else {
                s.right += v;
                ++s.right_pixels;
            }
        }
    if (s.left_pixels) s.left /= s.left_pixels;
    if (s.right_pixels) s.right /= s.right_pixels;
    return s;
}

TEST(ExampleRender, RepeatsExactlyMatchesTheReferenceAndIsLitFromTheLightsSide) {
    // Two machines, as far as one can stand in for another: simulated and
    // rendered by different OpenMP teams and C library paths, with the same
    // render threads. The same file, byte for byte.
    const std::string first = simulated_plume("first", machine(1, false));
    const std::string second = simulated_plume("second", machine(3, true));
    ASSERT_FALSE(HasFailure());
    // Rendered where their frame files have settled: the render notes the
    // files' identities beside each picture (for a render with --resume),
    // never in it.
    wait_until_frames_settled(second);
    const std::string dir = fs::path(first).parent_path().string();
    const std::string a = dir + "/a.png", b = dir + "/b.png", c = dir + "/c.png";
    const HostRun ra = render(first, a, kRenderThreads, machine(1, false));
    ASSERT_EQ(ra.exit_code, 0) << ra.text();
    const HostRun rb = render(second, b, kRenderThreads, machine(3, true));
    ASSERT_EQ(rb.exit_code, 0) << rb.text();
    const std::string bytes = read_file(a);
    ASSERT_FALSE(bytes.empty());
    EXPECT_TRUE(bytes == read_file(b)) << "two renders with " << kRenderThreads << " threads differ";
    char note[4096] = {};
    if (::getxattr(a.c_str(), "user.nbxhost.note", note, sizeof note - 1) > 0) {
        EXPECT_NE(std::string(note).find('@'), std::string::npos) << "the frame file is not named by its identity: "
                                                                  << note;
    }

    const Image8 got = read_png8(a);
    ASSERT_EQ(got.width, 160);
    ASSERT_EQ(got.height, 240);
    if (std::getenv("NBX_UPDATE_REFERENCES")) {
        fs::create_directories(fs::path(kReference).parent_path());
        fs::copy_file(a, kReference, fs::copy_options::overwrite_existing);
        std::printf("[reference] %s written: look at it before committing it\n", kReference.c_str());
    }
    // The reference as pixels: the file's compressed bytes are zlib's
    // business, the pixels are ours.
    const Image8 want = read_png8(kReference);
    ASSERT_FALSE(want.empty()) << kReference << " is missing: scripts/update_reference_images makes it";
    const ImageComparison exact = compare_images(got, want);
    EXPECT_TRUE(exact.identical()) << exact.describe() << "; " << keep_for_inspection(a, got, want, "plume_reference_threads");

    // Another render thread count draws other random numbers along the
    // rays: within the tolerance of the reference.
    const HostRun rc = render(first, c, kRenderThreads + 1, machine(2, false));
    ASSERT_EQ(rc.exit_code, 0) << rc.text();
    const Image8 other = read_png8(c);
    const ImageComparison close = compare_images(other, want);
    EXPECT_TRUE(close.within_tolerance()) << close.describe() << "; " << keep_for_inspection(c, other, want, "plume_other_threads");

    // The light stands to the right of the camera: the plume's right half
    // is the lit one (13 % brighter by this measure); with the light
    // mirrored to the left, the left half is (29 %: the plume leans).
    const Sides s = plume_sides(got);
    EXPECT_GT(s.left_pixels, 50);
    EXPECT_GT(s.right_pixels, 50);
    EXPECT_GT(s.right, 1.08 * s.left) << "left " << s.left << " over " << s.left_pixels << " pixels, right "
                                       << s.right << " over " << s.right_pixels;
    const std::string mirrored = dir + "/mirrored.json";
    {
        std::string text = read_file(first);
        const std::string light = R"("pos": [600.0, 200.0, -50.0])";
        const size_t at = text.find(light);
        ASSERT_NE(at, std::string::npos);
        text.replace(at, light.size(), R"("pos": [-600.0, 200.0, -50.0])");
        std::ofstream(mirrored) << text;
    }
    const std::string d = dir + "/d.png";
    const HostRun rd = render(mirrored, d, kRenderThreads, machine(1, false));
    ASSERT_EQ(rd.exit_code, 0) << rd.text();
    const Sides m = plume_sides(read_png8(d));
    EXPECT_GT(m.left, 1.08 * m.right) << "left " << m.left << " over " << m.left_pixels << " pixels, right "
                                       << m.right << " over " << m.right_pixels;
}

}  // namespace
}  // namespace nbx::test
