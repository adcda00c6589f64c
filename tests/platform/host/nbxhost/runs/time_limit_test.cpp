// The host's time limits: it sets none of its own; one the user sets
// (--timeout, a wait step's seconds) stops the work as Ctrl-C does when it
// is reached: a simulation after its frame, keeping its frames and its
// restart state, so that a continue goes on from there; a render after its
// picture. The host says so and exits with 3.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <sstream>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/regex.hpp>

#include "Core/io/simulation_cache_frame.h"
#include "tests/platform/host/nbxhost/host_fixture.h"
#include "tests/support/other_user.h"
#include "tests/support/reference_image.h"
#include "tests/support/test_hooks.h"

namespace nbx::test {
namespace {

namespace fs = boost::filesystem;

// A range no run gets through before a limit stops it.
constexpr int kEndless = 100000;

std::string host_args(const std::string& plugin, const std::string& scene, const std::string& steps) {
    return "--ui none --plugin " + plugin + " open '" + scene + "' " + steps;
}

// `steps` under the time limit --timeout T, T doubled (from 1 s) until the
// limit falls inside the work, which shows in the host's lines of `kind`
// (`at_least` of them): a machine slow to start may use up T before the
// work begins, and steps the work never reached say nothing of what the
// limit does to it.
HostRun run_within_limit(const std::string& args, const std::string& kind, size_t at_least = 1) {
    for (int seconds = 1;; seconds *= 2) {
        const HostRun r = nbxhost("--timeout " + std::to_string(seconds) + " " + args);
        if (r.of(kind).size() >= at_least || seconds >= 64) return r;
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
        // In the first frame, before the window showed anything of it.
        {"a wait of no seconds", NBX_PLUGIN_R15, "command simulate wait 0 echo skipped", R"(wait: still busy after 0 s)"},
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
                                  "are kept, and \"command continue\" goes on from there (two Ctrl-Cs abandon the frame)";
        ASSERT_GT(said.size(), stops.size()) << a.text();
        const std::string limit = said.substr(0, said.size() - stops.size());
        EXPECT_EQ(said.substr(limit.size()), stops);
        EXPECT_TRUE(boost::regex_match(limit, boost::regex(c.limit))) << limit;
        EXPECT_FALSE(a.has("[echo] skipped")) << a.text();

        const std::map<int, std::string> before = frames_of(plume_cache(scene));
        ASSERT_FALSE(before.empty()) << a.text();
        const int last = before.rbegin()->first;
        // What the exit promises, said from what the run kept.
        EXPECT_TRUE(a.has("[result] " + limit + ": the frames up to " + std::to_string(last) +
                          " and their restart state are kept, and \"command continue\" goes on from there; the "
                          "remaining steps were skipped: echo"))
            << a.text();
        ASSERT_LT(last, kEndless) << "the run was not stopped";
        ASSERT_EQ(before.size(), size_t(last) + 1) << numbers(before);
        EXPECT_TRUE(a.has("[summary] simulate:    " + std::to_string(last + 1) + " frames (0 to " +
                          std::to_string(last) + " of 0 to " + std::to_string(kEndless) + ") in "))
            << a.text();
        // The fields' memory is known, however early the stop came.
        EXPECT_FALSE(a.has("[summary] peak memory: ?")) << a.text();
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

// The host run in the background by a shell, in a process group of its own
// as a scheduler starts a job, its output into a file: a test stops it as
// a scheduler would while it runs.
class BackgroundRun {
public:
    explicit BackgroundRun(const std::string& command) : out_(make_temp_dir("background") + "/out") {
        const std::string cmd = command + " > '" + out_ + "' 2>&1";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (pid_ > 0) ::setpgid(pid_, pid_);
    }
    ~BackgroundRun() {
        if (pid_ > 0 && !reaped_) {
            ::kill(-pid_, SIGKILL);
            finish();
        }
    }
    pid_t pid() const { return pid_; }
    HostRun lines() const {
        HostRun now;
        std::istringstream text(read_file(out_));
        for (std::string l; std::getline(text, l);) now.lines.push_back(l);
        return now;
    }
    bool exited() const {
        siginfo_t info{};
        return pid_ <= 0 || ::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
    }
    // Up to two minutes, or until the run has ended; whether `done` came.
    bool wait_for(const std::function<bool()>& done) const {
        // Long enough for a sanitizer's build on a busy machine.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(300);
        while (!done() && !exited() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return done();
    }
    // Waits for the end: the output, and the exit code (-1 when killed).
    HostRun finish() {
        int status = 0;
        if (pid_ > 0 && !reaped_) ::waitpid(pid_, &status, 0);
        reaped_ = true;
        HostRun r = lines();
        r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return r;
    }

private:
    std::string out_;
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// The host with `args` as a shell command, `options` before them.
std::string host_command(const std::string& args) {
    return "exec '" + std::string(NBX_HOST_EXE) + "' --timeout 120 " + args;
}

int index_of(const HostRun& r, const std::string& kind, size_t nth = 0) {
    int found = -1;
    for (size_t i = 0, seen = 0; i < r.lines.size(); ++i)
        if (r.lines[i].rfind("[" + kind + "] ", 0) == 0 && seen++ == nth) {
            found = int(i);
            break;
        }
    return found;
}

// A render stopped by a time limit or a stop signal finishes the picture in
// progress and stops there: every picture it names is whole, the steps
// after it are skipped, the host says the stop as it comes (while the
// picture is made, not once it is done), after which frame it stopped, and
// exits with 3 (6 after a signal). The same render again with --resume goes
// on after those pictures and ends with the pictures of an uninterrupted
// render. A second signal abandons the picture in progress and ends the
// host at once: the pictures before it stay whole, and the exit is 1 with a
// failure line, which says so of no picture where the first was abandoned.
// A picture the render would not write again the same is no picture to go
// on after: one cut short or damaged since, another user's under its name,
// or one of frames simulated again since (with other settings, the scene
// then set back): the render goes on from there. Pictures rendered in the
// process that simulated their frames are those a fresh process renders:
// the render again goes on after them.
TEST(TimeLimit, AStoppedRenderKeepsItsWholePicturesAndGoesOnWithResume) {
    enum class Stop { limit, signal, two_signals, two_signals_in_the_first };
    // What becomes of the stopped render's pictures before it goes on.
    enum class Spoil { none, cut, damaged, others, stale };
    // A second signal must come while the picture is made: its pictures
    // are large, and no uninterrupted render is made of them.
    const struct {
        const char* what;
        const char* plugin;
        Stop stop;
        int code;
        std::string size;
        Spoil spoil = Spoil::none;
        // The stopped render's steps simulate its frames first.
        bool simulates = false;
    } cases[] = {
        {"a limit, R15", NBX_PLUGIN_R15, Stop::limit, 3, " 480 720"},
        {"a limit, 2023", NBX_PLUGIN_2023, Stop::limit, 3, " 480 720"},
        {"SIGTERM", NBX_PLUGIN_R15, Stop::signal, 6, " 480 720"},
        {"SIGTERM twice", NBX_PLUGIN_R15, Stop::two_signals, 1, " 1600 2400"},
        {"SIGTERM twice in the first picture", NBX_PLUGIN_R15, Stop::two_signals_in_the_first, 1, " 1600 2400"},
        {"the last picture cut to half", NBX_PLUGIN_R15, Stop::limit, 3, " 480 720", Spoil::cut},
        {"a byte of the last picture's image data changed", NBX_PLUGIN_R15, Stop::limit, 3, " 480 720",
         Spoil::damaged},
        {"the last picture another user's", NBX_PLUGIN_R15, Stop::signal, 6, " 480 720", Spoil::others},
        {"the frames simulated again with other settings, the scene set back", NBX_PLUGIN_R15, Stop::limit, 3,
         " 480 720", Spoil::stale},
        {"rendered in the process that simulated", NBX_PLUGIN_R15, Stop::limit, 3, " 480 720", Spoil::none, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.spoil == Spoil::others && !can_act_as_other_user()) continue;
        const std::string& size = c.size;
        const bool whole_render = c.stop != Stop::two_signals && c.stop != Stop::two_signals_in_the_first;
        const std::string scene = reduced_plume("render_limit", 12);
        ASSERT_EQ(nbxhost(host_args(c.plugin, scene, "command simulate wait")).exit_code, 0);
        const std::string whole = make_temp_dir("whole_pictures");
        if (whole_render) {
            ASSERT_EQ(nbxhost(host_args(c.plugin, scene, "render 0..12 '" + whole + "/f%04d.png'" + size)).exit_code, 0);
        }
        const std::string out = make_temp_dir("pictures");
        const std::string steps = std::string(c.simulates ? "command simulate wait " : "") + "render 0..12 '" + out +
                                  "/f%04d.png'" + size + " echo skipped";
        HostRun r;
        if (c.stop == Stop::limit) {
            // Frames simulated again with other settings differ from frame
            // 2 on: the limit falls after that picture, however busy the
            // machine.
            r = run_within_limit(host_args(c.plugin, scene, steps), "render", c.spoil == Spoil::stale ? 3 : 1);
        } else {
            BackgroundRun b(host_command(host_args(c.plugin, scene, steps)));
            // In the second picture: the stop comes while it is made; or
            // in the first, as soon as the render step began.
            if (c.stop == Stop::two_signals_in_the_first) {
                ASSERT_TRUE(b.wait_for([&] {
                    for (const std::string& step : b.lines().of("step"))
                        if (step.rfind("render", 0) == 0) return true;
                    return false;
                })) << b.lines().text();
            } else {
                ASSERT_TRUE(b.wait_for([&] { return b.lines().of("render").size() >= 1; })) << b.lines().text();
            }
            ::kill(b.pid(), SIGTERM);
            if (c.stop == Stop::two_signals || c.stop == Stop::two_signals_in_the_first) {
                ASSERT_TRUE(b.wait_for([&] { return !b.lines().of("signal").empty(); })) << b.lines().text();
                std::this_thread::sleep_for(std::chrono::milliseconds(600));
                ::kill(b.pid(), SIGTERM);
            }
            r = b.finish();
        }
        EXPECT_EQ(r.exit_code, c.code) << r.text();
        const std::vector<std::string> rendered = r.of("render");
        if (c.stop == Stop::two_signals_in_the_first) {
            EXPECT_TRUE(rendered.empty()) << r.text();
            EXPECT_TRUE(r.has("[failure] a second request abandoned the picture in progress; no picture of its range "
                              "is whole yet"))
                << r.text();
            continue;
        }
        ASSERT_FALSE(rendered.empty()) << r.text();
        ASSERT_LT(rendered.size(), 13u) << "the render was not stopped\n" << r.text();
        const int last = int(rendered.size()) - 1;
        // Only whole pictures are left, no temporary of the one in progress.
        // An exit at once may come between a picture's rename and its line:
        // that picture is whole, and a render with --resume skips it.
        size_t files = 0;
        for (fs::directory_iterator it(out), end; it != end; ++it) {
            ++files;
            EXPECT_TRUE(boost::regex_match(it->path().filename().string(), boost::regex(R"(f00[01][0-9]\.png)")))
                << it->path();
            EXPECT_FALSE(read_png8(it->path().string()).empty()) << it->path();
        }
        if (c.stop == Stop::two_signals) {
            EXPECT_TRUE(files == rendered.size() || files == rendered.size() + 1) << files;
        } else {
            EXPECT_EQ(files, rendered.size());
        }
        for (int frame = 0; frame <= last; ++frame) {
            char png[32];
            std::snprintf(png, sizeof png, "/f%04d.png", frame);
            const Image8 picture = read_png8(out + png);
            EXPECT_FALSE(picture.empty()) << png;
            if (whole_render) {
                EXPECT_TRUE(picture.rgba == read_png8(whole + png).rgba) << png;
            }
        }
        // Said as it came: before the picture it fell in was written (with
        // two signals, the host waited for the first one's line before the
        // second, and that picture was never written).
        const std::string stop_kind = c.stop == Stop::limit ? "timeout" : "signal";
        ASSERT_GE(index_of(r, stop_kind), 0) << r.text();
        if (c.stop != Stop::two_signals) {
            EXPECT_LT(index_of(r, stop_kind), index_of(r, "render", size_t(last))) << r.text();
        }
        EXPECT_FALSE(r.has("[echo] skipped")) << r.text();
        const std::string stopped = c.stop == Stop::limit ? kTimeout : "stopped by SIGTERM";
        if (c.stop == Stop::two_signals) {
            EXPECT_TRUE(r.has("[failure] a second request abandoned the picture in progress; the pictures up to frame " +
                              std::to_string(last) + " are whole"))
                << r.text();
        } else {
            const std::vector<std::string> results = r.of("result");
            ASSERT_GE(results.size(), 2u) << r.text();
            EXPECT_TRUE(boost::regex_match(results[0], boost::regex("render: stopped after frame " +
                                                                    std::to_string(last) + ": " + stopped)))
                << r.text();
            EXPECT_TRUE(boost::regex_match(
                results[1], boost::regex(stopped + ": the pictures up to frame " + std::to_string(last) +
                                         " are whole, and the render again with --resume goes on after them; the "
                                         "remaining steps were skipped: echo")))
                << r.text();
        }
        if (!whole_render) continue;
        // The first picture the render goes on from.
        int from = last + 1;
        char spoiled[32];
        std::snprintf(spoiled, sizeof spoiled, "/f%04d.png", last);
        const std::string picture = out + spoiled;
        if (c.spoil == Spoil::cut) {
            fs::resize_file(picture, fs::file_size(picture) / 2);
            from = last;
        } else if (c.spoil == Spoil::damaged) {
            // A byte in the middle of the first image data chunk: its
            // checksum no longer holds.
            std::string bytes = read_file(picture);
            const size_t idat = bytes.find("IDAT");
            ASSERT_NE(idat, std::string::npos);
            const size_t length = (size_t(uint8_t(bytes[idat - 4])) << 24) | (size_t(uint8_t(bytes[idat - 3])) << 16) |
                                  (size_t(uint8_t(bytes[idat - 2])) << 8) | size_t(uint8_t(bytes[idat - 1]));
            bytes[idat + 4 + length / 2] ^= 0x10;
            std::ofstream(picture, std::ios::binary | std::ios::trunc) << bytes;
            from = last;
        } else if (c.spoil == Spoil::others) {
            ASSERT_EQ(::chown(picture.c_str(), kOtherUser, kOtherGroup), 0);
            from = last;
        } else if (c.spoil == Spoil::stale) {
            const std::string text = read_file(scene);
            const std::map<int, std::string> before = frames_of(plume_cache(scene));
            std::ofstream(scene, std::ios::trunc) << edited(text, {{R"("1005": 40.0)", R"("1005": 55.0)"}});
            ASSERT_EQ(nbxhost("--answer 10085=yes " + host_args(c.plugin, scene, "command simulate wait")).exit_code, 0);
            std::ofstream(scene, std::ios::trunc) << text;
            const std::map<int, std::string> after = frames_of(plume_cache(scene));
            for (int frame = 0; frame <= last && from > last; ++frame)
                if (after.at(frame) != before.at(frame)) from = frame;
            ASSERT_LE(from, last) << "the other settings changed none of the frames the pictures show";
            // The pictures of the frames as they are now.
            ASSERT_EQ(nbxhost(host_args(c.plugin, scene, "render 0..12 '" + whole + "/f%04d.png'" + size)).exit_code, 0);
        }
        const HostRun again =
            nbxhost("--resume " + host_args(c.plugin, scene, "render 0..12 '" + out + "/f%04d.png'" + size));
        ASSERT_EQ(again.exit_code, 0) << again.text();
        if (from > 0) {
            EXPECT_TRUE(again.has("[render] the pictures from frame 0 to " + std::to_string(from - 1) +
                                  " are there, whole: going on from frame " + std::to_string(from)))
                << again.text();
        } else {
            EXPECT_EQ(again.text().find("are there, whole"), std::string::npos) << again.text();
        }
        EXPECT_EQ(again.of("render").size(), size_t(13 - from + (from > 0 ? 1 : 0))) << again.text();
        for (int frame = 0; frame <= 12; ++frame) {
            char png[32];
            std::snprintf(png, sizeof png, "/f%04d.png", frame);
            EXPECT_TRUE(read_png8(out + png).rgba == read_png8(whole + png).rgba) << png;
        }
        // Another user's file is replaced only as a render without --resume
        // replaces it: here, by root, keeping its owner.
        if (c.spoil == Spoil::others) {
            struct stat st;
            ASSERT_EQ(::stat(picture.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, kOtherUser);
        }
    }
}

// A limit that falls in the range's last frame, or in the only picture of
// a render, with no step left, stopped nothing: the work is whole, the host
// says so and exits with 0, and a continue finds nothing left. The run is
// held after its last frame, before its restart state, so that the wait's
// limit falls in its end whatever the machine's pace; the render's limit
// grows until it falls in the picture.
TEST(TimeLimit, ALimitThatFallsInTheLastFrameOrPictureLeavesTheWorkDone) {
    NBX_SKIP_WITHOUT_TEST_HOOKS();
    const std::string scene = reduced_plume("last_frame", 1);
    const std::string plugin = NBX_PLUGIN_R15;
    HeldHostRun held(host_args(plugin, scene, "command simulate wait-frames 2 wait 0.3"), "restart-state");
    ASSERT_TRUE(held.reached());
    // Released once the host said the limit.
    held.wait_for([](const HostRun& r) { return !r.of("timeout").empty(); });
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

    // The host's own limit, reached once the run has stored its last frame
    // while the wait finishes: the line says so, and the exit is 0. The
    // limit is doubled until the run is held before it is reached.
    bool checked = false;
    for (int seconds = 2; seconds <= 64 && !checked; seconds *= 2) {
        SCOPED_TRACE("--timeout " + std::to_string(seconds));
        const std::string again = reduced_plume("last_frame_timeout", 1);
        const auto start = std::chrono::steady_clock::now();
        HeldHostRun late("--timeout " + std::to_string(seconds) + " " +
                             host_args(plugin, again, "command simulate wait"),
                         "restart-state");
        if (!late.reached() || std::chrono::steady_clock::now() - start > std::chrono::seconds(seconds) / 2) continue;
        late.wait_for([](const HostRun& r) { return !r.of("timeout").empty(); });
        const HostRun t = late.release();
        ASSERT_EQ(t.of("timeout").size(), 1u) << t.text();
        EXPECT_NE(t.of("timeout")[0].find("stopping after the frame in progress, the last of the run's range: with it "
                                          "the work is done"),
                  std::string::npos)
            << t.text();
        EXPECT_EQ(t.exit_code, 0) << t.text();
        EXPECT_TRUE(t.has("with nothing left to do: the work is done")) << t.text();
        checked = true;
    }
    EXPECT_TRUE(checked) << "the run never reached its end before the limit";

    const std::string out = make_temp_dir("one_picture");
    HostRun r;
    // Steps of half again: a picture this size takes longer than the
    // step, however busy the machine, so the limit falls in it.
    for (double seconds = 0.25; seconds <= 64; seconds *= 1.5) {
        r = nbxhost("--timeout " + std::to_string(seconds) + " " +
                    host_args(plugin, scene, "render 1 '" + out + "/one.png' 960 1440"));
        if (!r.of("render").empty() && !r.of("timeout").empty()) break;
    }
    ASSERT_FALSE(r.of("timeout").empty()) << "the limit never fell in the picture\n" << r.text();
    EXPECT_EQ(r.exit_code, 0) << r.text();
    ASSERT_EQ(r.of("render").size(), 1u) << r.text();
    EXPECT_EQ(count_pixels(out + "/one.png", [](int, int, int) { return true; }), 960 * 1440);
    ASSERT_EQ(r.of("result").size(), 2u) << r.text();
    EXPECT_TRUE(boost::regex_match(r.of("result")[0], boost::regex(R"(time limit reached \(--timeout [0-9.]+\) )"
                                                                   "with nothing left to do: the work is done")))
        << r.text();
}

// The farm's job that docs/host.md shows, scripts/farm-job, run as
// written: render words it cannot use refused before anything is
// simulated, a shot simulated and rendered in chunks of a short limit, the
// job stopped by a scheduler's SIGTERM as it starts, killed while a
// continue has stored frames past its restart state, stopped by a SIGTERM
// just after a chunk's own limit, offered its scene with a setting edited
// (it stops, naming it, and keeps every frame), then stopped by a SIGTERM
// while it renders, each time started again from the top, ends with the
// frames, the restart state and the pictures of an uninterrupted run. Its
// finished shot without its restart state, in a scene that asks before a
// run replaces a folder's frames, is kept whole: the job answers no
// question for the user, says what is there and fails.
TEST(TimeLimit, TheFarmJobFinishesAShotThroughLimitsAKillAndAStop) {
    // On one thread the shot takes a few chunks to simulate and a few to
    // render, on a quick machine and in a slow build alike: a chunk is a
    // quarter of the uninterrupted run's time, half a second at least.
    const int last = 30;
    const std::string frames = "0..30:3", size = " 320 480";
    const std::vector<SceneEdit> shot = {voxel_size("2"), {R"("max": {"frame": 48})", R"("max": {"frame": 30})"}};
    const std::string whole = plume_copy("farm_whole", shot);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(run_host(NBX_HOST_EXE, host_args(NBX_PLUGIN_R15, whole, "command simulate wait"), "env OMP_NUM_THREADS=1 ")
                  .exit_code,
              0);
    const double chunk =
        std::max(0.5, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 4);
    const std::string whole_pictures = make_temp_dir("farm_whole_pictures");
    ASSERT_EQ(nbxhost(host_args(NBX_PLUGIN_R15, whole, "render " + frames + " '" + whole_pictures + "/f%04d.png'" + size))
                  .exit_code,
              0);

    const std::string scene = plume_copy("farm", shot);
    const std::string pictures = make_temp_dir("farm_pictures");
    const fs::path build = fs::path(NBX_HOST_EXE).parent_path().parent_path().parent_path();
    const std::string job = "exec env OMP_NUM_THREADS=1 NBX_BUILD_DIR='" + build.string() + "' NBX_PLUGIN='" +
                            NBX_PLUGIN_R15 + "' NBX_CHUNK_SECONDS=" + std::to_string(chunk) + " '" + NBX_SOURCE_DIR + "/scripts/farm-job' '" +
                            scene + "' " + frames + " '" + pictures + "/f%04d.png'" + size;
    const std::filesystem::path cache = plume_cache(scene);
    // Frames past the scene's range, a picture whose pixels no machine
    // holds: the job's check opens the scene and refuses them, naming them,
    // before anything is simulated.
    const struct {
        std::string words;
        const char* says;
    } refusals[] = {
        {"0..33:3 '" + pictures + "/f%04d.png'" + size, "frame 33 of \"0..33:3\" is after the scene's last frame"},
        {frames + " '" + pictures + "/f%04d.png' 1000000 1000000", "a picture of 1000000 x 1000000 pixels needs"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.words);
        BackgroundRun job_run("exec env NBX_BUILD_DIR='" + build.string() + "' NBX_PLUGIN='" + NBX_PLUGIN_R15 + "' '" +
                              NBX_SOURCE_DIR + "/scripts/farm-job' '" + scene + "' " + c.words);
        const HostRun refused = job_run.finish();
        EXPECT_EQ(refused.exit_code, 2) << refused.text();
        EXPECT_TRUE(refused.has(c.says)) << refused.text();
        EXPECT_FALSE(fs::exists(cache.string())) << "simulated before the words were read";
    }
    // The state is read from a copy: a reader of the file itself holds it
    // (a shared lock), and the run's next write of it would find it held.
    const std::string state_copy = make_temp_dir("farm_state") + "/state.bcf";
    const auto past_state = [&] {
        const std::string bytes = read_file((cache / "LastSimState.bcf").string());
        if (bytes.empty()) return false;
        std::ofstream(state_copy, std::ios::binary | std::ios::trunc) << bytes;
        SimulationCacheFrame state(state_copy, 4);
        if (!state.read()) return false;
        const std::map<int, std::string> stored = cache_frame_files(cache.string());
        return !stored.empty() && stored.rbegin()->first > state.frame_time().frame;
    };
    std::string said;   // what every chunk said
    // Whether a host of this job still runs.
    const auto host_running = [&] {
        for (fs::directory_iterator it("/proc"), end; it != end; ++it) {
            const std::string cmdline = read_file((it->path() / "cmdline").string());
            if (cmdline.find("nbxhost") != std::string::npos && cmdline.find(scene) != std::string::npos) return true;
        }
        return false;
    };
    {
        // Its chunk goes with a job killed however the kill reaches it: a
        // host that sleeps, in a build folder of its own, outlives no job.
        const std::string fake = make_temp_dir("farm_fake_build");
        fs::create_directories(fake + "/platform/host");
        // Each answers the job's check of the render's words first.
        const std::string checked = "#!/bin/sh\n[ \"$1\" = --check ] && exit 0\n";
        std::ofstream(fake + "/platform/host/nbxhost") << checked << "echo $$ > '" << fake << "/pid.tmp'\nmv '"
                                                        << fake << "/pid.tmp' '" << fake << "/pid'\nexec sleep 60\n";
        fs::permissions(fake + "/platform/host/nbxhost", fs::perms::owner_all);
        BackgroundRun sleeping("exec env NBX_BUILD_DIR='" + fake + "' '" + NBX_SOURCE_DIR + "/scripts/farm-job' '" +
                               scene + "' 0..1 '" + pictures + "/f%04d.png'");
        ASSERT_TRUE(sleeping.wait_for([&] { return fs::exists(fake + "/pid"); })) << sleeping.lines().text();
        const pid_t chunk = std::stoi(read_file(fake + "/pid"));
        ::kill(sleeping.pid(), SIGKILL);
        sleeping.finish();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (::kill(chunk, 0) == 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_NE(::kill(chunk, 0), 0) << "the killed job's chunk goes on";

        // A stop signal ends the job as a stop, 6, however its chunk ends:
        // where it meets the chunk's own limit (the chunk, told to stop,
        // ends with 3), and where it ends the chunk before the host could
        // take it as a stop (the chunk dies of it), sent to the job alone
        // or to its whole group.
        const struct {
            const char* what;
            const char* chunk;  // what the chunk does, once started
            bool group;
        } stops[] = {
            {"a stop that meets the chunk's limit", "trap 'kill $!; exit 3' TERM\nsleep 60 &\nwait\nexit 3\n", false},
            {"a chunk that dies of the stop", "exec sleep 60\n", false},
            {"a chunk that dies of the group's stop", "exec sleep 60\n", true},
        };
        for (const auto& c : stops) {
            SCOPED_TRACE(c.what);
            fs::remove(fake + "/started");
            std::ofstream(fake + "/platform/host/nbxhost", std::ios::trunc)
                << checked << "touch '" << fake << "/started'\n" << c.chunk;
            BackgroundRun limited("exec env NBX_BUILD_DIR='" + fake + "' '" + NBX_SOURCE_DIR + "/scripts/farm-job' '" +
                                  scene + "' 0..1 '" + pictures + "/f%04d.png'");
            ASSERT_TRUE(limited.wait_for([&] { return fs::exists(fake + "/started"); })) << limited.lines().text();
            ::kill(c.group ? -limited.pid() : limited.pid(), SIGTERM);
            EXPECT_EQ(limited.finish().exit_code, 6);
        }
    }
    // Whether the job's shell takes SIGTERM yet: its handler is the first
    // thing it sets.
    const auto takes_stops = [](pid_t pid) {
        std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
        const std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("SigCgt:", 0) == 0)
                return cmdline.find("farm-job") != std::string::npos &&
                       (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGTERM - 1))) != 0;
        return false;
    };
    // A scheduler's SIGTERM as the job starts, at its first instruction
    // and a little later (its check, its first chunk loading): a stop.
    for (const int ms : {0, 30, 90}) {
        SCOPED_TRACE(std::to_string(ms) + " ms after the job took stops");
        BackgroundRun job_run(job);
        ASSERT_TRUE(job_run.wait_for([&] { return takes_stops(job_run.pid()); })) << job_run.lines().text();
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        ::kill(-job_run.pid(), SIGTERM);
        const HostRun stopped = job_run.finish();
        EXPECT_EQ(stopped.exit_code, 6) << stopped.text();
        said += stopped.text();
    }
    {
        // The job's script alone is killed, as `kill -9` on the job's
        // process kills it: its host goes with it, and the job started
        // again finds the folder free.
        BackgroundRun job_run(job);
        ASSERT_TRUE(job_run.wait_for(past_state)) << job_run.lines().text();
        ::kill(job_run.pid(), SIGKILL);
        said += job_run.finish().text();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (host_running() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_FALSE(host_running()) << "the killed job's host goes on";
    }
    {
        // A scheduler's SIGTERM just after a chunk's own limit struck, as
        // its wall clock strikes with it: one stop, which keeps the frame.
        BackgroundRun job_run(job);
        ASSERT_TRUE(job_run.wait_for([&] { return job_run.lines().has("[timeout] "); })) << job_run.lines().text();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::kill(-job_run.pid(), SIGTERM);
        const HostRun stopped = job_run.finish();
        EXPECT_EQ(stopped.exit_code, 6) << stopped.text();
        EXPECT_FALSE(stopped.has("abandoning the frame")) << stopped.text();
        said += stopped.text();
    }
    {
        // The scene edited between two runs of the job: it stops, naming
        // the setting, and keeps every frame; set back, it goes on.
        const std::string text = read_file(scene);
        const std::string buoyancy = R"("1005": 40.0)";
        ASSERT_NE(text.find(buoyancy), std::string::npos);
        std::string edited = text;
        edited.replace(edited.find(buoyancy), buoyancy.size(), R"("1005": 55.0)");
        std::ofstream(scene, std::ios::trunc) << edited;
        const std::map<int, std::string> before = frames_of(cache);
        BackgroundRun job_run(job);
        const HostRun refused = job_run.finish();
        EXPECT_EQ(refused.exit_code, 1) << refused.text();
        EXPECT_TRUE(refused.has("1005 OVOLUME_TEMPERATURE_BUOYANCY 40 \u2192 55")) << refused.text();
        EXPECT_TRUE(frames_of(cache) == before) << "the frames changed";
        std::ofstream(scene, std::ios::trunc) << text;
    }
    const auto pictures_made = [&] {
        size_t n = 0;
        for (fs::directory_iterator it(pictures), end; it != end; ++it) n += it->path().extension() == ".png";
        return n;
    };
    {
        BackgroundRun job_run(job);
        ASSERT_TRUE(job_run.wait_for([&] { return pictures_made() >= 2; })) << job_run.lines().text();
        ::kill(-job_run.pid(), SIGTERM);
        const HostRun stopped = job_run.finish();
        EXPECT_EQ(stopped.exit_code, 6) << stopped.text();
        EXPECT_TRUE(stopped.has("[signal] SIGTERM: stopping")) << stopped.text();
        said += stopped.text();
    }
    BackgroundRun job_run(job);
    const HostRun done = job_run.finish();
    EXPECT_EQ(done.exit_code, 0) << done.text();
    EXPECT_TRUE(done.has("nothing is left to simulate")) << done.text();
    said += done.text();
    // The work went in chunks: the limit ended some.
    EXPECT_NE(said.find("[timeout] "), std::string::npos) << said;

    const std::map<int, std::string> after = frames_of(cache), reference = frames_of(plume_cache(whole));
    ASSERT_EQ(numbers(after), numbers(reference));
    for (const auto& [n, bytes] : reference) EXPECT_TRUE(after.at(n) == bytes) << "frame " << n << " differs";
    EXPECT_TRUE(read_file((cache / "LastSimState.bcf").string()) ==
                read_file((plume_cache(whole) / "LastSimState.bcf").string()))
        << "the restart states differ";
    for (int frame = 0; frame <= last; frame += 3) {
        char png[32];
        std::snprintf(png, sizeof png, "/f%04d.png", frame);
        EXPECT_TRUE(read_png8(pictures + png).rgba == read_png8(whole_pictures + png).rgba) << png;
    }
    EXPECT_EQ(pictures_made(), size_t(last / 3 + 1));

    // The finished shot run again on a disk with no room for its restart
    // state (files limited to less than it, a picture's room left) and a
    // picture gone: the job writes only what it must, so it ends with the
    // work done, the picture made again, and every file of the cache folder
    // the very file it was (no frame or state written again).
    {
        const auto files = [&] {
            std::map<std::string, std::pair<ino_t, int64_t>> out;
            for (fs::directory_iterator it(cache.string()), end; it != end; ++it) {
                struct stat st {};
                if (::lstat(it->path().c_str(), &st) == 0 && it->path().extension() == ".bcf")
                    out[it->path().filename().string()] = {st.st_ino,
                                                           int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
            }
            return out;
        };
        const auto before = files();
        const std::string state = read_file((cache / "LastSimState.bcf").string());
        const std::string gone = pictures + "/f0030.png";
        const uintmax_t room = state.size() - 1;
        for (fs::directory_iterator it(pictures), end; it != end; ++it)
            ASSERT_LT(fs::file_size(it->path()), room) << "no room for a picture either";
        fs::remove(gone);
        BackgroundRun job_run("trap '' XFSZ; exec prlimit --fsize=" + std::to_string(room) + " " + job.substr(job.find("env ")));
        const HostRun again = job_run.finish();
        EXPECT_EQ(again.exit_code, 0) << again.text();
        EXPECT_TRUE(again.has("nothing is left to simulate")) << again.text();
        EXPECT_TRUE(read_png8(gone).rgba == read_png8(whole_pictures + "/f0030.png").rgba) << again.text();
        EXPECT_TRUE(read_file((cache / "LastSimState.bcf").string()) == state) << "the restart state changed";
        EXPECT_TRUE(files() == before) << "a cache file was written again";
    }

    // The finished shot without its restart state, in a scene that asks
    // before a run replaces a folder's frames: every frame stays.
    {
        std::string text = read_file(scene);
        const std::string ask = R"("1007": false)";
        ASSERT_NE(text.find(ask), std::string::npos);
        text.replace(text.find(ask), ask.size(), R"("1007": true)");
        std::ofstream(scene, std::ios::trunc) << text;
        std::filesystem::remove(cache / "LastSimState.bcf");
        BackgroundRun job_run(job);
        const HostRun refused = job_run.finish();
        EXPECT_EQ(refused.exit_code, 1) << refused.text();
        EXPECT_TRUE(refused.has("but no restart state to go on from")) << refused.text();
        EXPECT_TRUE(refused.has("every frame of the range is there: the shot is finished")) << refused.text();
        EXPECT_FALSE(refused.has("[question] 10085")) << refused.text();
        EXPECT_TRUE(frames_of(cache) == reference) << "the finished shot's frames changed";
    }
}

// A limit that falls while a continue reads its restart state lets the
// continue's first frame finish, as a new run's: a continue stopped before
// it stored a frame would leave the state it started from, and the next
// chunk of a farm job would be stopped the same way, for ever. On a folder
// whose range is done the continue finds nothing left: the work is done.
TEST(TimeLimit, ALimitWhileAContinueReadsItsStateLetsItsFirstFrameFinish) {
    NBX_SKIP_WITHOUT_TEST_HOOKS();
    const struct {
        const char* what;
        const char* first_steps;
        int last;   // far beyond the stop for the stopped run
        int code;
        size_t more_frames;
    } cases[] = {
        {"a stopped run", "command simulate wait-frames 3 command stop wait", 200, 3, 1},
        {"a range done", "command simulate wait", 5, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string scene = reduced_plume("continue_limit", c.last);
        ASSERT_EQ(nbxhost(host_args(NBX_PLUGIN_R15, scene, c.first_steps)).exit_code, 0);
        const size_t before = frames_of(plume_cache(scene)).size();
        // Room for a busy machine to reach the hold before the limit.
        const auto start = std::chrono::steady_clock::now();
        HeldHostRun held("--timeout 4 " + host_args(NBX_PLUGIN_R15, scene, "command continue wait"),
                         "restart-state-listed");
        ASSERT_TRUE(held.reached());
        std::this_thread::sleep_until(start + std::chrono::milliseconds(4500));
        const HostRun r = held.release();
        ASSERT_EQ(r.of("timeout").size(), 1u) << r.text();
        EXPECT_EQ(r.exit_code, c.code) << r.text();
        EXPECT_EQ(frames_of(plume_cache(scene)).size(), before + c.more_frames) << r.text();
    }
}

// A limit reached while the plug-in starts (a thousandth of a second is
// gone before its library is loaded) leaves out every step, the first one
// too, as the host says.
TEST(TimeLimit, ALimitReachedBeforeTheStepsLeavesThemAllOut) {
    const HostRun r = nbxhost("--timeout 0.001 --ui none --plugin " + std::string(NBX_PLUGIN_R15) +
                              " echo first echo second");
    // Nothing was made: the steps again would end the same way, so the
    // exit is no "go on" (a farm job would loop on it for ever).
    EXPECT_EQ(r.exit_code, 1) << r.text();
    EXPECT_TRUE(r.has("[timeout] time limit reached (--timeout 0.001): stopping after the step in progress; the "
                      "remaining steps are skipped"))
        << r.text();
    EXPECT_TRUE(r.has("[failure] time limit reached (--timeout 0.001) before any work began: nothing was made, and "
                      "the steps again would end the same way; give them more time"))
        << r.text();
    EXPECT_TRUE(r.has("[result] time limit reached (--timeout 0.001), and nothing was made; the remaining steps were "
                      "skipped: echo, echo"))
        << r.text();
    EXPECT_FALSE(r.has("[echo]")) << r.text();
}

}  // namespace
}  // namespace nbx::test
