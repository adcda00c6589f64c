// The editor view of the headless host under a display: the example scene
// drawn by the draw step against its reference image, and an interactive
// run that advances as the view redraws and stops on the Stop command.
//
// scripts/update_reference_images draws the reference again (it runs this
// test with NBX_UPDATE_REFERENCES=1); look at the image before committing it.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/host/nbxhost/host_fixture.h"
#include "tests/support/reference_image.h"

namespace nbx::test {
namespace {

namespace fs = boost::filesystem;

// The reference: frame 24 of the example as the tests simulate it (on the
// coarser grid of reduced_plume), drawn at the render settings' 160 x 240.
const std::string kViewReference = std::string(NBX_SOURCE_DIR) + "/tests/data/host/plume_view_0024.png";

class EditorView : public ::testing::Test {
protected:
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) GTEST_SKIP() << "no display (DISPLAY is unset); CI runs these under Xvfb";
    }
};

TEST_F(EditorView, TheExampleDrawnShowsThePlumeInsideItsBoxAsTheReferenceDoes) {
    const std::string scene = reduced_plume("view", 24);
    const std::string out = fs::path(scene).parent_path().string() + "/view_%04d.png";
    const HostRun r = nbxhost("--plugin " + std::string(NBX_PLUGIN_R15) + " open '" + scene +
                              "' command simulate wait draw 24 '" + out + "'");
    ASSERT_EQ(r.exit_code, 0) << r.text();
    const std::string png = fs::path(scene).parent_path().string() + "/view_0024.png";
    EXPECT_TRUE(r.has("[draw] frame 24 -> " + png)) << r.text();
    const Image8 got = read_png8(png);
    ASSERT_EQ(got.width, 160);
    ASSERT_EQ(got.height, 240);
    if (std::getenv("NBX_UPDATE_REFERENCES")) {
        fs::copy_file(png, kViewReference, fs::copy_options::overwrite_existing);
        std::printf("[reference] %s written: look at it before committing it\n", kViewReference.c_str());
    }
    const Image8 want = read_png8(kViewReference);
    ASSERT_FALSE(want.empty()) << kViewReference << " is missing: scripts/update_reference_images makes it";
    // The software rasteriser repeats itself, but other builds of it may
    // round an edge differently: the renderer's tolerance.
    const ImageComparison c = compare_images(got, want);
    EXPECT_TRUE(c.within_tolerance()) << c.describe();

    // The plume (coloured pixels, neither grey nor the white and green
    // outlines) lies between the box's side edges (white columns).
    int box_left = got.width, box_right = -1, plume_left = got.width, plume_right = -1, plume = 0;
    for (int y = 0; y < got.height; ++y)
        for (int x = 0; x < got.width; ++x) {
            const int r8 = got.at(x, y, 0), g8 = got.at(x, y, 1), b8 = got.at(x, y, 2);
            if (r8 > 200 && g8 > 200 && b8 > 200) {
                box_left = std::min(box_left, x);
                box_right = std::max(box_right, x);
            } else if (std::abs(r8 - g8) > 24 || std::abs(g8 - b8) > 24) {
                if (g8 > 200 && r8 < 40 && b8 < 40) continue;  // the frame's green outline
                plume_left = std::min(plume_left, x);
                plume_right = std::max(plume_right, x);
                ++plume;
            }
        }
    EXPECT_GT(plume, 100);
    EXPECT_LT(box_left, plume_left);
    EXPECT_GT(box_right, plume_right);

    // Contexts of OpenGL 2.1 and 3.2 (GLSL 1.20 and 1.40) draw the same.
    for (const char* version : {"2.1", "3.2"}) {
        const std::string other = fs::path(scene).parent_path().string() + "/gl" + version + ".png";
        const HostRun o = run_host(NBX_HOST_EXE,
                                   "--plugin " + std::string(NBX_PLUGIN_R15) + " open '" + scene + "' draw 24 '" + other +
                                       "'",
                                   std::string("env MESA_GL_VERSION_OVERRIDE=") + version);
        ASSERT_EQ(o.exit_code, 0) << o.text();
        const ImageComparison v = compare_images(read_png8(other), got);
        EXPECT_TRUE(v.within_tolerance()) << version << ": " << v.describe();
    }
}

// At a frame rate whose interval is shorter than a redraw (1000 frames per
// second), the view redraws at every turn of the host's loop: the wait
// after the stop still ends once the run has ended.
TEST_F(EditorView, AnInteractiveRunAdvancesAsTheViewRedrawsAndStopsOnStop) {
    for (const char* fps : {"25", "1000"}) {
        SCOPED_TRACE(std::string(fps) + " frames per second");
        const std::string scene = reduced_plume("interactive", 48,
                                                {{R"("fps": 24)", std::string(R"("fps": )") + fps},
                                                 {R"("5020": 24.0)", std::string(R"("5020": )") + fps + ".0"}});
        const HostRun r = nbxhost("--plugin " + std::string(NBX_PLUGIN_R15) + " open '" + scene +
                                  "' command interactive wait-frames 3 60 command stop wait 60");
        ASSERT_EQ(r.exit_code, 0) << r.text();
        EXPECT_TRUE(r.has("[view] editor view 160x240")) << r.text();
        const int started = r.find("[thread] \"Nimbrel Simulation\" started");
        ASSERT_GE(started, 0) << r.text();
        // Frames went by while the host only waited and drew: the host's line
        // for each, by its number from the scene's first frame, 0 (an
        // interactive run has no end, so no time left), and the run's summary.
        int frames = 0;
        for (const std::string& line : r.of("frame")) {
            EXPECT_EQ(line.find(" left "), std::string::npos) << line;
            EXPECT_EQ(std::atoi(line.c_str()), frames) << r.text();
            ++frames;
        }
        EXPECT_GE(frames, 3) << r.text();
        EXPECT_TRUE(r.has("[summary] interactive: ")) << r.text();
        EXPECT_GT(r.find("[thread] \"Nimbrel Simulation\" ended", started), r.find("[step] command stop")) << r.text();
        EXPECT_FALSE(r.has("[question]")) << r.text();
        // Interactive runs cache nothing, and the summary lists no frames.
        EXPECT_TRUE(cache_frame_files(fs::path(scene).parent_path() / "caches" / "Cache 001").empty());
        EXPECT_FALSE(r.has("[summary] frames:")) << r.text();
    }
}

// An interactive run has no end: past the last frame of the scene's range it
// goes on, and the window's count and the host's lines and summary with it.
TEST_F(EditorView, AnInteractiveRunCountsItsFramesPastTheRangesEnd) {
    const std::string scene = reduced_plume("interactive_past", 2);
    const HostRun r = nbxhost("--plugin " + std::string(NBX_PLUGIN_R15) + " open '" + scene +
                              "' command interactive wait-frames 6 60 command stop wait 60");
    ASSERT_EQ(r.exit_code, 0) << r.text();
    const std::vector<std::string> frames = r.of("frame");
    ASSERT_GE(frames.size(), 6u) << r.text();
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(std::atoi(frames[i].c_str()), int(i)) << frames[i];
    const std::string counted = std::to_string(frames.size());
    EXPECT_TRUE(r.has("[summary] interactive: " + counted + " frames (0 to " + std::to_string(frames.size() - 1) +
                      ") in "))
        << r.text();
}

// Ctrl-C stops an interactive run after its frame and says what it keeps:
// nothing, as an interactive run stores no frames and no restart state,
// so there is nothing for Continue to go on from, and nothing lost.
TEST_F(EditorView, AStopSignalInAnInteractiveRunSaysItKeepsNothing) {
    const std::string scene = reduced_plume("interactive_signal", 48);
    const std::string out = fs::path(scene).parent_path().string() + "/host.out";
    const std::string cmd = "exec '" + std::string(NBX_HOST_EXE) + "' --timeout 60 --plugin " + NBX_PLUGIN_R15 +
                            " open '" + scene + "' command interactive wait-frames 100000 60 > '" + out + "' 2>&1";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (read_file(out).find("[frame] 2 ") == std::string::npos && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::kill(pid, SIGINT);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::string text = read_file(out);
    // Nothing was stored, so nothing is lost and nothing is left to go on
    // from: the work is done.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    EXPECT_NE(text.find("[result] stopped by SIGINT: an interactive run stores nothing, so nothing is left to do"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("[signal] SIGINT: stopping the interactive run after its frame; an interactive run stores no "
                        "frames and no restart state, it only shows what it simulates"),
              std::string::npos)
        << text;
    // No line promises a continue (the paths the lines name may hold the word).
    EXPECT_EQ(text.find("command continue"), std::string::npos) << text;
    EXPECT_EQ(text.find("restart state are kept"), std::string::npos) << text;
    EXPECT_TRUE(cache_frame_files(fs::path(scene).parent_path() / "caches" / "Cache 001").empty());
}

}  // namespace
}  // namespace nbx::test
