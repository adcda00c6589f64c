// A simulation run through the headless host: the example scene opened and
// simulated with the Simulate command, and the starts the plug-in refuses.

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/platform/host/nbxhost/host_fixture.h"
#include "tests/support/reference_image.h"
#include "tests/support/test_hooks.h"

namespace nbx::test {
namespace {

namespace fs = boost::filesystem;

// `options` such as "--verbose " go first.
HostRun simulate(const std::string& scene, const std::string& steps = "command simulate wait",
                 const std::string& options = "") {
    return nbxhost(options + "--ui none --plugin " + NBX_PLUGIN_R15 + " open '" + scene + "' " + steps);
}

TEST(SimulationRun, TheExampleSceneRunsToItsEndThroughTheSimulateCommand) {
    // --verbose brings back the window's raw updates.
    const HostRun r = simulate(reduced_plume("plume", 48), "command simulate wait", "--verbose ");
    ASSERT_EQ(r.exit_code, 0) << r.text();
    const int started = r.find("[thread] \"Nimbrel Simulation\" started");
    ASSERT_GE(started, 0) << r.text();
    EXPECT_GT(r.find("[thread] \"Nimbrel Simulation\" ended", started), started);
    // The window shows the whole range done: frames 0 to 48.
    EXPECT_TRUE(r.has("[dialog 1023906] 100104 \"Frame 49/49")) << r.text();
    EXPECT_TRUE(r.has("[dialog 1023906] 100106 \"Ready\"")) << r.text();
    // The window's progress bar moves up to the whole run.
    const std::vector<std::string> progress = r.of("progress 1023906");
    ASSERT_GE(progress.size(), 2u) << r.text();
    EXPECT_EQ(progress.back(), "1");
    for (size_t i = 1; i < progress.size(); ++i) EXPECT_GE(std::stod(progress[i]), std::stod(progress[i - 1]));
}

// Without --verbose a run prints one line per simulated frame, in order, with
// the elapsed time, the time left (once four simulated frames tell), the grid
// and the memory, and the host ends with the run's summary; the window's raw
// updates stay out.
TEST(SimulationRun, ARunPrintsALinePerFrameAndEndsWithASummary) {
    const std::string scene = reduced_plume("lines", 12);
    const HostRun r = simulate(scene);
    ASSERT_EQ(r.exit_code, 0) << r.text();
    EXPECT_FALSE(r.has("[dialog ")) << r.text();
    EXPECT_FALSE(r.has("[progress ")) << r.text();
    const std::vector<std::string> frames = r.of("frame");
    ASSERT_EQ(frames.size(), 13u) << r.text();
    static const boost::regex line(R"((\d+) \((\d+) of 13\) +elapsed ([0-9.]+)s +left (\?|[0-9.]+s) +)"
                                   R"(grid (\d+)x(\d+)x(\d+)=\S+ +memory [0-9.]+[KMG]?B)");
    double elapsed = 0.0;
    for (size_t i = 0; i < frames.size(); ++i) {
        boost::smatch m;
        ASSERT_TRUE(boost::regex_match(frames[i], m, line)) << frames[i];
        // The frame by its number (the scene's frames are 0 to 12), and its
        // place in the range.
        EXPECT_EQ(std::stoi(m[1]), int(i));
        EXPECT_EQ(std::stoi(m[2]), int(i) + 1);
        EXPECT_GE(std::stod(m[3]), elapsed);
        elapsed = std::stod(m[3]);
        EXPECT_EQ(m[4] == "?", i < 4) << frames[i];
        EXPECT_GT(std::stoi(m[5]) * std::stoi(m[6]) * std::stoi(m[7]), 0);
    }
    EXPECT_NE(frames.back().find(" left 0.0s "), std::string::npos) << frames.back();

    const std::string cache = (fs::path(scene).parent_path() / "caches" / "Cache 001").string();
    const std::vector<std::string> summary = r.of("summary");
    ASSERT_EQ(summary.size(), 5u) << r.text();
    EXPECT_EQ(summary[0].rfind("simulate:    13 frames (0 to 12 of 0 to 12) in ", 0), 0u) << summary[0];
    EXPECT_EQ(summary[1].rfind("device:      CPU ", 0), 0u) << summary[1];
    EXPECT_EQ(summary[2].rfind("peak memory: ", 0), 0u) << summary[2];
    EXPECT_EQ(summary[3].rfind("frames:      " + cache + " (13 frame files, ", 0), 0u) << summary[3];
    ASSERT_EQ(r.of("log copy").size(), 1u) << r.text();
    EXPECT_EQ(summary[4], "log:         " + r.of("log copy")[0]);
    // The summary ends the output, before the exit.
    EXPECT_EQ(r.lines.back(), "[result] exit 0");
    EXPECT_EQ(r.lines[r.lines.size() - 2], "[summary] " + summary[4]);
}

// The host names every frame by its number, as the frame's file and a
// render name it, whatever the scene's first frame: a run of frames 0 to 10
// names no frame 11, and its summary the frames 0 to 10. Where a line shows
// the frame's place in the run's range too, that reads as a count.
// Far from frame 0 too: beyond 2^29 frames the seconds of a frame times the
// frame rate are no longer a whole number in a double, and the range keeps
// its own first and last frame all the same.
TEST(SimulationRun, FramesAreNamedByTheNumbersOfTheirFiles) {
    const struct {
        int first, last, fps;
    } cases[] = {{0, 10, 24},
                 {5, 12, 24},
                 {-4, 3, 24},
                 {838865210, 838865212, 25},
                 {838865212, 838865214, 25},
                 {2147483644, 2147483646, 100000}};
    for (const auto& c : cases) {
        const std::string first = std::to_string(c.first), last = std::to_string(c.last);
        SCOPED_TRACE("frames " + first + " to " + last + " at " + std::to_string(c.fps) + " frames per second");
        const std::string scene =
            reduced_plume("numbers", c.last,
                          {{R"("fps": 24)", R"("fps": )" + std::to_string(c.fps)},
                           {R"("min": {"frame": 0})", R"("min": {"frame": )" + first + "}"},
                           {R"("preview": [{"frame": 0}, {"frame": 48}])",
                            R"("preview": [{"frame": )" + first + R"(}, {"frame": )" + last + "}]"}});
        const HostRun r = simulate(scene);
        ASSERT_EQ(r.exit_code, 0) << r.text();
        const int count = c.last - c.first + 1;
        std::string files, named;
        for (const auto& [n, file] : cache_frame_files(fs::path(scene).parent_path() / "caches" / "Cache 001"))
            files += std::to_string(n) + " ";
        const std::vector<std::string> frames = r.of("frame");
        ASSERT_EQ(frames.size(), size_t(count)) << r.text();
        for (int k = 0; k < count; ++k) {
            const std::string expected =
                std::to_string(c.first + k) + " (" + std::to_string(k + 1) + " of " + std::to_string(count) + ") ";
            EXPECT_EQ(frames[size_t(k)].rfind(expected, 0), 0u) << frames[size_t(k)];
            named += std::to_string(c.first + k) + " ";
        }
        EXPECT_EQ(named, files);
        EXPECT_EQ(r.of("summary")[0].rfind("simulate:    " + std::to_string(count) + " frames (" + first + " to " +
                                               last + " of " + first + " to " + last + ") in ",
                                           0),
                  0u)
            << r.text();
        // Nothing names a frame after the last, nor before the first.
        for (const std::string& line : r.lines) {
            EXPECT_EQ(line.find("rame " + std::to_string(int64_t(c.last) + 1)), std::string::npos) << line;
            EXPECT_EQ(line.find("rame " + std::to_string(int64_t(c.first) - 1)), std::string::npos) << line;
        }
    }
}

// The plug-in starts its log afresh in every process; the host keeps a copy
// of each run's, so rendering after simulating loses nothing.
TEST(SimulationRun, EachRunKeepsACopyOfItsLog) {
    const std::string scene = reduced_plume("logs", 2);
    const HostRun sim = simulate(scene);
    ASSERT_EQ(sim.exit_code, 0) << sim.text();
    const std::string dir = fs::path(scene).parent_path().string();
    const std::string kept = dir + "/logs/render.log";
    const HostRun render = simulate(scene, "render 2 '" + dir + "/out.png' 16 24");
    ASSERT_EQ(render.exit_code, 0) << render.text();
    const HostRun chosen = nbxhost(std::string("--ui none --keep-log '") + kept + "' --plugin " + NBX_PLUGIN_R15 +
                                   " open '" + scene + "' render 2 '" + dir + "/out.png' 16 24");
    ASSERT_EQ(chosen.exit_code, 0) << chosen.text();

    ASSERT_EQ(sim.of("log copy").size(), 1u) << sim.text();
    ASSERT_EQ(render.of("log copy").size(), 1u) << render.text();
    const std::string sim_copy = read_file(sim.of("log copy")[0]);
    const std::string render_copy = read_file(render.of("log copy")[0]);
    EXPECT_NE(sim_copy.find("Sim using"), std::string::npos) << sim_copy;
    EXPECT_EQ(render_copy.find("Sim using"), std::string::npos) << render_copy;
    EXPECT_NE(sim.of("log copy")[0], render.of("log copy")[0]);
    // The copy is the whole log as the run left it.
    EXPECT_EQ(chosen.of("log copy"), std::vector<std::string>{kept}) << chosen.text();
    EXPECT_EQ(read_file(kept), read_file(chosen.of("log")[0]));
}

// The copies do not pile up: the "runs" folder keeps the newest fifty, and
// removes nothing there that is not a copy the host made (a link under a
// copy's name is left alone, and so is what it points at).
TEST(SimulationRun, TheRunsFolderKeepsOnlyTheNewestFiftyCopies) {
    const std::string start = "--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " registry";
    const HostRun first = nbxhost(start);
    ASSERT_EQ(first.of("log copy").size(), 1u) << first.text();
    const fs::path runs = fs::path(first.of("log copy")[0]).parent_path();
    // Copies of earlier runs, written when their names say (the host keeps
    // the copies written last, by their files' times).
    for (int i = 0; i < 60; ++i) {
        const std::string name = "20200101-0000" + std::to_string(10 + i % 50) + "-" + std::to_string(i) + ".log";
        std::ofstream((runs / name).string()) << i;
        const struct timespec written{1577836810 + i % 50, 0};   // 2020-01-01 00:00:10 and on
        const struct timespec times[2] = {written, written};
        ASSERT_EQ(::utimensat(AT_FDCWD, (runs / name).c_str(), times, 0), 0) << name;
    }
    const fs::path outside = fs::path(make_temp_dir("outside")) / "kept.log";
    std::ofstream(outside.string()) << "kept";
    fs::create_symlink(outside, runs / "20000101-000000-1.log");
    const HostRun second = nbxhost(start);
    ASSERT_EQ(second.of("log copy").size(), 1u) << second.text();
    int copies = 0;
    for (const fs::directory_entry& e : fs::directory_iterator(runs))
        copies += fs::is_regular_file(fs::symlink_status(e.path())) ? 1 : 0;
    EXPECT_EQ(copies, 50);
    EXPECT_TRUE(fs::exists(second.of("log copy")[0]));
    EXPECT_TRUE(fs::exists(first.of("log copy")[0]));
    EXPECT_TRUE(fs::is_symlink(runs / "20000101-000000-1.log"));
    EXPECT_EQ(read_file(outside.string()), "kept");
}

// Two processes at once: while one simulates, a second starts on the same
// scene (and is refused its folder). Each writes a log of its own, so the
// first's log and its kept copy stay whole: no bytes of the second's, no
// gap, a line for every frame it wrote. Once both have ended, the next
// process takes the first's log file again.
TEST(SimulationRun, TwoProcessesAtOnceEachWriteALogOfTheirOwn) {
    NBX_SKIP_WITHOUT_TEST_HOOKS();
    const std::string scene = reduced_plume("together", 100000);
    const fs::path dir = fs::path(scene).parent_path();
    const fs::path cache = dir / "caches" / "Cache 001";
    const std::string frames = "wait-files '" + cache.string() + "' '*nbx_sim_cache_*.bcf' ";
    // Held in its frame after frame 1 until the second has ended (the file
    // "release" beside the scene lets both the run and its steps go on),
    // then a few more frames, then stopped.
    HeldHostRun first_run("--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " open '" + scene +
                              "' command simulate " + frames + "2 wait-files '" + dir.string() + "' release 1 " +
                              frames + "6 command stop wait",
                          "simulated-frame@2", "", dir.string());
    ASSERT_TRUE(first_run.reached()) << first_run.release().text();
    const HostRun second = simulate(scene);
    const HostRun first = first_run.release();

    ASSERT_EQ(first.exit_code, 0) << first.text();
    EXPECT_EQ(second.exit_code, 1) << second.text();
    ASSERT_EQ(first.of("log").size(), 1u) << first.text();
    ASSERT_EQ(second.of("log").size(), 1u) << second.text();
    const std::string first_log = first.of("log")[0], second_log = second.of("log")[0];
    EXPECT_NE(first_log, second_log);
    EXPECT_EQ(fs::path(first_log).parent_path(), fs::path(second_log).parent_path());
    EXPECT_TRUE(boost::regex_match(fs::path(second_log).filename().string(), boost::regex(R"(nimbrel-\d+\.log)")))
        << second_log;

    ASSERT_EQ(first.of("log copy").size(), 1u) << first.text();
    const std::string kept = read_file(first.of("log copy")[0]);
    EXPECT_EQ(kept, read_file(first_log));
    EXPECT_EQ(kept.find('\0'), std::string::npos);
    // Its own start, not the second's, and a timing line for every
    // simulated frame on disk (frame 0 is the start state).
    EXPECT_TRUE(boost::regex_search(kept, boost::regex(R"(\A\d{4}-\w{3}-\d{2} [\d:]{8}\n\[[\d:.]+\] PAM )"))) << kept;
    const std::string refusal = "Another simulation is writing into the cache directory";
    EXPECT_EQ(kept.find(refusal), std::string::npos) << kept;
    const std::map<int, std::string> written = cache_frame_files(cache);
    EXPECT_GE(written.size(), 6u);
    for (const auto& [n, file] : written) {
        if (n > 0) {
            EXPECT_NE(kept.find("] " + std::to_string(n) + "F #"), std::string::npos) << "frame " << n;
        }
    }

    // The refused start's [failure] line says why as its box does.
    EXPECT_TRUE(second.has("[failure] command simulate (1023994) answered false: ERROR: " + refusal + ":\\n\"" +
                           cache.string() + "\""))
        << second.text();
    const std::string refused = read_file(second_log);
    EXPECT_NE(refused.find(refusal), std::string::npos) << refused;
    EXPECT_EQ(refused.find("F #"), std::string::npos) << refused;

    const HostRun third = nbxhost(std::string("--ui none --plugin ") + NBX_PLUGIN_R15);
    ASSERT_EQ(third.exit_code, 0) << third.text();
    EXPECT_EQ(third.of("log"), std::vector<std::string>{first_log});
}

// An emitter switched on later (a step track on its tag's 1057): the frames
// before it hold nothing, yet each is a frame of the cache, stored with its
// channels without cells, and the run says at its end that they held
// nothing. A render from the first frame draws them as the scene without
// smoke, and the smoke from the frames that have it.
TEST(SimulationRun, FramesWithNothingInTheContainerAreStoredAndRenderWithoutSmoke) {
    // Through the frame cache, and written straight to disk (low memory).
    for (const char* writing : {"", R"(, "1364": true)"}) {
        SCOPED_TRACE(writing);
        const std::string scene = reduced_plume(
            "switched_on_late", 8,
            {{R"("1020": true } })", R"("1020": true }, "tracks": [{ "param": 1057, "interp": "step",
                 "keys": [{"frame": 0, "value": false}, {"frame": 4, "value": true}] }] })"},
             {R"("1219": 4.0)", std::string(R"("1219": 4.0)") + writing}});
        const HostRun r = simulate(scene);
        ASSERT_EQ(r.exit_code, 0) << r.text();
        EXPECT_TRUE(r.has("[console] The run simulated 5 frames (frame 0 first, frame 4 last) with nothing in the "
                          "container (nothing emitted into it yet, or all of it gone): they are stored as frames "
                          "without smoke."))
            << r.text();
        const fs::path dir = fs::path(scene).parent_path();
        EXPECT_EQ(cache_frame_files(dir / "caches" / "Cache 001").size(), 9u);

        const HostRun p = simulate(scene, "render 0..8:4 '" + dir.string() + "/f%04d.png' 32 48");
        ASSERT_EQ(p.exit_code, 0) << p.text();
        EXPECT_EQ(p.of("render").size(), 3u) << p.text();
        EXPECT_FALSE(p.has("missing its assets")) << p.text();
        // The pictures of the empty frames hold the background alone.
        const auto smoke_pixels = [&](int frame) {
            char name[16];
            std::snprintf(name, sizeof name, "/f%04d.png", frame);
            const std::string png = dir.string() + name;
            const Image8 picture = read_png8(png);
            if (picture.empty()) return -1;
            return count_pixels(png, [&](int pr, int pg, int pb) {
                return pr != picture.at(0, 0, 0) || pg != picture.at(0, 0, 1) || pb != picture.at(0, 0, 2);
            });
        };
        EXPECT_EQ(smoke_pixels(0), 0);
        EXPECT_EQ(smoke_pixels(4), 0);
        EXPECT_GT(smoke_pixels(8), 10);
    }
}

// Simulate or Upres pressed while a run goes on, and "Stop it?" answered
// Yes: the running run stops at once, its thread ends, and the new run
// starts and runs to its end, storing every frame, in both builds. The
// run's copy of the scene goes with the old run's object, whose container
// looks at the dialog's handle as it goes.
TEST(SimulationRun, ARunStartedOverARunningOneStopsItAndRunsToItsEnd) {
    NBX_SKIP_WITHOUT_TEST_HOOKS();
    constexpr int kLast = 24;
    // The running run is held in its frame after frame 2 (HOLD the hold's
    // folder) until the new one has asked.
    const struct {
        const char* what;
        bool upres;          // a simulate with the velocity first, in a host of its own
        const char* steps;   // the running run, then the new one
    } cases[] = {
        {"a simulate over a simulate", false, "command simulate wait-files HOLD held 1 command simulate wait"},
        {"after a stop", false, "command simulate wait-files HOLD held 1 command stop command simulate wait"},
        {"an upres over an upres", true, "command upres wait-files HOLD held 1 command upres wait"},
    };
    for (const char* plugin : {NBX_PLUGIN_R15, NBX_PLUGIN_2023}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", " + fs::path(plugin).filename().string());
            const std::string scene = reduced_plume("over", kLast, {{R"("1219": 4.0)", R"("1219": 4.0, "1106": true)"}});
            const std::string host = "--ui none --plugin " + std::string(plugin) + " open '" + scene + "' ";
            if (c.upres) {
                ASSERT_EQ(nbxhost(host + "command simulate wait").exit_code, 0);
            }
            const std::string hold = make_temp_dir("hold");
            std::string steps = c.steps;
            steps.replace(steps.find("HOLD"), 4, "'" + hold + "'");
            HeldHostRun held("--answer 10028=yes " + host + steps, "simulated-frame@3", "", hold);
            EXPECT_TRUE(held.reached()) << held.lines().text();
            EXPECT_TRUE(held.wait_for([](const HostRun& h) { return h.has("[question] "); })) << held.lines().text();
            const HostRun r = held.release();
            ASSERT_EQ(r.exit_code, 0) << r.text();
            EXPECT_TRUE(r.has(R"("A simulation is running. Stop it?" -> yes)")) << r.text();
            // The new run's summary, the last of its kind: the whole range
            // of its source, not stopped, every frame stored.
            const std::string kind = c.upres ? "upres:       " : "simulate:    ";
            std::string last;
            for (const std::string& line : r.of("summary"))
                if (line.rfind(kind, 0) == 0) last = line;
            static const boost::regex whole(R"(\S+ +(\d+) frames \(0 to (\d+) of 0 to (\d+)\) in [0-9.]+s, [0-9.]+ s per frame)");
            boost::smatch m;
            ASSERT_TRUE(boost::regex_match(last, m, whole)) << r.text();
            EXPECT_EQ(m[2], m[3]) << last;
            if (!c.upres) {
                EXPECT_EQ(std::stoi(m[1]), kLast + 1) << last;
            }
            // The folder the container shows holds them all.
            const int folder = r.find("[summary] frames:");
            ASSERT_GE(folder, 0) << r.text();
            EXPECT_NE(r.lines[size_t(folder)].find(" (" + m[1].str() + " frame files, "), std::string::npos) << r.text();
        }
    }
}

TEST(SimulationRun, RefusedStartsSayWhyAndFailTheStep) {
    // A locked cache folder, and a scene without a container.
    const std::string locked = reduced_plume("locked", 48);
    const fs::path cache = fs::path(locked).parent_path() / "caches" / "Cache 001";
    fs::create_directories(cache);
    std::ofstream(cache / "CacheLock.lck") << "";
    const HostRun a = simulate(locked);
    EXPECT_EQ(a.exit_code, 1) << a.text();
    EXPECT_TRUE(a.has("Cache Locked")) << a.text();
    EXPECT_FALSE(a.has("[thread]")) << a.text();

    const std::string empty = make_temp_dir("empty") + "/empty.json";
    std::ofstream(empty) << R"({"format": "nbxscene", "version": 1, "document": {"fps": 24}, "objects": []})";
    const HostRun b = simulate(empty);
    EXPECT_EQ(b.exit_code, 1) << b.text();
    EXPECT_TRUE(b.has("No Fluid Container")) << b.text();

    // Stop and continue need a run or a restart state: disabled here.
    const HostRun c = simulate(empty, "command stop");
    EXPECT_EQ(c.exit_code, 1) << c.text();
    EXPECT_TRUE(c.has("disabled")) << c.text();
}

}  // namespace
}  // namespace nbx::test
