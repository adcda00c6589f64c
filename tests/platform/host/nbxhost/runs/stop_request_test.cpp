// Stop requests to a run through the headless host, as a user, a script or
// a scheduler makes them: Stop pressed twice, one, two and three stop
// signals at their times, a second stop after the last frame, and what the
// host says the run kept each time.
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/regex.hpp>

#include "Core/io/simulation_cache_frame.h"
#include "tests/platform/host/nbxhost/host_fixture.h"
#include "tests/platform/host/nbxhost/runs/restart_scene.h"
#include "tests/support/other_user.h"
#include "tests/support/test_hooks.h"

namespace nbx::test {
namespace {

namespace fs = boost::filesystem;
using namespace restart;

// Stop pressed twice from a script: the second press abandons the frame in
// progress, as a second Ctrl-C does, and the host says what the run kept,
// which is what the folder holds. A new run keeps no restart state, and a
// continue of it is refused; a continue leaves the state it went on from as
// it was, also one that first removed a frame an unclean run left after
// the state (and named it); a continue that went on from the first frame
// (over an empty state, the unfinished start of its own run, which it
// makes again) keeps none, as a new run, and the next continue makes those
// frames again. Where the run had already stored its state, it says so,
// and the run continues from there.
TEST(SimulationRestart, StopPressedAgainSaysWhatTheRunKept) {
    enum class Run { New, Continued, ContinuedAfterAnUncleanRun, ContinuedFromTheStart };
    for (const Run kind : {Run::New, Run::Continued, Run::ContinuedAfterAnUncleanRun, Run::ContinuedFromTheStart}) {
        SCOPED_TRACE(int(kind));
        const Scene scene = write_scene("stopped_twice", 1000);
        const fs::path state = scene.cache() / "LastSimState.bcf";
        std::string went_on_from;
        if (kind != Run::New) {
            ASSERT_EQ(run(scene, "command simulate wait-frames 2 command stop wait").exit_code, 0);
            went_on_from = read_file(state.string());
            ASSERT_FALSE(went_on_from.empty());
        }
        int beyond_number = 0;
        // The state emptied, as a new run leaves it until it keeps one.
        if (kind == Run::ContinuedFromTheStart) std::ofstream(state.string(), std::ios::trunc);
        if (kind == Run::ContinuedAfterAnUncleanRun) {
            // A frame beyond the state, as a run killed after it leaves.
            const std::map<int, std::string> files = cache_frame_files(scene.cache());
            const auto [n, last] = *files.rbegin();
            beyond_number = n + 1;
            char number[16];
            std::snprintf(number, sizeof number, "%010d", n + 1);
            std::string beyond = last;
            beyond.replace(beyond.size() - 14, 10, number);
            fs::copy_file(last, beyond);
        }
        const HostRun a = run(scene, std::string(kind == Run::New ? "command simulate wait-frames 2" : "command continue") +
                                         " command stop command stop wait");
        if (kind == Run::ContinuedAfterAnUncleanRun) {
            EXPECT_TRUE(a.has("[console] Removed 1 frame (" + std::to_string(beyond_number) +
                              ") that a run going on from the restart state of frame " +
                              std::to_string(beyond_number - 1) +
                              " wrote after it without keeping a restart state of its own, from the cache folder"))
                << a.text();
        }
        if (kind == Run::ContinuedFromTheStart) {
            EXPECT_TRUE(a.has("the run makes them again from its first frame")) << a.text();
        }
        // The exit says what the folder holds: a restart state of its last
        // frame, or else a failure line and 1.
        {
            SimulationCacheFrame kept_state(state.string(), 4);
            const std::map<int, std::string> held = cache_frame_files(scene.cache());
            const bool resumable =
                kept_state.read() && !held.empty() && kept_state.frame_time().frame == held.rbegin()->first;
            EXPECT_EQ(a.exit_code, resumable ? 0 : 1) << a.text();
            EXPECT_EQ(a.has("[failure]"), !resumable) << a.text();
        }
        ASSERT_EQ(a.of("stop").size(), 1u) << a.text();
        const std::string said = a.of("stop")[0];
        const bool kept = said.find("command stop again: the frame in progress was already finished") == 0;
        if (!kept && (kind == Run::Continued || kind == Run::ContinuedAfterAnUncleanRun)) {
            EXPECT_EQ(said.find("command stop again: abandoning the frame in progress; the frames before it are kept, "
                                "and the restart state stays the one this continue went on from"),
                      0u)
                << a.text();
            EXPECT_EQ(read_file(state.string()), went_on_from) << "the restart state is not the one said";
        } else if (!kept) {
            EXPECT_EQ(said.find("command stop again: abandoning the frame in progress; the frames before it are kept, "
                                "but no restart state is kept for this run"),
                      0u)
                << a.text();
            EXPECT_EQ(fs::file_size(state), 0u) << "a restart state the line says is not kept";
        }
        const std::map<int, std::string> before = frames_of(scene.cache());
        for (const auto& [n, file] : cache_frame_files(scene.cache()))
            EXPECT_FALSE(channels_of(file).empty()) << "frame " << n << " is not whole";
        if (kept) {
            ASSERT_FALSE(before.empty()) << a.text();
            const int last = before.rbegin()->first;
            ASSERT_EQ(before.size(), size_t(last) + 1) << frame_numbers(before);
            HostRun b;
            std::map<int, std::string> after;
            ASSERT_NO_FATAL_FAILURE(expect_stopped_then_continued(scene, a, before, last, &b, &after));
        } else if (kind == Run::New || kind == Run::ContinuedFromTheStart) {
            const int last = before.empty() ? -1 : before.rbegin()->first;
            // Its frames, if any, are the unfinished start of its run: the
            // continue makes them again; with none there is nothing to
            // continue.
            rewrite(scene, scene_text(last + 2));
            const HostRun c = run(scene, "command continue wait");
            EXPECT_EQ(c.exit_code, before.empty() ? 7 : 0) << c.text();
            EXPECT_TRUE(c.has(before.empty() ? "[result] command continue (1027553) is disabled"
                                             : "the run makes them again from its first frame"))
                << c.text();
        }
    }
}

// How a test stops a host it runs in the background: `pid` is the process
// the test started (the host, or a wrapper around it), `output` reads what
// the host printed so far.
using Stopper = std::function<void(pid_t pid, const std::function<HostRun()>& output)>;

// `signals` sent one right after the other.
Stopper at_once(const std::vector<int>& signals) {
    return [signals](pid_t pid, const std::function<HostRun()>&) {
        for (int sig : signals) ::kill(pid, sig);
    };
}

// Waits up to a minute for `done`; whether it came.
bool wait_for(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
}

// Whether the host has taken the signals sent to it: no thread of it has
// one pending (also once it has ended).
bool signals_taken(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string l; std::getline(status, l);)
        if (l.rfind("ShdPnd:", 0) == 0) return std::stoull(l.substr(7), nullptr, 16) == 0;
    return true;
}

// A second stop request, as a person pressing Ctrl-C again makes it, to a
// run held at a point (NBX_HOLD_POINT with the folder `hold`): SIGINT, then
// `second` once the run is held, past the time within which signals are one
// request, counted from the host's line, which comes after it took the
// signal. The run is released once the host has said the second: the host
// says it without waiting for the run.
Stopper second_request_while_held(const fs::path& hold, int second) {
    return [hold, second](pid_t pid, const std::function<HostRun()>& output) {
        ::kill(pid, SIGINT);
        EXPECT_TRUE(wait_for([&] { return fs::exists(hold / "held") && !output().of("signal").empty(); }))
            << output().text();
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        ::kill(pid, second);
        EXPECT_TRUE(wait_for([&] { return output().of("signal").size() == 2; })) << output().text();
        std::ofstream((hold / "release").string()) << "";
    };
}

// The host run in the background on `scene` with `steps`, `prefix` (a
// wrapper such as "timeout 600", or "env ...") before it, stopped by `stop`
// once its cache holds three frames. `ready`, when given, tells from the
// host's output so far when to stop it instead. The R15 plug-in unless
// `plugin` names another.
HostRun run_signalled(const Scene& scene, const std::string& steps, const Stopper& stop,
                      const std::function<bool(const HostRun&)>& ready = nullptr, int timeout = 120,
                      const std::string& prefix = "", const std::string& plugin = NBX_PLUGIN_R15) {
    const std::string out = scene.dir + "/host.out";
    const std::string cmd = "exec " + prefix + " '" + std::string(NBX_HOST_EXE) + "' --timeout " +
                            std::to_string(timeout) + " --ui none --plugin " + plugin + " open '" +
                            scene.file + "' " + steps + " > '" + out + "' 2>&1";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    HostRun r;
    if (pid < 0) return r;
    const std::function<HostRun()> lines = [&] {
        HostRun now;
        std::istringstream text(read_file(out));
        for (std::string l; std::getline(text, l);) now.lines.push_back(l);
        return now;
    };
    // Generous, so that the host gets there on a busy machine too; a host
    // that has exited ends the wait at once (and is reaped only below).
    auto exited = [pid] {
        siginfo_t info{};
        return ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
    };
    // By default a few frames are on the disk and the host has shown one: a
    // host kept from its main loop (a busy machine) learns of the run only
    // from the window, and the test counts what the host reports.
    const auto due = [&] {
        return ready ? ready(lines())
                     : cache_frame_files(scene.cache()).size() >= 3 && !lines().of("frame").empty();
    };
    wait_for([&] { return due() || exited(); });
    stop(pid, lines);
    int status = 0;
    ::waitpid(pid, &status, 0);
    r = lines();
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Ctrl-C (or SIGTERM) stops a run as the Stop command does: the frame in
// progress finishes, the restart state of the last frame is written, the
// exit code says stopped, and Continue goes on with the next frame. Signals
// that arrive together are one stop, however they come: two of a kind or of
// two kinds sent at once, a second one sent as soon as the host has said
// the first (the host has taken the first, so the two are not merged
// before it sees them), or one sent to coreutils timeout around the host,
// which passes it on to the host and again to its process group, as farm
// wrappers and schedulers do.
TEST(SimulationRestart, AStopSignalEndsTheRunAfterAWholeFrameAndContinueGoesOn) {
    const auto once_said = [](int first, int second) -> Stopper {
        return [first, second](pid_t pid, const std::function<HostRun()>& output) {
            ::kill(pid, first);
            EXPECT_TRUE(wait_for([&] { return !output().of("signal").empty(); })) << output().text();
            ::kill(pid, second);
        };
    };
    const struct {
        const char* what;
        Stopper stop;
        std::string prefix;
    } cases[] = {
        {"SIGINT", at_once({SIGINT}), ""},
        {"SIGTERM", at_once({SIGTERM}), ""},
        {"SIGINT twice at once", at_once({SIGINT, SIGINT}), ""},
        {"SIGINT and SIGTERM at once", at_once({SIGINT, SIGTERM}), ""},
        {"SIGTERM again once the first was said", once_said(SIGTERM, SIGTERM), ""},
        {"SIGINT to timeout around the host", at_once({SIGINT}), "timeout 600"},
        {"SIGTERM to timeout around the host", at_once({SIGTERM}), "timeout 600"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Scene scene = write_scene("signal", 1000);
        const HostRun a = run_signalled(scene, "command simulate wait", c.stop, nullptr, 120, c.prefix);
        EXPECT_EQ(a.exit_code, 6) << a.text();
        // One stop: said once, and nothing abandoned.
        ASSERT_EQ(a.of("signal").size(), 1u) << a.text();
        EXPECT_NE(a.of("signal")[0].find("stopping after the frame in progress"), std::string::npos) << a.text();
        EXPECT_NE(a.of("result")[0].find("stopped by"), std::string::npos) << a.text();
        const std::map<int, std::string> before = frames_of(scene.cache());
        ASSERT_FALSE(before.empty()) << a.text();
        const int last = before.rbegin()->first;
        ASSERT_LT(last, 1000) << "the run was not stopped";
        ASSERT_EQ(before.size(), size_t(last) + 1) << frame_numbers(before);
        for (const auto& [n, file] : cache_frame_files(scene.cache()))
            EXPECT_FALSE(channels_of(file).empty()) << "frame " << n << " is not whole";
        // The host counts the frames the run stored, the one it finished
        // after the signal (while the window showed the stop notice) too.
        EXPECT_EQ(a.of("frame").size(), size_t(last) + 1) << a.text();
        HostRun b;
        std::map<int, std::string> after;
        ASSERT_NO_FATAL_FAILURE(expect_stopped_then_continued(scene, a, before, last, &b, &after));
        // The continued run's lines go on from the frames before it, each by
        // its number and its place in the range.
        const std::string range = std::to_string(last + 1) + " to " + std::to_string(last + 2) + " of 0 to " +
                                  std::to_string(last + 2);
        EXPECT_TRUE(b.has("[summary] continue:    2 frames (" + range + ") in ")) << b.text();
        ASSERT_EQ(b.of("frame").size(), 2u) << b.text();
        EXPECT_EQ(b.of("frame")[0].rfind(std::to_string(last + 1) + " (" + std::to_string(last + 2) + " of " +
                                             std::to_string(last + 3) + ") ",
                                         0),
                  0u)
            << b.text();
    }
}

// A second stop signal abandons the run's frame only when it is a second
// request: sent more than half a second after the host said the first, as
// a person pressing Ctrl-C again does (counted from the host's line, which
// comes after the host took the signal, however loaded the machine). One
// sent with the first is part of it. The run is held in its first simulated
// frame, before it is kept, so that the second signal finds that frame in
// progress: abandoned, the state is not kept, the frames before it are, and
// Continue says the run cannot be continued. The host's exit is then not the one of
// work to continue later, nor does its summary call the run stopped alone.
// A stop is counted by who asked: a time limit is a first request, and so
// is a scheduler's first SIGTERM that comes while the frame the limit let
// finish is still going (the chunk ran past its limit, the scheduler's
// clock struck): the frame finishes, its restart state is kept, and the
// exit is the one of a stop signal. Only a second signal abandons it.
TEST(SimulationRestart, ASecondStopSignalAbandonsTheFrameOnlyAsASecondRequest) {
    NBX_SKIP_WITHOUT_TEST_HOOKS();
    const struct {
        const char* what;
        int second;
        bool after_said;   // else 50 ms after the first
        // The first request a time limit, and the signals after it (each
        // once the host said the one before).
        int after_limit = 0;
        // A third request once the second was said: the host ends at once,
        // and its exit says that no restart state was kept.
        bool third = false;
    } cases[] = {
        {"SIGINT again with the first", SIGINT, false},
        {"SIGTERM with a SIGINT", SIGTERM, false},
        {"SIGINT again once the first was said", SIGINT, true},
        {"SIGTERM after a SIGINT was said", SIGTERM, true},
        {"SIGTERM after a time limit was said", SIGTERM, false, 1},
        {"SIGTERM twice after a time limit was said", SIGTERM, true, 2},
        {"SIGTERM a third time", SIGTERM, true, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Scene scene = write_scene("second", 1000);
        const fs::path hold = make_temp_dir("hold");
        const auto held = [&](const HostRun&) { return fs::exists(hold / "held"); };
        if (c.third) {
            const Stopper three = [&](pid_t pid, const std::function<HostRun()>& output) {
                ::kill(pid, SIGINT);
                EXPECT_TRUE(wait_for([&] { return fs::exists(hold / "held") && !output().of("signal").empty(); }))
                    << output().text();
                for (int n = 2; n <= 3; ++n) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(600));
                    ::kill(pid, c.second);
                    if (n == 2) {
                        EXPECT_TRUE(wait_for([&] { return output().of("signal").size() == 2; })) << output().text();
                    }
                }
            };
            const HostRun a = run_signalled(scene, "command simulate wait", three, held, 120,
                                            "env 'NBX_HOLD_POINT=simulated-frame " + hold.string() + "'");
            std::ofstream((hold / "release").string()) << "";
            EXPECT_EQ(a.exit_code, 1) << a.text();
            EXPECT_TRUE(a.has("[failure] ")) << a.text();
            EXPECT_EQ(fs::file_size(scene.cache() / "LastSimState.bcf"), 0u);
            for (const auto& [n, file] : cache_frame_files(scene.cache()))
                EXPECT_FALSE(channels_of(file).empty()) << "frame " << n << " is not whole";
            expect_continue_to_start_again_without_a_restart_state(scene);
            continue;
        }
        const Stopper after_limit = [&](pid_t pid, const std::function<HostRun()>& output) {
            EXPECT_TRUE(wait_for([&] { return fs::exists(hold / "held") && !output().of("timeout").empty(); }))
                << output().text();
            for (size_t n = 1; n <= size_t(c.after_limit); ++n) {
                std::this_thread::sleep_for(std::chrono::milliseconds(600));
                ::kill(pid, c.second);
                EXPECT_TRUE(wait_for([&] { return output().of("signal").size() == n; })) << output().text();
            }
            std::ofstream((hold / "release").string()) << "";
        };
        const Stopper stop = c.after_limit ? after_limit
                             : c.after_said ? second_request_while_held(hold, c.second)
                                          : Stopper([&](pid_t pid, const std::function<HostRun()>&) {
                                                const auto first = std::chrono::steady_clock::now();
                                                ::kill(pid, SIGINT);
                                                std::this_thread::sleep_until(first + std::chrono::milliseconds(50));
                                                ::kill(pid, c.second);
                                                // The host acts on a second request at its next turn; the
                                                // held run is still going then.
                                                EXPECT_TRUE(wait_for([&] { return fs::exists(hold / "held"); }));
                                                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                                                std::ofstream((hold / "release").string()) << "";
                                            });
        const HostRun a = run_signalled(scene,
                                        c.after_limit ? "command simulate wait-files '" + hold.string() + "' held 1 wait 0"
                                                      : "command simulate wait",
                                        stop, held, 120, "env 'NBX_HOLD_POINT=simulated-frame " + hold.string() + "'");
        EXPECT_EQ(a.exit_code, c.after_said ? 1 : 6) << a.text();
        const std::map<int, std::string> before = frames_of(scene.cache());
        ASSERT_FALSE(before.empty()) << a.text();
        const int last = before.rbegin()->first;
        ASSERT_LT(last, 1000) << "the run was not stopped";
        ASSERT_EQ(before.size(), size_t(last) + 1) << frame_numbers(before);
        if (!c.after_said) {
            ASSERT_EQ(a.of("signal").size(), 1u) << a.text();
            if (c.after_limit) {
                EXPECT_EQ(a.of("signal")[0], "SIGTERM: the run already stops after the frame in progress, as asked; a "
                                             "second SIGTERM abandons the frame")
                    << a.text();
                EXPECT_FALSE(a.has("[failure]")) << a.text();
                EXPECT_NE(a.of("result")[0].find(", then stopped by SIGTERM: the frames up to " +
                                                  std::to_string(last) + " and their restart state are kept"),
                          std::string::npos)
                    << a.text();
            }
            HostRun b;
            std::map<int, std::string> after;
            ASSERT_NO_FATAL_FAILURE(expect_stopped_then_continued(scene, a, before, last, &b, &after));
            continue;
        }
        ASSERT_EQ(a.of("signal").size(), 2u) << a.text();
        EXPECT_NE(a.of("signal").back().find(std::string("again: ") +
                                             "abandoning the frame in progress; the frames before it are kept, "
                                             "but no restart state is kept for this run, so it cannot be continued: "
                                             "simulate it again from its first frame"),
                  std::string::npos)
            << a.text();
        ASSERT_FALSE(a.of("summary").empty()) << a.text();
        EXPECT_NE(a.of("summary")[0].find(", stopped, and its frame in progress abandoned: no restart state is kept, "
                                          "so it cannot be continued"),
                  std::string::npos)
            << a.text();
        EXPECT_EQ(fs::file_size(scene.cache() / "LastSimState.bcf"), 0u);
        for (const auto& [n, file] : cache_frame_files(scene.cache()))
            EXPECT_FALSE(channels_of(file).empty()) << "frame " << n << " is not whole";
        rewrite(scene, scene_text(last + 2));
        expect_continue_to_start_again_without_a_restart_state(scene);
        // Made again with the same settings: the same frames, as far as
        // both runs went.
        for (const auto& [n, bytes] : frames_of(scene.cache())) {
            if (n <= last) {
                EXPECT_TRUE(before.at(n) == bytes) << "frame " << n << " differs";
            }
        }
    }
}

// A second stop that comes once the run has finished its last frame finds
// no frame in progress and abandons nothing: held before its restart state
// is stored, once the state's file is on the disk but not yet in its place,
// or after, the state is written whole and the run continues from it. The
// host says so at once, without waiting for the held run, and its summary
// counts the frames the run stored.
TEST(SimulationRestart, ASecondStopAfterTheLastFrameSaysWhatTheRunKept) {
    NBX_SKIP_WITHOUT_TEST_HOOKS();
    const struct {
        const char* point;
        bool kept;
    } cases[] = {
        {"restart-state", true},
        {"restart-state-on-disk", true},
        {"restart-state-stored", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.point);
        const Scene scene = write_scene("second_late", 1000);
        const fs::path hold = make_temp_dir("hold");
        const Stopper stop = second_request_while_held(hold, SIGINT);
        const HostRun a = run_signalled(scene, "command simulate wait", stop, nullptr, 120,
                                        "env 'NBX_HOLD_POINT=" + std::string(c.point) + " " + hold.string() + "'");
        // Not the exit of a run to continue later where it cannot be.
        EXPECT_EQ(a.exit_code, c.kept ? 6 : 1) << a.text();
        const std::map<int, std::string> before = frames_of(scene.cache());
        ASSERT_FALSE(before.empty()) << a.text();
        const int last = before.rbegin()->first;
        ASSERT_LT(last, 1000) << "the run was not stopped";
        ASSERT_EQ(before.size(), size_t(last) + 1) << frame_numbers(before);
        ASSERT_EQ(a.of("signal").size(), 2u) << a.text();
        EXPECT_EQ(a.of("signal")[1].find("no restart state is kept") == std::string::npos, c.kept) << a.text();
        EXPECT_EQ(fs::file_size(scene.cache() / "LastSimState.bcf") > 0, c.kept);
        EXPECT_TRUE(a.has("[summary] simulate:    " + std::to_string(last + 1) + " frames (0 to " +
                          std::to_string(last) + " of 0 to 1000) in "))
            << a.text();
        if (c.kept) {
            HostRun b;
            std::map<int, std::string> after;
            ASSERT_NO_FATAL_FAILURE(expect_stopped_then_continued(scene, a, before, last, &b, &after));
        } else {
            rewrite(scene, scene_text(last + 2));
            expect_continue_to_start_again_without_a_restart_state(scene);
        }
    }
}

// A stop signal that comes as the host starts (held as the plug-in starts,
// before the first step) is a stop like any other: every step is skipped
// and named, nothing was begun, the exit is a stop signal's, and the same
// steps again do all the work.
TEST(SimulationRestart, AStopSignalAsTheHostStartsIsAStop) {
    NBX_SKIP_WITHOUT_TEST_HOOKS();
    for (const int sig : {SIGTERM, SIGINT}) {
        const std::string name = sig == SIGTERM ? "SIGTERM" : "SIGINT";
        SCOPED_TRACE(name);
        const Scene scene = write_scene("start", 3);
        const fs::path hold = make_temp_dir("hold");
        const auto held = [&](const HostRun&) { return fs::exists(hold / "held"); };
        const Stopper stop = [&](pid_t pid, const std::function<HostRun()>&) {
            ::kill(pid, sig);
            EXPECT_TRUE(wait_for([&] { return signals_taken(pid); }));
            std::ofstream((hold / "release").string()) << "";
        };
        const HostRun a = run_signalled(scene, "command simulate wait", stop, held, 120,
                                        "env 'NBX_HOLD_POINT=plugin-start " + hold.string() + "'");
        EXPECT_EQ(a.exit_code, 6) << a.text();
        EXPECT_FALSE(a.has("[failure]")) << a.text();
        ASSERT_FALSE(a.of("result").empty()) << a.text();
        EXPECT_EQ(a.of("result")[0], "stopped by " + name + "; the remaining steps were skipped: open, command, wait")
            << a.text();
        EXPECT_TRUE(frames_of(scene.cache()).empty()) << a.text();
        const HostRun b = run(scene, "command simulate wait");
        EXPECT_EQ(b.exit_code, 0) << b.text();
        EXPECT_EQ(frames_of(scene.cache()).size(), 4u) << b.text();
    }
}

// Ctrl-C pressed three times, each a request of its own (sent once the
// host has taken the one before, past the time within which signals are
// one), ends the host at once wherever its main thread is: its exit comes
// from how far the steps got and what the folder holds, as any exit does,
// and is 0 only where every step ran and its work is on disk. Held as the
// plug-in starts, or in a command before its run has started (taking its
// cache folder, clearing the earlier run's, reading the restart state it
// goes on from), that step and those after it are left undone, whatever
// the folder holds meanwhile (no frame; the earlier run's frames and an
// emptied restart state; the continue's range unfinished): the exit is a
// stop's, and the same steps again do the work. So it is held as the scene
// opens, or in a save of it (the saved file is not written). Held as a run
// that stored its whole range ends, the render after it is left undone;
// held as it writes its restart state, the state is lost, which the exit
// and the failure line say, naming no frame in progress.
TEST(SimulationRestart, AThirdSignalEndsTheHostWithTheExitOfWhatIsDone) {
    NBX_SKIP_WITHOUT_TEST_HOOKS();
    const std::string at_once = "stopped by SIGINT, and ended at once by another";
    const struct {
        const char* what;
        const char* point;
        const char* before;  // the steps of a host run on the scene before
        std::string steps;   // PICTURES names the render's pictures
        std::string result;
        // A run ended before its restart state took its place: the exit
        // of one that cannot be continued, and the failure line that says so.
        std::string failure = "";
    } cases[] = {
        {"as the host starts", "plugin-start", "", "command simulate wait",
         at_once + "; the remaining steps were skipped: open, command, wait"},
        {"a first run taking its cache folder", "claim-cache-folder", "", "command simulate wait",
         at_once + " in the step \"command simulate\"; the remaining steps were skipped: wait"},
        {"a run again clearing the earlier one", "clear-run-folder", "command simulate wait", "command simulate wait",
         at_once + " in the step \"command simulate\"; the remaining steps were skipped: wait"},
        {"a continue reading its restart state", "restart-state-listed",
         "command simulate wait-frames 2 command stop wait", "command continue wait",
         at_once + " in the step \"command continue\"; the remaining steps were skipped: wait"},
        {"a run that has stored its range ending, a render after it", "run-ended", "",
         "command simulate wait render 0..8 PICTURES 16 16", at_once + "; the remaining steps were skipped: render"},
        {"a run that has stored its range writing its restart state", "restart-state-on-disk", "",
         "command simulate wait",
         "what the run was making is lost (the steps were stopped too: " + at_once + ")",
         "the simulate run ended after its last frame, as it wrote its restart state, so it cannot be continued "
         "from there"},
        {"the scene opening", "scene-opening", "", "command simulate wait",
         at_once + " in the step \"open SCENE\"; the remaining steps were skipped: command, wait"},
        {"a save of the scene, a run after it", "scene-saving", "", "save SAVED command simulate wait",
         at_once + " in the step \"save SAVED\"; the remaining steps were skipped: command, wait"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A run stopped before the end of its range leaves the continue
        // frames to make: two after those it stored.
        const bool continues = std::string(c.steps).find("continue") != std::string::npos;
        const Scene scene = write_scene("third", continues ? 1000 : 8);
        int last = 8;
        if (*c.before) {
            ASSERT_EQ(run(scene, c.before).exit_code, 0);
        }
        if (continues) {
            const std::map<int, std::string> stopped = cache_frame_files(scene.cache());
            ASSERT_FALSE(stopped.empty());
            last = stopped.rbegin()->first + 2;
            rewrite(scene, scene_text(last));
        }
        std::string steps = c.steps;
        std::string result = c.result;
        const std::string pictures = scene.dir + "/f%04d.png";
        if (steps.find("PICTURES") != std::string::npos)
            steps.replace(steps.find("PICTURES"), 8, "'" + pictures + "'");
        const std::string saved = scene.dir + "/saved.json";
        if (steps.find("SAVED") != std::string::npos) {
            steps.replace(steps.find("SAVED"), 5, "'" + saved + "'");
            result.replace(result.find("SAVED"), 5, saved);
        }
        if (result.find("SCENE") != std::string::npos) result.replace(result.find("SCENE"), 5, scene.file);
        const fs::path hold = make_temp_dir("hold");
        const Stopper three = [&](pid_t pid, const std::function<HostRun()>&) {
            for (int n = 0; n < 3; ++n) {
                if (n > 0) std::this_thread::sleep_for(std::chrono::milliseconds(600));
                ::kill(pid, SIGINT);
                EXPECT_TRUE(wait_for([&] { return signals_taken(pid); }));
            }
        };
        const HostRun a = run_signalled(scene, steps, three, [&](const HostRun&) { return fs::exists(hold / "held"); },
                                        120, "env 'NBX_HOLD_POINT=" + std::string(c.point) + " " + hold.string() + "'");
        std::ofstream((hold / "release").string()) << "";
        EXPECT_EQ(a.exit_code, c.failure.empty() ? 6 : 1) << a.text();
        EXPECT_EQ(a.has("[failure]"), !c.failure.empty()) << a.text();
        if (!c.failure.empty()) {
            EXPECT_TRUE(a.has("[failure] " + c.failure)) << a.text();
        }
        ASSERT_FALSE(a.of("result").empty()) << a.text();
        EXPECT_EQ(a.of("result")[0], result) << a.text();
        EXPECT_FALSE(fs::exists(saved)) << a.text();
        // The same steps again do what was left, and end with the work done.
        const HostRun b = run(scene, steps);
        EXPECT_EQ(b.exit_code, 0) << b.text();
        EXPECT_EQ(fs::exists(saved), steps.find(saved) != std::string::npos) << b.text();
        const std::map<int, std::string> frames = cache_frame_files(scene.cache());
        EXPECT_EQ(frames.size(), size_t(last) + 1) << b.text();
        EXPECT_EQ(frames.rbegin()->first, last) << b.text();
        SimulationCacheFrame state((scene.cache() / "LastSimState.bcf").string(), 4);
        ASSERT_TRUE(state.read()) << b.text();
        EXPECT_EQ(state.frame_time().frame, last);
    }
}

// A second stop abandons only a frame in progress, whoever asks for it: the
// run is held at a point, and the second request comes while it is held.
// Held in a simulated frame, before it is kept, both stops find it in
// progress: it is abandoned and never reaches the folder, though the run
// goes on to its store once released; the frames before it are kept,
// whole. Held once every frame of the range is stored, before the restart
// state, nothing is abandoned: the state is written whole, the work is done
// and a continue finds nothing left, also where a time limit was the first
// request and a SIGTERM 0.6 s later the second. A stop that comes as the
// run ends (held once it has ended, its thread still finishing), pressed
// once or twice, finds nothing to stop and says so: the work is done.
TEST(SimulationRestart, ASecondStopAbandonsOnlyAFrameInProgress) {
    NBX_SKIP_WITHOUT_TEST_HOOKS();
    const struct {
        const char* what;
        const char* point;
        int last;
        // HOLD names the folder of the hold; with a signal, it is sent
        // 0.6 s after the host said the time limit, while the run is held.
        std::string steps;
        int signal;
        bool kept;
        size_t said = 1;  // the host's lines of the stops
    } cases[] = {
        {"command stop twice in a simulated frame", "simulated-frame", 1000,
         "command simulate wait-files HOLD held 1 command stop command stop wait", 0, false},
        {"command stop again once every frame is stored", "restart-state", 8,
         "command simulate wait-frames 9 command stop wait-files HOLD held 1 command stop wait", 0, true},
        {"a SIGTERM after a time limit once every frame is stored", "restart-state", 8,
         "command simulate wait-frames 9 wait 0.3", SIGTERM, true},
        {"command stop as the run ends", "run-ended", 8, "command simulate wait-files HOLD held 1 command stop wait", 0,
         true},
        {"command stop twice as the run ends", "run-ended", 8,
         "command simulate wait-files HOLD held 1 command stop command stop wait", 0, true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Scene scene = write_scene("stopped_held", c.last);
        const fs::path hold = make_temp_dir("hold");
        std::string steps = c.steps;
        if (steps.find("HOLD") != std::string::npos) steps.replace(steps.find("HOLD"), 4, "'" + hold.string() + "'");
        const char* said_as = c.signal ? "signal" : "stop";
        const Stopper stop = [&](pid_t pid, const std::function<HostRun()>& output) {
            if (c.signal) {
                EXPECT_TRUE(wait_for([&] { return fs::exists(hold / "held") && !output().of("timeout").empty(); }))
                    << output().text();
                std::this_thread::sleep_for(std::chrono::milliseconds(600));
                ::kill(pid, c.signal);
            }
            EXPECT_TRUE(wait_for([&] { return !output().of(said_as).empty(); })) << output().text();
            std::ofstream((hold / "release").string()) << "";
        };
        const HostRun a = run_signalled(scene, steps, stop, [&](const HostRun&) { return fs::exists(hold / "held"); },
                                        120, "env 'NBX_HOLD_POINT=" + std::string(c.point) + " " + hold.string() + "'");
        ASSERT_EQ(a.of(said_as).size(), c.said) << a.text();
        const std::string said = a.of(said_as)[0];
        EXPECT_EQ(said.find("abandoning the frame in progress") == std::string::npos, c.kept) << a.text();
        if (std::string(c.point) == "run-ended") {
            for (const std::string& line : a.of(said_as)) {
                EXPECT_EQ(line, "command stop (1025073): the run has already ended; there is nothing to stop")
                    << a.text();
            }
        }
        EXPECT_EQ(a.has("[failure]"), !c.kept) << a.text();
        const std::map<int, std::string> held = cache_frame_files(scene.cache());
        ASSERT_FALSE(held.empty()) << a.text();
        const int last = held.rbegin()->first;
        ASSERT_EQ(held.size(), size_t(last) + 1) << frame_numbers(frames_of(scene.cache()));
        for (const auto& [n, file] : held) EXPECT_FALSE(channels_of(file).empty()) << "frame " << n << " is not whole";
        const fs::path state = scene.cache() / "LastSimState.bcf";
        if (c.kept) {
            EXPECT_EQ(a.exit_code, 0) << a.text();
            EXPECT_EQ(last, c.last);
            SimulationCacheFrame kept_state(state.string(), 4);
            ASSERT_TRUE(kept_state.read()) << a.text();
            EXPECT_EQ(kept_state.frame_time().frame, c.last);
            const HostRun b = run(scene, "command continue wait");
            EXPECT_EQ(b.exit_code, 0) << b.text();
            EXPECT_TRUE(b.has("nothing is left to simulate")) << b.text();
            continue;
        }
        // The frame held is the one the plug-in's log says it abandoned:
        // the one after the last in the folder.
        EXPECT_EQ(a.exit_code, 1) << a.text();
        EXPECT_EQ(fs::file_size(state), 0u);
        ASSERT_FALSE(a.of("log").empty()) << a.text();
        const std::string log = read_file(a.of("log")[0]);
        EXPECT_NE(log.find("Frame " + std::to_string(last + 1) + " abandoned: the run was aborted"), std::string::npos)
            << log;
    }
}

// A stop ends a step that plays frames (the particles step, the 2023
// viewport's draw) between frames, as it ends a simulation's run, also
// where its range would never end: the frames so far are shown, the
// particles' file (which holds every frame of the range or none) is not
// written, and the exit is a stop's with the step left to do.
TEST(SimulationRestart, AStopEndsAStepOfFramesBetweenFrames) {
    const Stopper no_signal = [](pid_t, const std::function<HostRun()>&) {};
    const struct {
        const char* what;
        std::string steps;  // FILE names the particles' file
        const char* lines;  // the kind of the step's line of a frame
        Stopper stop;
        int timeout;
        int code;
        std::string result;
        std::string plugin = NBX_PLUGIN_R15;
    } cases[] = {
        {"particles, SIGTERM", "particles /Particles 0 2147483647 FILE", "particles", at_once({SIGTERM}), 120, 6,
         "stopped by SIGTERM"},
        // Without a file: the frames a limit lets pass would fill the memory.
        {"particles, a time limit", "particles /Particles 0 2147483647", "particles", no_signal, 10, 3,
         "time limit reached (--timeout 10)"},
        {"the 2023 viewport's draw, SIGTERM", "draw 0..2147483647 PICTURES 8 8", "draw", at_once({SIGTERM}), 120, 6,
         "stopped by SIGTERM", NBX_PLUGIN_2023},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scene scene;
        scene.dir = make_temp_dir("frames_stopped");
        scene.file = scene.dir + "/particle_plume.json";
        std::string text = read_file(std::string(NBX_SOURCE_DIR) + "/tests/data/host/particle_plume.json");
        const std::string end = R"("max": {"frame": 20})";
        ASSERT_NE(text.find(end), std::string::npos);
        text.replace(text.find(end), end.size(), R"("max": {"frame": 2147483647})");
        rewrite(scene, text);
        const std::string file = scene.dir + "/particles.txt";
        std::string steps = c.steps;
        for (const auto& [word, path] : {std::pair<std::string, std::string>{"FILE", file},
                                         {"PICTURES", scene.dir + "/f%04d.png"}})
            if (steps.find(word) != std::string::npos) steps.replace(steps.find(word), word.size(), "'" + path + "'");
        const HostRun r = run_signalled(
            scene, steps, c.stop, [&](const HostRun& out) { return out.of(c.lines).size() >= 3; }, c.timeout, "",
            c.plugin);
        EXPECT_EQ(r.exit_code, c.code) << r.text();
        EXPECT_GE(r.of(c.lines).size(), 3u) << r.text();
        ASSERT_FALSE(r.of("result").empty()) << r.text();
        EXPECT_EQ(r.of("result")[0], c.result) << r.text();
        EXPECT_FALSE(fs::exists(file));
    }
}

// A start frame far below 0, with the example's turbulence on, simulates,
// and a stop signal ends the run after its frame like any other.
TEST(SimulationRestart, AStartFrameFarBelowZeroSimulatesAndStops) {
    Scene scene;
    scene.dir = make_temp_dir("far_start");
    scene.file = scene.dir + "/plume.json";
    std::string text = read_file(std::string(NBX_SOURCE_DIR) + "/examples/plume/plume.json");
    for (const auto& [from, to] : std::vector<SceneEdit>{voxel_size("8.0"),
                                                         {R"("min": {"frame": 0})", R"("min": {"frame": -2147483648})"}})
        text.replace(text.find(from), from.size(), to);
    rewrite(scene, text);
    // Sent once the first state is stored: the turbulence is set up for the
    // frames after it.
    const auto first_stored = [&](const HostRun&) {
        boost::system::error_code ec;
        for (fs::directory_iterator it(scene.cache(), ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename().string().find("nbx_sim_cache_-2147483648.bcf") != std::string::npos) return true;
        return false;
    };
    const HostRun r = run_signalled(scene, "command simulate wait", at_once({SIGTERM}), first_stored, 60);
    EXPECT_EQ(r.exit_code, 6) << r.text();
    EXPECT_FALSE(r.has("[failure]")) << r.text();
    EXPECT_TRUE(fs::exists(scene.cache() / "LastSimState.bcf")) << r.text();
    EXPECT_GT(fs::file_size(scene.cache() / "LastSimState.bcf"), 0u) << "no frame was finished\n" << r.text();
}

}  // namespace
}  // namespace nbx::test
