// The host's time limits: it sets none of its own; one the user sets
// (--timeout, a wait step's seconds) stops the work as Ctrl-C does when it
// is reached: a simulation after its frame, keeping its frames and its
// restart state, so that a continue goes on from there; a render after its
// picture. The host says so and exits with 3.

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/regex.hpp>

#include "Core/io/simulation_cache_frame.h"
#include "tests/platform/host/nbxhost/host_fixture.h"

namespace nbx::test {
namespace {

namespace fs = boost::filesystem;

// A range no run gets through before a limit stops it.
constexpr int kEndless = 100000;

std::string host_args(const std::string& plugin, const std::string& scene, const std::string& steps) {
    return "--ui none --plugin " + plugin + " open '" + scene + "' " + steps;
}

// `steps` under the time limit --timeout T, T doubled (from 1 s) until the
// limit falls inside the work, which shows in the host's lines of `kind`: a
// machine slow to start may use up T before the work begins, and steps the
// work never reached say nothing of what the limit does to it.
HostRun run_within_limit(const std::string& args, const std::string& kind) {
    for (int seconds = 1;; seconds *= 2) {
        const HostRun r = nbxhost("--timeout " + std::to_string(seconds) + " " + args);
        if (!r.of(kind).empty() || seconds >= 64) return r;
    }
}

// The host's --timeout as its lines name it.
const char* const kTimeout = R"(time limit reached \(--timeout \d+\))";

std::map<int, std::string> frames_of(const std::filesystem::path& dir) {
    std::map<int, std::string> out = cache_frame_files(dir.string());
    for (auto& f : out) f.second = read_file(f.second);
    return out;
}

std::string numbers(const std::map<int, std::string>& frames) {
    std::string s;
    for (const auto& f : frames) s += std::to_string(f.first) + " ";
    return s;
}

// The example plume's last frame in the scene file at `scene`.
void set_last_frame(const std::string& scene, int from, int to) {
    const std::string text = edited(read_file(scene), {{R"("max": {"frame": )" + std::to_string(from) + "}",
                                                        R"("max": {"frame": )" + std::to_string(to) + "}"}});
    std::ofstream(scene, std::ios::trunc) << text;
}

// Whichever limit is reached (the host's --timeout, or the seconds of a
// wait step, in either plug-in build), the run stops after a whole frame
// with its restart state, as after Ctrl-C, the host says which limit and
// exits with 3; a continue then goes on from there and makes the frames and
// the restart state of the uninterrupted run.
TEST(TimeLimit, ALimitReachedStopsTheRunAfterItsFrameAndContinueGoesOn) {
    const struct {
        const char* what;
        std::string plugin;
        std::string steps;
        // The limit as the host names it.
        std::string limit;
    } cases[] = {
        {"--timeout, R15", NBX_PLUGIN_R15, "command simulate wait echo skipped", kTimeout},
        {"--timeout, 2023", NBX_PLUGIN_2023, "command simulate wait echo skipped", kTimeout},
        {"a wait's seconds", NBX_PLUGIN_R15, "command simulate wait-frames 2 wait 0.5 echo skipped",
         R"(wait: still busy after 0\.5 s)"},
        {"a wait-frames' seconds", NBX_PLUGIN_2023, "command simulate wait-frames 100000 0.5 echo skipped",
         R"(wait-frames: \d+ of 100000 frames after 0\.5 s)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string scene = reduced_plume("limit", kEndless);
        const std::string args = host_args(c.plugin, scene, c.steps);
        // The host's own limit counts from its start, a wait's from the wait.
        const HostRun a = c.limit == kTimeout ? run_within_limit(args, "frame") : nbxhost(args);
        EXPECT_EQ(a.exit_code, 3) << a.text();
        ASSERT_EQ(a.of("timeout").size(), 1u) << a.text();
        const std::string said = a.of("timeout")[0];
        const std::string stops = ": stopping after the frame in progress; the frames so far and the restart state "
                                  "are kept, and \"command continue\" goes on from there (Ctrl-C abandons the frame)";
        ASSERT_GT(said.size(), stops.size()) << a.text();
        const std::string limit = said.substr(0, said.size() - stops.size());
        EXPECT_EQ(said.substr(limit.size()), stops);
        EXPECT_TRUE(boost::regex_match(limit, boost::regex(c.limit))) << limit;
        ASSERT_FALSE(a.of("result").empty()) << a.text();
        EXPECT_EQ(a.of("result").front(), limit + "; the remaining steps were skipped") << a.text();
        EXPECT_FALSE(a.has("[echo] skipped")) << a.text();

        const std::map<int, std::string> before = frames_of(plume_cache(scene));
        ASSERT_FALSE(before.empty()) << a.text();
        const int last = before.rbegin()->first;
        ASSERT_LT(last, kEndless) << "the run was not stopped";
        ASSERT_EQ(before.size(), size_t(last) + 1) << numbers(before);
        EXPECT_TRUE(a.has("[summary] simulate:    " + std::to_string(last + 1) + " frames (0 to " +
                          std::to_string(last) + " of 0 to " + std::to_string(kEndless) + ") in "))
            << a.text();
        SimulationCacheFrame state((plume_cache(scene) / "LastSimState.bcf").string(), 4);
        ASSERT_TRUE(state.read()) << "no restart state";
        EXPECT_EQ(state.frame_time().frame, last);

        set_last_frame(scene, kEndless, last + 2);
        const HostRun b = nbxhost(host_args(c.plugin, scene, "command continue wait"));
        ASSERT_EQ(b.exit_code, 0) << b.text();
        const std::string whole = reduced_plume("unlimited", last + 2);
        ASSERT_EQ(nbxhost(host_args(c.plugin, whole, "command simulate wait")).exit_code, 0);
        const std::map<int, std::string> after = frames_of(plume_cache(scene)), reference = frames_of(plume_cache(whole));
        ASSERT_EQ(numbers(after), numbers(reference));
        for (const auto& [n, bytes] : reference) EXPECT_TRUE(after.at(n) == bytes) << "frame " << n << " differs";
        EXPECT_TRUE(read_file((plume_cache(scene) / "LastSimState.bcf").string()) ==
                    read_file((plume_cache(whole) / "LastSimState.bcf").string()))
            << "the restart states differ";
    }
}

// A render the time limit reaches finishes the picture in progress and
// stops there: every picture it names is whole, the steps after it are
// skipped, and the host says after which frame it stopped.
TEST(TimeLimit, ALimitReachedStopsARenderAfterItsPicture) {
    for (const char* plugin : {NBX_PLUGIN_R15, NBX_PLUGIN_2023}) {
        SCOPED_TRACE(plugin);
        const std::string scene = reduced_plume("render_limit", 48);
        ASSERT_EQ(nbxhost(host_args(plugin, scene, "command simulate wait")).exit_code, 0);
        const std::string out = make_temp_dir("pictures");
        const HostRun r =
            run_within_limit(host_args(plugin, scene, "render 0..48 '" + out + "/f%04d.png' 640 960 echo skipped"),
                             "render");
        EXPECT_EQ(r.exit_code, 3) << r.text();
        const std::vector<std::string> rendered = r.of("render");
        ASSERT_FALSE(rendered.empty()) << r.text();
        ASSERT_LT(rendered.size(), 49u) << "the render was not stopped\n" << r.text();
        const int last = int(rendered.size()) - 1;
        size_t files = 0;
        for (fs::directory_iterator it(out), end; it != end; ++it) ++files;
        EXPECT_EQ(files, rendered.size());
        for (int frame = 0; frame <= last; ++frame) {
            char png[32];
            std::snprintf(png, sizeof png, "/f%04d.png", frame);
            EXPECT_EQ(count_pixels(out + png, [](int, int, int) { return true; }), 640 * 960) << png;
        }
        const std::vector<std::string> results = r.of("result");
        ASSERT_GE(results.size(), 2u) << r.text();
        EXPECT_TRUE(boost::regex_match(results[0], boost::regex("render: stopped after frame " + std::to_string(last) +
                                                                ": " + kTimeout)))
            << r.text();
        EXPECT_TRUE(boost::regex_match(results[1], boost::regex(std::string(kTimeout) +
                                                                "; the remaining steps were skipped")))
            << r.text();
        EXPECT_FALSE(r.has("[echo] skipped")) << r.text();
    }
}

// A limit that falls in the range's last frame, or in the only picture of
// a render, with no step left, stopped nothing: the work is whole, the host
// says so and exits with 0, and a continue finds nothing left. The run is
// held after its last frame, before its restart state, so that the wait's
// limit falls in its end whatever the machine's pace; the render's limit
// is doubled until it falls in the picture.
TEST(TimeLimit, ALimitThatFallsInTheLastFrameOrPictureLeavesTheWorkDone) {
    const std::string scene = reduced_plume("last_frame", 1);
    const std::string plugin = NBX_PLUGIN_R15;
    HeldHostRun held(host_args(plugin, scene, "command simulate wait-frames 2 wait 0.3"), "restart-state");
    ASSERT_TRUE(held.reached());
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const HostRun a = held.release();
    ASSERT_EQ(a.of("timeout").size(), 1u) << "the limit fell after the run\n" << a.text();
    EXPECT_EQ(a.exit_code, 0) << a.text();
    EXPECT_TRUE(a.has("[result] wait: still busy after 0.3 s with nothing left to do: the work is done")) << a.text();
    EXPECT_FALSE(a.has("remaining steps were skipped")) << a.text();
    ASSERT_EQ(a.of("summary").size() > 0, true) << a.text();
    EXPECT_TRUE(boost::regex_match(a.of("summary")[0], boost::regex(R"(simulate:    2 frames \(0 to 1 of 0 to 1\) in [^,]+, [0-9.]+ s per frame)")))
        << a.text();
    const HostRun b = nbxhost(host_args(plugin, scene, "command continue wait"));
    EXPECT_EQ(b.exit_code, 0) << b.text();
    EXPECT_TRUE(b.has("nothing is left to simulate")) << b.text();

    const std::string out = make_temp_dir("one_picture");
    HostRun r;
    for (double seconds = 0.25; seconds <= 64; seconds *= 2) {
        r = nbxhost("--timeout " + std::to_string(seconds) + " " +
                    host_args(plugin, scene, "render 1 '" + out + "/one.png' 640 960"));
        if (!r.of("render").empty() && !r.of("timeout").empty()) break;
    }
    ASSERT_FALSE(r.of("timeout").empty()) << "the limit never fell in the picture\n" << r.text();
    EXPECT_EQ(r.exit_code, 0) << r.text();
    ASSERT_EQ(r.of("render").size(), 1u) << r.text();
    EXPECT_EQ(count_pixels(out + "/one.png", [](int, int, int) { return true; }), 640 * 960);
    ASSERT_EQ(r.of("result").size(), 2u) << r.text();
    EXPECT_TRUE(boost::regex_match(r.of("result")[0], boost::regex(R"(time limit reached \(--timeout [0-9.]+\) )"
                                                                   "with nothing left to do: the work is done")))
        << r.text();
}

// A limit reached while the plug-in starts (a thousandth of a second is
// gone before its library is loaded) leaves out every step, the first one
// too, as the host says.
TEST(TimeLimit, ALimitReachedBeforeTheStepsLeavesThemAllOut) {
    const HostRun r = nbxhost("--timeout 0.001 --ui none --plugin " + std::string(NBX_PLUGIN_R15) +
                              " echo first echo second");
    EXPECT_EQ(r.exit_code, 3) << r.text();
    EXPECT_TRUE(r.has("[timeout] time limit reached (--timeout 0.001): stopping after the step in progress; the "
                      "remaining steps are skipped"))
        << r.text();
    EXPECT_TRUE(r.has("[result] time limit reached (--timeout 0.001); the remaining steps were skipped")) << r.text();
    EXPECT_FALSE(r.has("[echo]")) << r.text();
}

}  // namespace
}  // namespace nbx::test
