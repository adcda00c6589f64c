// The 2023 build's viewport while a user works with it, through the
// headless host without a display: an interactive run advances as the
// viewport draws it, shows its live frame there and ends on Stop; and with
// the automatic range on, the channel range follows the frame drawn.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "tests/Core/framework/api_test_util.h"
#include "tests/platform/host/nbxhost/host_fixture.h"
#include "tests/support/reference_image.h"

namespace nbx::test {
namespace {

namespace fs = boost::filesystem;

HostRun run_2023(const std::string& scene, const std::string& steps) {
    return run_host(NBX_HOST_EXE, "--ui none --plugin " + std::string(NBX_PLUGIN_2023) + " open '" + scene + "' " + steps,
                    "env -u DISPLAY");
}

TEST(Viewport2023Run, AnInteractiveRunAdvancesAsTheViewportDrawsShowsItsLiveFrameAndStopsOnStop) {
    const std::string scene =
        reduced_plume("interactive", 48, {{R"("fps": 24)", R"("fps": 25)"}, {R"("5020": 24.0)", R"("5020": 25.0)"}});
    const std::string live = fs::path(scene).parent_path().string() + "/live.png";
    const HostRun r =
        run_2023(scene, "command interactive wait-frames 3 60 draw 0 '" + live + "' 160 240 command stop wait 60");
    ASSERT_EQ(r.exit_code, 0) << r.text();
    EXPECT_TRUE(r.has("[view] viewport (Direct3D 12) 160x240")) << r.text();
    const int started = r.find("[thread] \"Nimbrel Simulation\" started");
    ASSERT_GE(started, 0) << r.text();
    // Frames went by while the host only waited and drew: the host's line
    // for each, by its number from the scene's first frame, 0.
    int frames = 0;
    for (const std::string& line : r.of("frame")) {
        EXPECT_EQ(std::atoi(line.c_str()), frames) << r.text();
        ++frames;
    }
    EXPECT_GE(frames, 3) << r.text();
    EXPECT_TRUE(r.has("[summary] interactive: ")) << r.text();
    EXPECT_GT(r.find("[thread] \"Nimbrel Simulation\" ended", started), r.find("[step] command stop")) << r.text();
    // Interactive runs cache nothing: the plume drawn is the run's live frame.
    EXPECT_TRUE(cache_frame_files(fs::path(scene).parent_path() / "caches" / "Cache 001").empty());
    const Image8 got = read_png8(live);
    ASSERT_EQ(got.width, 160);
    int plume = 0;
    for (int y = 0; y < got.height; ++y)
        for (int x = 0; x < got.width; ++x) {
            const int r8 = got.at(x, y, 0), g8 = got.at(x, y, 1), b8 = got.at(x, y, 2);
            const bool box = (r8 > 240 && g8 > 240 && b8 > 240) || (r8 < 10 && g8 > 240 && b8 < 10);
            const bool background = std::abs(r8 - 61) <= 12 && std::abs(g8 - 61) <= 12 && std::abs(b8 - 61) <= 12;
            plume += !box && !background;
        }
    EXPECT_GT(plume, 300);
}

// Waits after an interactive run ended by Stop end with it: a wait for
// more frames than the run made says how far it got, and the steps after
// it go on, however the viewport goes on redrawing.
TEST(Viewport2023Run, AWaitAfterAnInteractiveRunEndsWithTheRun) {
    const std::string scene = reduced_plume("interactive_wait", 48);
    const HostRun r = run_2023(scene, "command interactive wait-frames 2 60 command stop wait-frames 1000 echo after");
    ASSERT_EQ(r.exit_code, 0) << r.text();
    EXPECT_TRUE(boost::regex_search(r.text(), boost::regex(R"(\[wait\] wait-frames: \d+ of 1000 frames: the run has )"
                                                           R"(ended, and no more can come; the steps after it go on)")))
        << r.text();
    EXPECT_TRUE(r.has("[echo] after")) << r.text();
}

// The value printed by `describe` for one parameter ("1141 float ... = 2.3
// shown disabled" gives "2.3"); empty when absent.
std::string described(const HostRun& r, const std::string& id, int from = 0) {
    for (int i = from; i < static_cast<int>(r.lines.size()); ++i) {
        const std::string& l = r.lines[size_t(i)];
        if (l.rfind("[describe] " + id + " ", 0) != 0) continue;
        const size_t at = l.find(" = ");
        return l.substr(at + 3, l.find(' ', at + 3) - at - 3);
    }
    return "";
}

// The example's smoke source emits temperature 2.5 here, so the shown
// channel's range is not the parameters' 0 to 1. Drawn with the automatic
// range on, the range becomes what the "range from frame" button gives.
TEST(Viewport2023Run, TheAutomaticRangeFollowsTheFrameTheViewportDraws) {
    const std::string scene = reduced_plume("autorange", 4, {{R"("1002": 1.0)", R"("1002": 2.5)"}});
    const HostRun sim = run_2023(scene, "command simulate wait");
    ASSERT_EQ(sim.exit_code, 0) << sim.text();
    const std::string png = fs::path(scene).parent_path().string() + "/auto.png";
    const HostRun drawn = run_2023(scene, "set /Plume 1237 true describe /Plume draw 4 '" + png +
                                              "' 80 120 echo drawn describe /Plume");
    ASSERT_EQ(drawn.exit_code, 0) << drawn.text();
    EXPECT_EQ(described(drawn, "1140"), "0");
    EXPECT_EQ(described(drawn, "1141"), "1");
    const HostRun button = run_2023(scene, "time 4 press /Plume 1139 describe /Plume");
    ASSERT_EQ(button.exit_code, 0) << button.text();
    const std::string lo = described(button, "1140"), hi = described(button, "1141");
    EXPECT_GT(std::atof(hi.c_str()), 1.5) << button.text();
    const int after = drawn.find("[step] echo drawn");
    ASSERT_GE(after, 0) << drawn.text();
    EXPECT_EQ(described(drawn, "1140", after), lo) << drawn.text();
    EXPECT_EQ(described(drawn, "1141", after), hi) << drawn.text();
}

// A frame whose shown channel holds no finite value (all NaN) has no range:
// drawn with the automatic range on, the range stays as it was.
TEST(Viewport2023Run, TheAutomaticRangeKeepsTheRangeOfAFrameWithoutFiniteValues) {
    const std::string scene = plume_copy("nanauto");
    const fs::path cache = fs::path(scene).parent_path() / "caches" / "Cache 001";
    fs::create_directories(cache);
    write_frame(cache.string(), 0,
                {{"temperature", field_of({4, 4, 4}, [](int, int, int) { return std::nanf(""); })}});
    const std::string png = fs::path(scene).parent_path().string() + "/nan.png";
    const HostRun r = run_2023(scene, "set /Plume 1237 true draw 0 '" + png + "' 80 120 describe /Plume");
    ASSERT_EQ(r.exit_code, 0) << r.text();
    EXPECT_EQ(described(r, "1140"), "0") << r.text();
    EXPECT_EQ(described(r, "1141"), "1") << r.text();
}

}  // namespace
}  // namespace nbx::test
