// Runs through the headless host that go on from an earlier run, that the
// plug-in refuses or that cannot write their frames: Continue from the
// restart state; scenes, emitters and cache folders it cannot use, each of
// which must leave the frames of the earlier run as they were; frames that
// cannot be written. And the container's status line.

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

TEST(SimulationRestart, ContinueResumesFromTheRestartStateAndKeepsTheEarlierFrames) {
    // The whole range in one run, for comparison.
    const Scene whole = write_scene("whole", 6);
    const HostRun w = run(whole, "command simulate wait");
    ASSERT_EQ(w.exit_code, 0) << w.text();
    const std::map<int, std::string> reference = cache_frame_files(whole.cache());
    ASSERT_EQ(frame_numbers(reference), "0 1 2 3 4 5 6 ");

    // Frames 0 to 3, then the range extended and continued to 6.
    const Scene part = write_scene("part", 3);
    const HostRun a = run(part, "command simulate wait");
    ASSERT_EQ(a.exit_code, 0) << a.text();
    const std::map<int, std::string> before = frames_of(part.cache());
    ASSERT_EQ(frame_numbers(before), "0 1 2 3 ");
    ASSERT_GT(fs::file_size(part.cache() / "LastSimState.bcf"), 0u);
    // A folder under the name of a frame beyond the state is no frame: the
    // continue goes on from the state all the same, and leaves it be.
    std::string beyond = cache_frame_files(part.cache()).at(3);
    beyond.replace(beyond.size() - 14, 10, "0000000040");
    fs::create_directory(beyond);
    rewrite(part, scene_text(6));
    const HostRun b = run(part, "command continue wait", "--verbose ");
    ASSERT_EQ(b.exit_code, 0) << b.text();
    EXPECT_TRUE(b.has("[dialog 1023906] 100106 \"Ready\"")) << b.text();
    EXPECT_FALSE(b.has("cannot be used")) << b.text();
    EXPECT_TRUE(b.has("frames:      " + part.cache().string() + " (7 frame files")) << b.text();
    EXPECT_TRUE(fs::is_directory(beyond));
    fs::remove(beyond);
    const std::map<int, std::string> after = frames_of(part.cache());
    ASSERT_EQ(frame_numbers(after), "0 1 2 3 4 5 6 ");
    for (int n = 0; n <= 3; ++n) EXPECT_TRUE(after.at(n) == before.at(n)) << "frame " << n << " changed";
    const std::map<int, std::string> continued = cache_frame_files(part.cache());
    // Interrupted or not, the run computes the same frames: the restart
    // state holds every simulated channel and the velocity exactly (here the
    // cells come out bit for bit the same, and so do the files).
    for (int n = 0; n <= 6; ++n) {
        EXPECT_EQ(difference(continued.at(n), reference.at(n)), "") << "frame " << n;
        EXPECT_TRUE(read_file(continued.at(n)) == read_file(reference.at(n))) << "frame " << n << " differs";
    }
    // The comparison sees the smoke move and covers the velocity.
    EXPECT_NE(difference(continued.at(5), reference.at(6)), "");
    EXPECT_EQ(channels_of(reference.at(6)).count("velocity.u"), 1u);
}

// Whatever channels a scene simulates and caches (each of the four alone,
// the container's defaults among them, all four, the velocity's cache with
// them or alone), a run the user stops goes on with a continue, in both
// plug-in builds, and ends with the frames and the restart state of the
// uninterrupted run, byte for byte. Beside its channels the restart state
// carries values of the run (the record's digest, the wind the velocity
// holds), which come first by name where no density, fuel or burn is
// simulated: the continue holds the scene against the grid of the state's
// channels, not against those values.
TEST(SimulationRestart, AStoppedRunOfAnyChannelsContinuesLikeTheUninterruptedRun) {
    const int last = 5;
    // The octahedron gives off all four.
    const std::string source = edited(
        kOctahedron, {{R"("1013": 3.0)", R"("1004": 0.5, "1041": 1043, "1067": 0.5, "1066": 1043, "1013": 3.0)"}});
    const struct {
        const char* what;
        const char* switches;  // in place of kChannelSwitches; the rest as a new container has them
        const char* cached;    // the channels of the frames
    } cases[] = {
        {"density alone", R"("1107": true, "1108": false)", "density"},
        {"temperature alone: the container's defaults", R"("1108": true)", "temperature"},
        {"fuel alone", R"("1108": false, "1109": true, "1296": true)", "fuel"},
        {"burn alone", R"("1108": false, "1110": true)", "burn"},
        {"all four with the velocity", R"("1107": true, "1109": true, "1110": true, "1296": true, "1106": true)",
         "burn density fuel temperature velocity.u velocity.v velocity.w"},
        {"temperature alone with the velocity", R"("1106": true)", "temperature velocity.u velocity.v velocity.w"},
        {"fuel simulated, the velocity alone cached", R"("1108": false, "1109": true, "1106": true)",
         "velocity.u velocity.v velocity.w"},
        {"no channel, the velocity alone", R"("1108": false, "1106": true)", "velocity.u velocity.v velocity.w"},
    };
    // One row in one build; a failure ends only the row.
    const auto stopped_and_continued = [&](const auto& c, const std::string& plugin) {
        const auto text = [&](int end) { return edited(scene_text(end, source), {{kChannelSwitches, c.switches}}); };
        const Scene whole = write_scene("channels_whole", last);
        rewrite(whole, text(last));
        const HostRun w = run(whole, "command simulate wait", "", plugin);
        ASSERT_EQ(w.exit_code, 0) << w.text();
        const std::map<int, std::string> reference = frames_of(whole.cache());
        ASSERT_EQ(reference.size(), size_t(last) + 1);
        std::string names;
        for (const auto& [name, channel] : channels_of(cache_frame_files(whole.cache()).at(last)))
            names += (names.empty() ? "" : " ") + name;
        EXPECT_EQ(names, c.cached);

        // Stopped in its frame after frame 1 (without the test build's
        // hold points, ended there by its range).
        const Scene part = write_scene("channels_part", last);
        HostRun a;
        if (kTestHooks) {
            rewrite(part, text(1000));
            a = run_held(part, "command simulate wait-files HOLD held 1 command stop wait", "simulated-frame@2",
                         printed_line("[step] wait"), "", plugin);
            EXPECT_TRUE(a.has(", stopped")) << a.text();
        } else {
            rewrite(part, text(2));
            a = run(part, "command simulate wait", "", plugin);
        }
        ASSERT_EQ(a.exit_code, 0) << a.text();
        const std::map<int, std::string> before = frames_of(part.cache());
        ASSERT_EQ(frame_numbers(before), "0 1 2 ") << a.text();

        rewrite(part, text(last));
        const HostRun b = run(part, "command continue wait", "", plugin);
        ASSERT_EQ(b.exit_code, 0) << b.text();
        EXPECT_TRUE(b.has("[summary] continue:    3 frames (3 to 5 of 0 to 5) in ")) << b.text();
        expect_the_same_run(part, whole, reference);
    };
    for (const auto& c : cases) {
        for (const std::string plugin : {NBX_PLUGIN_R15, NBX_PLUGIN_2023}) {
            SCOPED_TRACE(std::string(c.what) + (plugin == NBX_PLUGIN_R15 ? ", R15" : ", 2023"));
            stopped_and_continued(c, plugin);
        }
    }
}

// The octahedron with its tag switched on and off by a step track on the
// tag's 1057: `keys` such as R"({"frame": 0, "value": false})".
std::string switched_octahedron(const std::string& keys) {
    std::string e = kOctahedron;
    const std::string params_end = R"("1020": true } }])";
    e.replace(e.find(params_end), params_end.size(),
              R"("1020": true }, "tracks": [{ "param": 1057, "interp": "step", "keys": [)" + keys + "] }] }]");
    return e;
}

// Frames with nothing in the container (the emitter starts late, or the
// smoke is all gone before it starts again) are frames of the cache like any
// other. A run that ends or is stopped among them or after them continues
// from its restart state, and every frame comes out as an uninterrupted run
// makes it, byte for byte. Each frame stores its exact time, frame / fps,
// whichever frames the run went through to reach it (at 24 frames per second
// the 27 steps of 1/24 s of an uninterrupted run sum to just under 27/24 s).
TEST(SimulationRestart, RunsThroughFramesWithNothingInTheContainerContinueLikeUninterruptedOnes) {
    const struct {
        const char* what;
        std::string emitter, params;
        int first_empty, last_empty;
        int last, fps;
        std::vector<int> ends;  // of the runs that are then continued
        bool stop;              // and one stopped by the user
    } cases[] = {
        {"an emitter that starts late",
         switched_octahedron(R"({"frame": 0, "value": false}, {"frame": 4, "value": true})"), "", 0, 4, 12, 25,
         {2, 6}, true},
        {"smoke gone and back",
         switched_octahedron(
             R"({"frame": 0, "value": true}, {"frame": 2, "value": false}, {"frame": 9, "value": true})"),
         // Strong buoyancy and sub-steps: the smoke moves fast before it goes.
         R"(, "1013": 0.9, "1015": 0.9, "1005": 200.0, "1258": 8)", 5, 9, 12, 25, {7}, false},
        {"an emitter that starts late, at 24 frames per second",
         switched_octahedron(R"({"frame": 0, "value": false}, {"frame": 4, "value": true})"), "", 0, 4, 27, 24,
         {21}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int last = c.last;
        const Scene whole = write_scene("empty_whole", last, c.emitter, c.params, c.fps);
        const HostRun w = run(whole, "command simulate wait");
        ASSERT_EQ(w.exit_code, 0) << w.text();
        const int empty = c.last_empty - c.first_empty + 1;
        EXPECT_TRUE(w.has("[console] The run simulated " + std::to_string(empty) + " frames (frame " +
                          std::to_string(c.first_empty) + " first, frame " + std::to_string(c.last_empty) +
                          " last) with nothing in the container"))
            << w.text();
        const std::map<int, std::string> reference = frames_of(whole.cache());
        std::string all;
        for (int n = 0; n <= last; ++n) all += std::to_string(n) + " ";
        ASSERT_EQ(frame_numbers(reference), all);
        // The empty frames hold the channels without cells.
        for (const auto& [n, file] : cache_frame_files(whole.cache())) {
            SimulationCacheFrame frame(file, 4);
            ASSERT_TRUE(frame.read()) << "frame " << n;
            EXPECT_TRUE(frame.has_field("density")) << "frame " << n;
            EXPECT_EQ(frame.bbox().empty(), n >= c.first_empty && n <= c.last_empty) << "frame " << n;
            EXPECT_EQ(fraction_text(frame.time().to_rational()), fraction_text(Rational(n, c.fps))) << "frame " << n;
            EXPECT_EQ(fraction_text(frame.time().rate), fraction_text(Rational(c.fps, 1))) << "frame " << n;
        }

        const auto continued = [&](const Scene& part, int from) {
            SCOPED_TRACE("continued after frame " + std::to_string(from));
            rewrite(part, scene_text(last, c.emitter, c.params, c.fps));
            const HostRun b = run(part, "command continue wait");
            ASSERT_EQ(b.exit_code, 0) << b.text();
            EXPECT_FALSE(b.has("cannot be used")) << b.text();
            // The continued run's frames by their numbers, of the range 0 to last.
            const std::string range = std::to_string(from + 1) + " to " + std::to_string(last) + " of 0 to " +
                                      std::to_string(last);
            EXPECT_TRUE(b.has("[summary] continue:    " + std::to_string(last - from) + " frames (" + range + ") in "))
                << b.text();
            const std::map<int, std::string> after = frames_of(part.cache());
            ASSERT_EQ(frame_numbers(after), frame_numbers(reference));
            for (const auto& [n, bytes] : reference) EXPECT_TRUE(after.at(n) == bytes) << "frame " << n << " differs";
        };
        for (const int end : c.ends) {
            const Scene part = write_scene("empty_part", end, c.emitter, c.params, c.fps);
            const HostRun a = run(part, "command simulate wait");
            ASSERT_EQ(a.exit_code, 0) << a.text();
            continued(part, end);
        }
        if (!c.stop || !kTestHooks) continue;
        // Stopped in its frame after frame 1.
        const Scene stopped = write_scene("empty_stopped", 1000, c.emitter, c.params, c.fps);
        const HostRun a = run_held(stopped, "command simulate wait-files HOLD held 1 command stop wait",
                                   "simulated-frame@2", printed_line("[step] wait"));
        ASSERT_EQ(a.exit_code, 0) << a.text();
        const std::map<int, std::string> before = frames_of(stopped.cache());
        ASSERT_FALSE(before.empty()) << a.text();
        ASSERT_LT(before.rbegin()->first, last - 1) << "the run was not stopped in time";
        ASSERT_EQ(before.size(), size_t(before.rbegin()->first) + 1) << frame_numbers(before);
        continued(stopped, before.rbegin()->first);
    }
}

// Continue on a scene never simulated has nothing to go on from: the
// command is disabled and says why in the user's words, with the exit that
// lets a script simulate instead. A stopped run's frames with something
// other than a file in its restart state's place (a link, a folder) are no
// such case: the continue says what is there and fails, so that no script
// simulates over those frames. A command that gives no reason is still said
// to be disabled.
TEST(SimulationRestart, AContinueBeforeAnyRunSaysThereIsNothingToContinueYet) {
    const struct {
        const char* what;
        // Done to the folder of a stopped run; none: no run yet.
        std::function<void(const fs::path& state)> in_the_way;
        int exit_code;
        std::string says;  // after "is disabled: "; {cache} and {kind} filled in
    } cases[] = {
        {"no run yet", nullptr, 7,
         "There is nothing to continue yet: no run has left a restart state in the container's cache folder. "
         "Simulate first. A run that another program is still writing into the folder leaves its restart state "
         "only when it ends. (exit 7: nothing to continue; \"command simulate\" starts the run)"},
        {"a link in the state's place",
         [](const fs::path& state) {
             fs::rename(state, state.parent_path().parent_path() / "aside.bcf");
             fs::create_symlink(state.parent_path().parent_path() / "aside.bcf", state);
         },
         1, "{frames}a link{tail}"},
        {"a folder in the state's place",
         [](const fs::path& state) {
             fs::remove(state);
             fs::create_directory(state);
         },
         1, "{frames}a folder{tail}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Scene scene = write_scene("nothing_yet", 1000);
        const fs::path state = scene.cache() / "LastSimState.bcf";
        std::string says = c.says;
        std::map<int, std::string> before;
        if (c.in_the_way) {
            ASSERT_EQ(run(scene, "command simulate wait-frames 2 command stop wait").exit_code, 0);
            c.in_the_way(state);
            before = frames_of(scene.cache());
            ASSERT_FALSE(before.empty());
            const std::string n = std::to_string(before.size()), last = std::to_string(before.rbegin()->first);
            says.replace(says.find("{frames}"), 8,
                         "The container's cache folder \"" + scene.cache().string() + "\" holds the frames of a run (" +
                             n + " frames, 0 to " + last + "), but what stands under its restart state's name "
                             "(LastSimState.bcf) is ");
            says.replace(says.find("{tail}"), 6,
                         ", not a file: a continue reads its restart state only from a file a run wrote. Put the "
                         "run's restart state back in its place to continue it, or simulate again.");
        }
        const HostRun r = run(scene, "command continue wait");
        EXPECT_EQ(r.exit_code, c.exit_code) << r.text();
        ASSERT_FALSE(r.of("result").empty()) << r.text();
        EXPECT_EQ(r.of("result").front(), "command continue (1027553) is disabled: " + says) << r.text();
        EXPECT_FALSE(r.has("[thread]")) << r.text();
        EXPECT_EQ(frames_of(scene.cache()) == before, true) << "the folder's frames changed";
    }
    const Scene scene = write_scene("nothing_to_stop", 3);
    const HostRun stop = run(scene, "command stop");
    EXPECT_EQ(stop.exit_code, 1) << stop.text();
    EXPECT_EQ(stop.of("result").front(), "command stop (1025073) is disabled") << stop.text();
}

// A restart state holds the cells of the grid it was made on: continued on
// another grid (the voxel size changed, or the container so that the cells
// of the state are no longer in it) it is refused in the user's words before
// anything is touched, however few frames it holds. A continue whose other
// simulation settings changed since its run began asks first, naming each
// with its old and new value, and declined (the host's default) touches
// nothing either; the range's last frame raised is no such change.
TEST(SimulationRestart, AContinueOnAnotherGridOrOtherSettingsIsRefusedAndKeepsTheFrames) {
    const SceneEdit coarser{R"("1219": 4.0)", R"("1219": 6.0)"};  // reduced_plume's cells, and larger ones
    const SceneEdit buoyancy{R"("1005": 40.0)", R"("1005": 55.0)"};
    const SceneEdit vorticity{R"("1003": 4.0)", R"("1003": 0.5)"};
    const char* const set_back = "set the scene back to continue it, or simulate again";
    const struct {
        int frames;
        std::vector<SceneEdit> change;
        const char* says;
        const char* advice = "Simulate from the start, or set the scene back";
    } cases[] = {
        {10, {coarser}, "the restart state was made at voxel size 4; the scene has 6"},
        {20, {coarser}, "the restart state was made at voxel size 4; the scene has 6"},
        {20, {{R"("1033": [180.0, 300.0, 180.0])", R"("1033": [40.0, 300.0, 40.0])"}},
         "the restart state holds cells outside the scene's container"},
        {10, {buoyancy}, "[question] 10150 \"Settings Changed\" \"The scene's simulation settings differ from those "
                         "the run in the cache folder", set_back},
        {10, {buoyancy, vorticity},
         "was made with: 1003 OVOLUME_VORTICITY 4 \u2192 0.5; 1005 OVOLUME_TEMPERATURE_BUOYANCY 40 \u2192 55.",
         set_back},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        const std::string scene = reduced_plume("grid", c.frames);
        const HostRun a = nbxhost("--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " open '" + scene +
                                  "' command simulate wait");
        ASSERT_EQ(a.exit_code, 0) << a.text();
        const fs::path cache = fs::path(scene).parent_path() / "caches" / "Cache 001";
        std::map<std::string, std::string> before;
        for (const fs::directory_entry& e : fs::directory_iterator(cache))
            before[e.path().filename().string()] = read_file(e.path().string());

        std::vector<SceneEdit> edits = c.change;
        edits.push_back({"\"max\": {\"frame\": " + std::to_string(c.frames) + "}",
                         "\"max\": {\"frame\": " + std::to_string(c.frames + 4) + "}"});
        const std::string changed = scene_copy_beside(scene, "changed.json", edits);
        const HostRun b = nbxhost("--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " open '" + changed +
                                  "' command continue wait");
        EXPECT_EQ(b.exit_code, 1) << b.text();
        EXPECT_TRUE(b.has(c.says)) << b.text();
        EXPECT_TRUE(b.has(c.advice)) << b.text();
        EXPECT_FALSE(b.has("[thread]")) << b.text();
        EXPECT_FALSE(b.has("Exception")) << b.text();
        std::map<std::string, std::string> after;
        for (const fs::directory_entry& e : fs::directory_iterator(cache))
            after[e.path().filename().string()] = read_file(e.path().string());
        EXPECT_TRUE(after == before) << "the refused continue changed the folder";
    }
}

// A run stopped from the outside stops after its frame, keeps the restart
// state of that frame, and continues from there: with a wait after the stop,
// and with the stop as the last step, after which the host lets the run
// finish its frame before it ends, as after Ctrl-C, whatever the steps after
// the stop do (a start refused while the run stops, whose window reset does
// not end the run either). A stop asked for is no failure. The frames come
// out as an uninterrupted run makes them.
TEST(SimulationRestart, AStoppedRunContinuesAfterItsLastFrame) {
    NBX_SKIP_WITHOUT_TEST_HOOKS();
    // The run is held in its frame after frame 2 until the steps after the
    // stop have met it there (`met`: the host printed it).
    const struct {
        const char* what;
        std::string steps;
        int code;
        std::string met;
    } cases[] = {
        {"a wait after the stop", "command stop wait", 0, "[step] wait"},
        {"the stop as the last step", "command stop", 0, "[step] command stop"},
        // The failed step's exit; the run still ends as a stopped one.
        {"a step that fails after the stop", "command stop open no-such-scene.json", 2,
         "[step] open no-such-scene.json"},
        // "A simulation is running. Stop it?" answered by default: the
        // refused command's exit.
        {"a simulate refused after the stop", "command stop command simulate", 1, "[question] "},
        {"an upres refused after the stop", "command stop command upres", 1, "[question] "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Scene scene = write_scene("stopped", 1000);
        const HostRun a = run_held(scene, "command simulate wait-files HOLD held 1 " + c.steps, "simulated-frame@3",
                                   printed_text(c.met), "--verbose ");
        ASSERT_EQ(a.exit_code, c.code) << a.text();
        EXPECT_TRUE(a.has("[dialog 1023906] 100106 \"Stopped\"")) << a.text();
        const std::map<int, std::string> before = frames_of(scene.cache());
        const int last = before.empty() ? -1 : before.rbegin()->first;
        ASSERT_GE(last, 2);
        ASSERT_LT(last, 1000);
        ASSERT_EQ(before.size(), size_t(last) + 1) << frame_numbers(before);
        HostRun b;
        std::map<int, std::string> after;
        ASSERT_NO_FATAL_FAILURE(expect_stopped_then_continued(scene, a, before, last, &b, &after));

        const Scene whole = write_scene("unstopped", last + 2);
        ASSERT_EQ(run(whole, "command simulate wait").exit_code, 0);
        const std::map<int, std::string> reference = frames_of(whole.cache());
        ASSERT_EQ(frame_numbers(reference), frame_numbers(after));
        for (const auto& [n, bytes] : reference) EXPECT_TRUE(after.at(n) == bytes) << "frame " << n << " differs";
    }
}

// What a user would otherwise have to guess, said on the host's output: each
// case runs the host on one finished two-frame run.
TEST(SimulationRestart, TheHostSaysWhatHappened) {
    const Scene scene = write_scene("says", 1);
    ASSERT_EQ(run(scene, "command simulate wait").exit_code, 0);
    // Files limited to less than the restart state: a disk that has no room
    // left for it, but for a small picture.
    const uintmax_t state_bytes = fs::file_size(scene.cache() / "LastSimState.bcf");
    ASSERT_GT(state_bytes, 4096u);
    const std::string no_room_for_the_state = "trap '' XFSZ; prlimit --fsize=" + std::to_string(state_bytes / 2);
    // And one without room for the run's record, the first file a run
    // writes.
    const uintmax_t record_bytes = fs::file_size(scene.cache() / "LastSimRun.txt");
    ASSERT_GT(record_bytes, 512u);
    const std::string no_room_for_the_record = "trap '' XFSZ; prlimit --fsize=" + std::to_string(record_bytes / 2);
    const struct {
        const char* what;
        std::string prefix;   // before the host program
        std::string steps;
        int exit_code;
        std::string says;
    } cases[] = {
        {"continue after the last frame", "", "command continue wait", 0,
         "[console] Continue: the cache already holds the frames up to 1, the end of the time range; "
         "nothing is left to simulate"},
        // The finished shot writes nothing of it again: it needs no room.
        {"continue after the last frame on a disk without room for the restart state, then a render",
         no_room_for_the_state, "command continue wait render 1 '" + scene.dir + "/f.png' 8 8", 0,
         "[render] frame 1 -> " + scene.dir + "/f.png"},
        // A wait for frames that cannot come ends with the run, and the
        // steps after it go on: a stop of a run that has ended stops
        // nothing, and the work is done.
        {"a wait for frames after the last frame", "", "command continue wait-frames 1 command stop wait", 0,
         "[wait] wait-frames: 0 of 1 frames: the run has ended, and no more can come; the steps after it go on"},
        {"a save after a wait for more frames than the run makes", "",
         "command continue wait-frames 10 save '" + scene.dir + "/saved.json'", 0,
         "[wait] wait-frames: 0 of 10 frames: the run has ended, and no more can come; the steps after it go on"},
        {"a stop that comes once the run has stored its last frame", "", "command simulate wait command stop wait", 0,
         "[stop] command stop (1025073): the run has already ended; there is nothing to stop"},
        // Frames, and files without seconds of the wait's own, come only
        // from what the steps started: with no run, none can come, and the
        // wait ends at once, its own seconds or not; so does a wait for
        // core messages, which nothing that runs sends (the timeout around
        // the host only ends a wait that never would).
        {"a wait for frames with no run in the steps", "timeout 60", "wait-frames 2 echo after", 0,
         "[wait] wait-frames: 0 of 2 frames: no run was started, and nothing the steps started is going on, so none "
         "can come; the steps after it go on"},
        {"a wait of its own seconds for frames with no run in the steps", "timeout 60", "wait-frames 1 3600 echo after",
         0,
         "[wait] wait-frames: 0 of 1 frames: no run was started, and nothing the steps started is going on, so none "
         "can come; the steps after it go on"},
        {"a wait for files with no run in the steps", "timeout 60",
         "wait-files '" + scene.dir + "' from-elsewhere 1 echo after", 0,
         "[wait] wait-files: 0 of 1 files: no run was started, and nothing the steps started is going on, so none can "
         "come (a wait-files with seconds of its own waits for another process's files); the steps after it go on"},
        {"a wait for core messages with no run in the steps", "timeout 60", "wait-core 1025021 1 echo after", 0,
         "[wait] wait-core: 0 of 1 messages: no run was started, and nothing the steps started is going on, so none "
         "can come; the steps after it go on"},
        {"a wait for core messages after the run", "timeout 60", "command simulate wait wait-core 1025021 1 echo after",
         0, "[wait] wait-core: 0 of 1 messages: the run has ended, and no more can come; the steps after it go on"},
        // Files another process may write come whenever they come: a wait
        // for them keeps its own seconds after the run has ended, and
        // reaching them stops the steps as a time limit does.
        {"a wait for files of its own seconds after the run", "",
         "command continue wait wait-files '" + scene.dir + "' from-elsewhere 1 0.5", 3,
         "[result] wait-files: 0 of 1 files after 0.5 s"},
        {"upres", "", "command upres wait", 0,
         "[upres] /Box: the upres frames are in \"" + (scene.cache().parent_path() / "Cache 001_upres").string() + "\""},
        {"a malformed device list", "env NBX_CUDA_DEVICES=2:lots", "command simulate wait", 2,
         "[result] NBX_CUDA_DEVICES=\"2:lots\" is not a device list: COUNT[:MEMORY[:MAJOR.MINOR]]"},
        {"an unknown command", "", "command simualte", 2,
         "nor one of the aliases continue (1027553), help (1024833), interactive (1023852), preview (1025022), "
         "sim-window (1027729), simulate (1023994), stop (1025073), update (1024925), upres (1027554)"},
        {"a picture size", "", "render 1 out.png 640 x", 2,
         "render: width and height in pixels, two whole numbers of at least 1 (such as 640 360), given as \"640 x\""},
        // A wait for frames counts the latest run's own: a continue of the
        // range made two frames longer makes two, not the four it ends at.
        {"a wait for more frames than a continue makes", "",
         "set /Box 1250 1253 set /Box 1217 3/25 command continue wait-frames 3 echo after", 0,
         "[wait] wait-frames: 2 of 3 frames: the run has ended, and no more can come; the steps after it go on"},
        // A disk without room for the record fails the run before its first
        // frame, saying that room made mends it (the folder is cleared).
        {"a run again on a disk without room for its record", no_room_for_the_record, "command simulate wait", 1,
         "Without it a continue could not tell the run's frames from another's; once there is room on the disk, a "
         "continue or a requeue of the job mends it"},
        // Last: it simulates frames 0 to 3 into the scene's folder.
        {"continue after the end of a range made shorter", "",
         "set /Box 1250 1253 set /Box 1217 3/25 command simulate wait set /Box 1217 1/25 command continue wait", 0,
         "[console] Continue: the cache already holds the frames up to 3, after the end of the time range (frame 1); "
         "nothing is left to simulate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const HostRun r = run_host(NBX_HOST_EXE,
                                   "--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " open '" + scene.file + "' " +
                                       c.steps,
                                   c.prefix);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.text();
        EXPECT_TRUE(r.has(c.says)) << r.text();
    }
    // The upres frames are where the host said, and the scene was saved
    // after the wait that came short.
    EXPECT_EQ(cache_frame_files(scene.cache().parent_path() / "Cache 001_upres").size(), 2u);
    EXPECT_TRUE(fs::exists(fs::path(scene.dir) / "saved.json"));
}

// Root writes into a folder whatever its permissions; a folder marked
// immutable stops it. False where the file system or the process cannot
// mark it.
bool set_immutable(const fs::path& dir, bool on) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
}

// A cache folder's frames and restart state, byte for byte.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (fs::directory_iterator it(dir), end; it != end; ++it)
        if (it->path().extension() == ".bcf") out[it->path().filename().string()] = read_file(it->path().string());
    return out;
}

TEST(SimulationRestart, RefusedInputSaysWhyFailsAndKeepsTheEarlierFrames) {
    struct Case {
        const char* what;
        std::function<void(const Scene&)> spoil;
        int exit_code;
        const char* says;
    };
    const bool root = ::geteuid() == 0;
    bool unspoilt = false;  // the spoiling needs what this machine cannot do
    const Case cases[] = {
        {"a malformed scene file", [](const Scene& s) { rewrite(s, scene_text(1).substr(0, 300)); }, 2,
         "JSON syntax error"},
        {"a missing emitter mesh",
         [](const Scene& s) {
             std::string text = scene_text(1);
             const std::string tag = R"("1020": true })";
             text.replace(text.find(tag), tag.size(),
                          R"("1020": true, "1006": {"inex": [{"link": "/Gone@Selection", "flags": 1}]} })");
             rewrite(s, text);
         },
         2, "bad link \"/Gone@Selection\""},
        // Times that name no frame, read before anything is touched.
        {"an end with a zero denominator",
         [](const Scene& s) { rewrite(s, edited(scene_text(1), {{R"("max": {"frame": 1})", R"("max": {"t": [1, 0]})"}})); },
         2, "box.json: /document/max/t/1: a denominator is a whole number from 1 to 9007199254740992, not 0"},
        {"an end beyond any frame",
         [](const Scene& s) {
             rewrite(s, edited(scene_text(1), {{R"("max": {"frame": 1})", R"("max": {"frame": 1e300})"}}));
         },
         2, "box.json: /document/max: frame 1e+300 at 25 frames per second is out of range"},
        // Permissions do not stop root; an immutable folder does.
        {"an unwritable cache folder",
         [root, &unspoilt](const Scene& s) {
             if (root) unspoilt = !set_immutable(s.cache(), true);
             else fs::permissions(s.cache(), fs::perms(0555));
         },
         1, "Cache directory is not writable"},
        {"a locked cache", [](const Scene& s) { std::ofstream(s.cache() / "CacheLock.lck") << ""; }, 1,
         "Cache Locked"},
    };
    for (const Case& c : cases) {
        const Scene scene = write_scene("refused", 1);
        ASSERT_EQ(run(scene, "command simulate wait").exit_code, 0) << c.what;
        const std::map<std::string, std::string> before = snapshot(scene.cache());
        ASSERT_EQ(before.size(), 3u) << c.what;  // two frames and the restart state
        unspoilt = false;
        c.spoil(scene);
        if (unspoilt) {
            std::cout << "[ SKIPPED  ] " << c.what << ": the folder cannot be made immutable here\n";
            continue;
        }
        const HostRun r = run(scene, "command simulate wait");
        if (root) set_immutable(scene.cache(), false);
        fs::permissions(scene.cache(), fs::perms(0755));
        EXPECT_EQ(r.exit_code, c.exit_code) << c.what << "\n" << r.text();
        EXPECT_TRUE(r.has(c.says)) << c.what << "\n" << r.text();
        EXPECT_FALSE(r.has("[thread]")) << c.what;
        EXPECT_TRUE(snapshot(scene.cache()) == before) << c.what << ": the earlier frames changed";
    }

    // A file where the cache folder should be stays as it was.
    const Scene scene = write_scene("file", 1);
    fs::create_directories(scene.cache().parent_path());
    std::ofstream(scene.cache().string()) << "not a folder";
    const HostRun r = run(scene, "command simulate wait");
    EXPECT_EQ(r.exit_code, 1) << r.text();
    EXPECT_TRUE(r.has("Cache directory is not writable")) << r.text();
    EXPECT_EQ(read_file(scene.cache().string()), "not a folder");
}

// A time scale that is no power-of-two fraction makes a frame step of
// terms near 2^30 times the frame rate, and frame times of such terms in
// every file. The frames of such runs render and answer the library, and a
// run continued from its restart state writes the frames an uninterrupted
// run writes, byte for byte.
TEST(SimulationRestart, RunsAtTimeScalesOfNoPowerOfTwoReadBackAndContinueByteForByte) {
    const struct {
        int fps;
        const char* time_scale;
    } cases[] = {{24, "0.3"}, {25, "1.1"}, {30, "0.9"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.fps) + " fps at time scale " + c.time_scale);
        const std::string params = std::string(R"(, "1002": )") + c.time_scale;
        const Scene whole = write_scene("scaled", 16, kOctahedron, params, c.fps);
        ASSERT_EQ(run(whole, "command simulate wait").exit_code, 0);
        const std::map<int, std::string> reference = frames_of(whole.cache());
        ASSERT_EQ(reference.size(), 17u) << frame_numbers(reference);

        const std::string picture = whole.dir + "/frame10.png";
        const HostRun r = run(whole, "time 10 libcall 1023830 bounds /Box time 40 libcall 1023830 bounds /Box "
                                     "render 10 '" + picture + "' 40 40");
        EXPECT_EQ(r.exit_code, 0) << r.text();
        EXPECT_FALSE(r.has("Failed to load frame")) << r.text();
        const std::vector<std::string> bounds = r.of("libcall");
        ASSERT_EQ(bounds.size(), 2u) << r.text();
        // Frame 40 is not in the cache: frame 10 must not answer as it does.
        EXPECT_NE(bounds[0], bounds[1]) << r.text();

        const Scene part = write_scene("scaled_part", 13, kOctahedron, params, c.fps);
        ASSERT_EQ(run(part, "command simulate wait").exit_code, 0);
        rewrite(part, scene_text(16, kOctahedron, params, c.fps));
        const HostRun b = run(part, "command continue wait");
        ASSERT_EQ(b.exit_code, 0) << b.text();
        EXPECT_FALSE(b.has("cannot be used")) << b.text();
        const std::map<int, std::string> after = frames_of(part.cache());
        ASSERT_EQ(frame_numbers(after), frame_numbers(reference));
        for (const auto& [n, bytes] : reference) EXPECT_TRUE(after.at(n) == bytes) << "frame " << n << " differs";
    }
}

// A run stopped, its scene saved and opened again, continues as the
// uninterrupted run, byte for byte, frames and restart state: the saved
// scene holds the time scale the run had to the last bit, also one a float
// holds exactly (as the plug-in's conversions make them), whose shortest
// single-precision text 0.3 is another double.
TEST(SimulationRestart, ARunContinuedFromItsSavedSceneEqualsTheUninterruptedRun) {
    for (const char* time_scale : {"0.30000001192092896", "0.1", "1.7000000476837158"}) {
        SCOPED_TRACE(std::string("time scale ") + time_scale);
        const std::string params = std::string(R"(, "1002": )") + time_scale;
        const Scene whole = write_scene("saved_scale", 12, kOctahedron, params, 24);
        ASSERT_EQ(run(whole, "command simulate wait").exit_code, 0);
        const std::map<int, std::string> reference = frames_of(whole.cache());
        ASSERT_EQ(reference.size(), 13u) << frame_numbers(reference);

        const Scene part = write_scene("saved_scale_part", 5, kOctahedron, params, 24);
        const std::string saved = part.dir + "/saved.json";
        const HostRun a = run(part, "command simulate wait save '" + saved + "'");
        ASSERT_EQ(a.exit_code, 0) << a.text();
        EXPECT_NE(read_file(saved).find(std::string(R"("1002": )") + time_scale + ","), std::string::npos)
            << read_file(saved);
        const std::string longer = edited(read_file(saved), {{R"("max": {"frame":5})", R"("max": {"frame":12})"}});
        std::ofstream(saved, std::ios::trunc) << longer;
        const HostRun b = nbxhost("--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " open '" + saved +
                                  "' dump /Box command continue wait");
        ASSERT_EQ(b.exit_code, 0) << b.text();
        const std::vector<std::string> dumped = b.of("dump");
        EXPECT_NE(std::find(dumped.begin(), dumped.end(), std::string("1002 = ") + time_scale), dumped.end())
            << b.text();
        EXPECT_FALSE(b.has("cannot be used")) << b.text();
        expect_the_same_run(part, whole, reference);
    }
}

// A continue equals the uninterrupted run, byte for byte, frames and restart
// state, where the run's clock or its grid are not the plain ones: the
// turbulence animating in a range that starts after 0; a keyframed time
// scale (with the turbulence on); and a domain as thin as an adaptive domain
// gets, two cells high (a 40 cm box of 10 cm cells whose source reaches only
// its bottom layer), whose restart state its continue goes on from. The thin
// domain with turbulence and fuel burning along a curve of the temperature
// is also simulated twice by one host on one thread, the second run after
// the first in a folder of its own: its work fields are those the first one
// gave back, full of its values, so a step that reads a cell it did not
// write gives it other frames. Fuel whose burn curve follows a channel the
// run does not simulate, at a time scale that turns negative, leaves a
// velocity still after projections of its burn's source, its zeros
// negative: the continue takes it up as still as the run did, and stores
// the same zeros.
TEST(SimulationRestart, ContinuesOfAnimatedAndThinRunsEqualUninterruptedOnes) {
    const std::string turbulence = R"(, "1146": 60.0, "1356": 8.0, "1357": 16.0)";
    const std::string low_source = R"({ "name": "Source", "type": 5100, "psr": {"pos": [0.0, -17.5, 0.0]},
      "points": [[0,2,0], [19,0,0], [0,0,19], [-19,0,0], [0,0,-19], [0,-2,0]],
      "polygons": [[0,1,2], [0,2,3], [0,3,4], [0,4,1], [5,2,1], [5,3,2], [5,4,3], [5,1,4]],
      "tags": [{ "type": 1023165, "name": "Smoke source",
                 "params": { "1001": 1.0, "1039": 1043, "1002": 0.0, "1040": 1043, "1013": 1.0, "1020": true } }] })";
    const struct {
        const char* what;
        int fps, first, stop, last;
        std::string emitter, params;
        std::vector<SceneEdit> edits;
        int thin_axis;  // the axis of the restart state two cells thick, or -1
        // The uninterrupted run is simulated twice by one host, on one thread.
        bool twice = false;
    } cases[] = {
        {"turbulence from frame 5 at 1 frame per second", 1, 5, 9, 13, kOctahedron, turbulence,
         {{R"("min": {"frame": 0})", R"("min": {"frame": 5})"}}, -1},
        {"a keyframed time scale", 24, 0, 6, 12, kOctahedron, turbulence,
         {{R"({"name": "Box", "type": 1023131, )",
           R"({"name": "Box", "type": 1023131, "tracks": [{"param": 1002, "interp": "linear",
               "keys": [{"frame": 0, "value": 0.3}, {"frame": 12, "value": 1.7}]}], )"}},
         -1},
        {"a domain two cells high", 25, 0, 3, 6, low_source, "", {{R"("1219": 4.0)", R"("1219": 10.0)"}}, 1},
        {"a domain two cells high burning fuel along a curve of the temperature, twice in one host", 25, 0, 6,
         12, low_source, turbulence + R"(, "1109": true, "1369": 1098)", {{R"("1219": 4.0)", R"("1219": 10.0)"}},
         1, true},
        {"fuel on a burn curve of a channel the run does not simulate, its burn diffusing, the time scale turning "
         "negative",
         12, -3, 2, 5, kOctahedron, R"(, "1109": true, "1110": true, "1369": 1327, "1244": 18.36)",
         {{R"("min": {"frame": 0})", R"("min": {"frame": -3})"},
          {R"("1033": [40.0, 40.0, 40.0], "1219": 4.0)", R"("1033": [20.0, 40.0, 44.0], "1219": 2.0)"},
          {R"("1108": true)", R"("1108": false)"},
          {R"("1040": 1043,)", R"("1040": 1043, "1004": 0.6,)"},
          {R"({"name": "Box", "type": 1023131, )",
           R"({"name": "Box", "type": 1023131, "tracks": [{"param": 1002, "interp": "linear",
               "keys": [{"frame": -3, "value": 1.0}, {"frame": 5, "value": -0.782}]}], )"}},
         -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto text = [&](int last) { return edited(scene_text(last, c.emitter, c.params, c.fps), c.edits); };
        const Scene whole = write_scene("whole", c.last, c.emitter, c.params, c.fps);
        rewrite(whole, text(c.last));
        const Scene again = c.twice ? write_scene("again", c.last, c.emitter, c.params, c.fps) : Scene{};
        if (c.twice) rewrite(again, text(c.last));
        const HostRun w =
            c.twice ? run_host(NBX_HOST_EXE,
                               "--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " open '" + whole.file +
                                   "' command simulate wait open '" + again.file + "' command simulate wait",
                               "env OMP_NUM_THREADS=1")
                    : run(whole, "command simulate wait");
        ASSERT_EQ(w.exit_code, 0) << w.text();
        const std::map<int, std::string> reference = frames_of(whole.cache());
        ASSERT_EQ(reference.size(), size_t(c.last - c.first + 1)) << frame_numbers(reference);
        ASSERT_EQ(reference.begin()->first, c.first);
        if (c.twice) expect_the_same_run(again, whole, reference);

        const Scene part = write_scene("part", c.stop, c.emitter, c.params, c.fps);
        rewrite(part, text(c.stop));
        ASSERT_EQ(run(part, "command simulate wait").exit_code, 0);
        if (c.thin_axis >= 0) {
            SimulationCacheFrame state((part.cache() / "LastSimState.bcf").string(), 4);
            ASSERT_TRUE(state.read());
            const Int3 n = state.bbox().extent();
            EXPECT_EQ((c.thin_axis == 0 ? n.x : c.thin_axis == 1 ? n.y : n.z), 2)
                << n.x << " x " << n.y << " x " << n.z << " cells";
        }
        rewrite(part, text(c.last));
        const HostRun b = run(part, "command continue wait");
        ASSERT_EQ(b.exit_code, 0) << b.text();
        EXPECT_FALSE(b.has("cannot be used")) << b.text();
        EXPECT_TRUE(b.has("[summary] continue:    " + std::to_string(c.last - c.stop) + " frames ("))
            << b.text();
        expect_the_same_run(part, whole, reference);
    }
}

// Frames and a restart state that an earlier version wrote at 24 frames per
// second and time scale 0.3 (frames 0 to 3 of the box scene), which that
// version could not read back: they render, answer the library, and
// continue into the frames this version writes in one run, byte for byte.
// That version kept no record of the scene in its state nor beside it:
// nothing proves the scene the one the state was made with, so the
// continue asks first, and declined (the host's default) touches nothing.
TEST(SimulationRestart, FramesAnEarlierVersionWroteAtTimeScale0_3ReadBackAndContinue) {
    const fs::path data = fs::path(NBX_SOURCE_DIR) / "tests/data/host/time_scale_0.3";
    Scene old{make_temp_dir("earlier"), ""};
    old.file = old.dir + "/box.json";
    fs::create_directories(old.cache());
    fs::copy_file(data / "box.json", old.file);
    for (fs::directory_iterator it(data / "caches" / "Cache 001"), end; it != end; ++it)
        fs::copy_file(it->path(), old.cache() / it->path().filename());

    const HostRun r = run(old, "time 2 libcall 1023830 bounds /Box time 40 libcall 1023830 bounds /Box "
                               "render 2 '" + old.dir + "/frame2.png' 40 40");
    EXPECT_EQ(r.exit_code, 0) << r.text();
    const std::vector<std::string> bounds = r.of("libcall");
    ASSERT_EQ(bounds.size(), 2u) << r.text();
    EXPECT_NE(bounds[0], bounds[1]) << r.text();

    const std::map<int, std::string> before = frames_of(old.cache());
    ASSERT_EQ(frame_numbers(before), "0 1 2 3 ");
    const std::string longer = edited(read_file(old.file), {{R"("max": {"frame": 3})", R"("max": {"frame": 6})"}});
    rewrite(old, longer);
    const HostRun declined = run(old, "command continue wait");
    EXPECT_EQ(declined.exit_code, 1) << declined.text();
    EXPECT_TRUE(declined.has("is not proven to be the one the run in the cache folder")) << declined.text();
    EXPECT_TRUE(declined.has("its restart state was written by an earlier version")) << declined.text();
    EXPECT_TRUE(frames_of(old.cache()) == before) << "the declined continue changed the frames";
    const HostRun b = run(old, "command continue wait", "--answer 10150=yes ");
    ASSERT_EQ(b.exit_code, 0) << b.text();
    EXPECT_FALSE(b.has("cannot be used")) << b.text();

    const Scene whole = write_scene("whole_now", 6);
    rewrite(whole, longer);
    ASSERT_EQ(run(whole, "command simulate wait").exit_code, 0);
    const std::map<int, std::string> reference = frames_of(whole.cache());
    const std::map<int, std::string> after = frames_of(old.cache());
    ASSERT_EQ(frame_numbers(after), "0 1 2 3 4 5 6 ");
    ASSERT_EQ(frame_numbers(reference), frame_numbers(after));
    for (const auto& [n, bytes] : reference) EXPECT_TRUE(after.at(n) == bytes) << "frame " << n << " differs";
}

// A restart state that is there but cannot be opened may still be whole:
// the continue is refused, says why in the system's words, and leaves every
// frame and the state as they were, instead of starting over into the
// folder. As root the mode does not stop the open, so that case runs as
// another user, in a folder of that user's own.
TEST(SimulationRestart, AContinueOverAStateThatCannotBeOpenedIsRefusedAndKeepsTheFrames) {
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* what;
        bool as_other_user;  // when the tests run as root
        const char* says;
    };
    const Case cases[] = {
        {"a state of mode 000", true, "cannot be read: Permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool other = root && c.as_other_user;
        std::string dir = make_temp_dir("unopened");
        std::string prefix;
        if (other) {
            char tmpl[] = "/tmp/nbx-other-user-XXXXXX";
            ASSERT_NE(::mkdtemp(tmpl), nullptr);
            dir = tmpl;
            ASSERT_EQ(::chown(tmpl, kOtherUser, kOtherUser), 0);
            ASSERT_EQ(::chmod(tmpl, 0755), 0);
            prefix = as_other_user() + " env HOME=" + dir;
        }
        Scene s{dir, dir + "/box.json"};
        std::ofstream(s.file) << scene_text(3);
        if (other) {
            ASSERT_EQ(::chown(s.file.c_str(), kOtherUser, kOtherUser), 0);
        }
        const std::string host = "--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " open '" + s.file + "' ";
        const HostRun a = run_host(NBX_HOST_EXE, host + "command simulate wait", prefix);
        ASSERT_EQ(a.exit_code, 0) << a.text();
        const fs::path state = s.cache() / "LastSimState.bcf";
        const std::map<std::string, std::string> before = snapshot(s.cache());
        ASSERT_EQ(before.size(), 5u);  // four frames and the restart state
        rewrite(s, scene_text(6));

        if (c.as_other_user) {
            ASSERT_EQ(::chmod(state.c_str(), 0), 0);
        }
        const HostRun b = run_host(NBX_HOST_EXE, host + "command continue wait", prefix);
        ::chmod(state.c_str(), 0644);
        EXPECT_EQ(b.exit_code, 1) << b.text();
        EXPECT_TRUE(b.has("The simulation state \"" + state.string() + "\" " + c.says)) << b.text();
        EXPECT_TRUE(b.has("the cache folder keeps its frames")) << b.text();
        EXPECT_FALSE(b.has("[thread]")) << b.text();
        EXPECT_TRUE(snapshot(s.cache()) == before) << "the refused continue changed the folder";
        if (other) fs::remove_all(dir);
    }
}

// The system may refuse a continue after its restart state was listed
// whole: when its channels are read again to be decoded (it was removed, or
// a folder or a named pipe stands in its place), or when the
// folder's frames are listed (a folder the user may no longer list). Each
// refuses the continue with the system's reason and leaves the folder as it
// was; none is taken for a damaged state, which would start the run over
// and clear its frames, nor for a state without values.
TEST(SimulationRestart, ASystemFailureAfterTheStateWasListedRefusesTheContinueAndKeepsTheFrames) {
    NBX_SKIP_WITHOUT_TEST_HOOKS();
    const SharedTempDir shared("continue_refused");
    ASSERT_FALSE(shared.path().empty());
    struct Case {
        const char* what;
        bool as_other_user;  // only another user is stopped by a mode
        // Done while the run is held after the listing; returns the mending.
        std::function<std::function<void()>(const fs::path& cache)> refuse;
        std::string says;  // of the state, or of the folder when it starts with "The cache folder"
    };
    const Case cases[] = {
        {"a named pipe stands in the state's place", false,
         [](const fs::path& cache) {
             fs::rename(cache / "LastSimState.bcf", cache.parent_path() / "aside.bcf");
             EXPECT_EQ(::mkfifo((cache / "LastSimState.bcf").c_str(), 0644), 0);
             return std::function<void()>([cache] {
                 fs::remove(cache / "LastSimState.bcf");
                 fs::rename(cache.parent_path() / "aside.bcf", cache / "LastSimState.bcf");
             });
         },
         "cannot be read: a named pipe, not a file"},
        {"the state was removed", false,
         [](const fs::path& cache) {
             fs::rename(cache / "LastSimState.bcf", cache.parent_path() / "aside.bcf");
             return std::function<void()>(
                 [cache] { fs::rename(cache.parent_path() / "aside.bcf", cache / "LastSimState.bcf"); });
         },
         "cannot be read: No such file or directory"},
        {"a folder stands in the state's place", false,
         [](const fs::path& cache) {
             fs::rename(cache / "LastSimState.bcf", cache.parent_path() / "aside.bcf");
             fs::create_directory(cache / "LastSimState.bcf");
             return std::function<void()>([cache] {
                 fs::remove(cache / "LastSimState.bcf");
                 fs::rename(cache.parent_path() / "aside.bcf", cache / "LastSimState.bcf");
             });
         },
         "cannot be read: a folder, not a file"},
        {"the folder may not be listed", true,
         [](const fs::path& cache) {
             EXPECT_EQ(::chmod(cache.c_str(), 0311), 0);
             return std::function<void()>([cache] { ::chmod(cache.c_str(), 0755); });
         },
         "The cache folder \"{cache}\" cannot be listed: Permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.as_other_user && !can_act_as_other_user()) continue;
        const std::string name = std::to_string(&c - cases);
        const std::string dir = shared.owned_by_other_user(name);
        ASSERT_FALSE(dir.empty());
        const std::string prefix = c.as_other_user ? as_other_user(dir) : "";
        Scene s{dir, dir + "/box.json"};
        std::ofstream(s.file) << scene_text(3);
        const std::string host = "--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " open '" + s.file + "' ";
        const HostRun a = run_host(NBX_HOST_EXE, host + "command simulate wait", prefix);
        ASSERT_EQ(a.exit_code, 0) << a.text();
        const std::map<std::string, std::string> before = snapshot(s.cache());
        ASSERT_EQ(before.size(), 5u);  // four frames and the restart state
        rewrite(s, scene_text(6));

        HeldHostRun held(host + "command continue wait", "restart-state-listed", prefix,
                         shared.owned_by_other_user(name + "-hold"));
        ASSERT_TRUE(held.reached()) << held.release().text();
        const std::function<void()> mend = c.refuse(s.cache());
        const HostRun b = held.release();
        mend();
        EXPECT_EQ(b.exit_code, 1) << b.text();
        std::string says = c.says;
        if (says.rfind("The cache folder", 0) == 0)
            says.replace(says.find("{cache}"), 7, s.cache().string());
        else
            says = "The simulation state \"" + (s.cache() / "LastSimState.bcf").string() + "\" " + says;
        EXPECT_TRUE(b.has(says)) << b.text();
        EXPECT_TRUE(b.has("the cache folder keeps its frames")) << b.text();
        EXPECT_FALSE(b.has("cannot be used")) << b.text();
        EXPECT_FALSE(b.has("[thread]")) << b.text();
        EXPECT_TRUE(snapshot(s.cache()) == before) << "the refused continue changed the folder";
    }
}

// A frame whose file cannot be written (here a folder sits in its place)
// fails the run, which says so when it ends; the other frames are written.
// Where the frame cache fills up behind the frame (a long range), the run
// fails once no room comes, and still names only the frame that is not on
// the disk: the frames behind it, which the run's end writes, are not.
TEST(SimulationRestart, AFrameThatCannotBeWrittenFailsTheRun) {
    const struct {
        const char* what;
        int last;
    } cases[] = {{"a short range", 2}, {"a range the frame cache fills up in", 1000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Scene scene = write_scene("lost", 2);
        ASSERT_EQ(run(scene, "command simulate wait").exit_code, 0);
        const std::string blocked = cache_frame_files(scene.cache()).at(1);
        fs::remove(blocked);
        fs::create_directory(blocked);
        rewrite(scene, scene_text(c.last));
        const HostRun r = run(scene, "command simulate wait");
        EXPECT_EQ(r.exit_code, 1) << r.text();
        EXPECT_TRUE(r.has("[question] 10132")) << r.text();
        ASSERT_EQ(r.of("log").size(), 1u) << r.text();
        // The frame by its number, and why.
        const std::string said = "Frame 1 could not be written to the cache folder \"" + scene.cache().string() +
                                 "\": " + std::strerror(EISDIR);
        EXPECT_TRUE(r.has("[failure] Simulation failed: " + said)) << r.text();
        EXPECT_NE(read_file(r.of("log")[0]).find(said), std::string::npos);
        const std::map<int, std::string> frames = frames_of(scene.cache());
        ASSERT_GE(frames.size(), 3u) << frame_numbers(frames);
        EXPECT_EQ(frames.rbegin()->first + 1, int(frames.size())) << frame_numbers(frames);
        if (c.last == 2) {
            EXPECT_EQ(frame_numbers(frames), "0 1 2 ");
        }
        EXPECT_TRUE(fs::is_directory(blocked));
        for (const auto& [n, content] : frames)
            if (n != 1) {
                EXPECT_FALSE(content.empty()) << "frame " << n;
            }
        // The failed run left its frames but no restart state: the
        // continue makes them again, and says so.
        expect_continue_to_start_again_without_a_restart_state(scene);
    }
}

// A run that cannot keep what a stop or a limit promises fails, however it
// is stopped: a restart state that cannot be written (a disk that takes
// the frames but not the larger state: files are limited to one of the
// blocks the frame files are written in, which holds a frame of this scene
// but not its state) leaves frames but nothing to go on from, and frames
// that cannot be written as a limit strikes leave a gap; either way the
// host says why in a failure line and exits with 1, never with the exit of
// work to continue later or of work done.
TEST(SimulationRestart, ARunThatCannotKeepWhatItsStopPromisesFails) {
    // Finer cells, and frames without the velocity, which the restart state
    // holds: a state larger than a block, frames smaller.
    const auto finer = [](const Scene& s, int last) {
        std::string text = scene_text(last);
        text.replace(text.find(R"("1106": true)"), 12, R"("1106": false)");
        text.replace(text.find(R"("1219": 4.0)"), 11, R"("1219": 1.0)");
        rewrite(s, text);
    };
    constexpr uintmax_t kBlock = 0x40000;
    const Scene sizes = write_scene("sizes", 1000);
    finer(sizes, 1000);
    ASSERT_EQ(run(sizes, "command simulate wait-frames 2 command stop wait").exit_code, 0);
    uintmax_t frame_bytes = 0;
    for (const auto& [n, file] : cache_frame_files(sizes.cache())) frame_bytes = std::max(frame_bytes, fs::file_size(file));
    const uintmax_t state_bytes = fs::file_size(sizes.cache() / "LastSimState.bcf");
    ASSERT_GT(state_bytes, kBlock) << "the restart state fits in a block";
    ASSERT_LT(frame_bytes, kBlock) << "a frame does not fit in a block";
    const std::string limited = "trap '' XFSZ; prlimit --fsize=" + std::to_string(kBlock) + " ";
    const struct {
        const char* what;
        std::string options, steps;
        bool frame_blocked;   // else the restart state is too large
        std::string failure;
    } cases[] = {
        {"the state at command stop", "", "command simulate wait-frames 2 command stop wait", false,
         "could not be written"},
        {"the state at a wait's limit", "", "command simulate wait-frames 2 wait 0", false, "could not be written"},
        {"the state at --timeout", "--timeout ", "command simulate wait", false, "could not be written"},
        {"a frame as a wait's limit strikes in a continue", "", "command continue wait-frames 2 wait 0", true,
         "could not be written"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Scene scene = write_scene("unkept", c.frame_blocked ? 2 : 1000);
        finer(scene, c.frame_blocked ? 2 : 1000);
        std::string blocked;
        if (c.frame_blocked) {
            // Frames 0 to 2 and their state; the continue's first frame
            // finds a folder in its file's place.
            ASSERT_EQ(run(scene, "command simulate wait").exit_code, 0);
            blocked = cache_frame_files(scene.cache()).at(2);
            blocked.replace(blocked.size() - 14, 10, "0000000003");
            fs::create_directory(blocked);
            finer(scene, 1000);
        }
        // The host's own limit is doubled until it falls in the run.
        HostRun r;
        for (int seconds = 2; seconds <= 64; seconds *= 2) {
            const std::string options = c.options.empty() ? "" : c.options + std::to_string(seconds) + " ";
            r = run_host(NBX_HOST_EXE,
                         options + "--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " open '" + scene.file + "' " +
                             c.steps,
                         c.frame_blocked ? "" : limited);
            if (c.options.empty() || !r.of("frame").empty()) break;
        }
        EXPECT_EQ(r.exit_code, 1) << r.text();
        ASSERT_FALSE(r.of("failure").empty()) << r.text();
        EXPECT_NE(r.of("failure")[0].find(c.failure), std::string::npos) << r.text();
        EXPECT_FALSE(r.has("goes on from there;")) << r.text();
        EXPECT_FALSE(r.has("the work is done")) << r.text();
        // Room mends only a disk that had none: a folder in a frame's place
        // needs a person.
        const std::string mends = "; once there is room on the disk, a continue or a requeue of the job mends it";
        EXPECT_EQ(r.of("failure")[0].find(mends) == std::string::npos, c.frame_blocked) << r.text();
        // Whatever the folder holds, no continue goes on from a frame the
        // folder does not have.
        if (!c.frame_blocked) {
            // In the user's words (the log keeps the error's class and
            // place), of the last frame on the disk, which the summary
            // counts too.
            const std::map<int, std::string> frames = cache_frame_files(scene.cache());
            ASSERT_FALSE(frames.empty()) << r.text();
            const std::string last = std::to_string(frames.rbegin()->first);
            EXPECT_EQ(frames.begin()->first, 0) << r.text();
            EXPECT_EQ(r.of("failure")[0], "Simulation failed: The restart state \"" +
                                              (scene.cache() / "LastSimState.bcf").string() +
                                              "\" could not be written: File too large: the run cannot be continued "
                                              "from its frame " + last + mends)
                << r.text();
            EXPECT_TRUE(r.has(std::to_string(frames.size()) + " frames (0 to " + last + " of 0 to 1000)")) << r.text();
            EXPECT_EQ(fs::file_size(scene.cache() / "LastSimState.bcf"), 0u);
            expect_continue_to_start_again_without_a_restart_state(scene);
        }
    }
}

// A continue asked while a stopped run still finishes its frame says that
// the run is stopping; the run ends as a stopped one all the same, and a
// continue after it goes on from its restart state.
TEST(SimulationRestart, AContinueWhileTheRunIsStoppingSaysSo) {
    NBX_SKIP_WITHOUT_TEST_HOOKS();
    const Scene scene = write_scene("stopping", 1000);
    // Held in its frame after frame 2 until the continue was refused.
    const HostRun a = run_held(scene, "command simulate wait-files HOLD held 1 command stop command continue",
                               "simulated-frame@3", printed_text("[result] command continue (1027553) is disabled"));
    EXPECT_EQ(a.exit_code, 1) << a.text();
    EXPECT_TRUE(a.has("[result] command continue (1027553) is disabled: The simulation is stopping: it finishes its "
                      "frame in progress and then writes its restart state. Continue once it has stopped."))
        << a.text();
    const std::map<int, std::string> before = frames_of(scene.cache());
    ASSERT_FALSE(before.empty()) << a.text();
    const int last = before.rbegin()->first;
    ASSERT_LT(last, 1000) << a.text();
    rewrite(scene, scene_text(last + 2));
    const HostRun b = run(scene, "command continue wait");
    EXPECT_EQ(b.exit_code, 0) << b.text();
    EXPECT_EQ(frames_of(scene.cache()).size(), size_t(last) + 3) << b.text();
}

// In one host, a wait for frames after a second run counts that run's own
// frames, not those of the run before it: the docs' "command continue
// wait-frames 3 command stop wait" stores at least 3 after a run of the
// same host too, and the stop lands after them.
TEST(SimulationRestart, AWaitForFramesAfterASecondRunCountsItsOwn) {
    const Scene scene = write_scene("second_wait", 1000);
    const HostRun r =
        run(scene, "command simulate wait-frames 3 command stop wait command continue wait-frames 3 command stop wait");
    EXPECT_EQ(r.exit_code, 0) << r.text();
    static const boost::regex continued(R"(continue: +(\d+) frames .*)");
    int own = -1;
    for (const std::string& line : r.of("summary")) {
        boost::smatch m;
        if (boost::regex_match(line, m, continued)) own = std::stoi(m[1]);
    }
    EXPECT_GE(own, 3) << r.text();
    const std::map<int, std::string> frames = cache_frame_files(scene.cache());
    ASSERT_FALSE(frames.empty()) << r.text();
    EXPECT_EQ(frames.size(), size_t(frames.rbegin()->first) + 1) << r.text();
}

// What another process takes from a run's folder while the run goes on, or
// puts there in the place of what the run stored, is no work done: the host
// reads the folder at the end, and a file a run of the steps stored that is
// gone from it or is another file now (a frame replaced by a 12-byte file,
// the restart state by a 1-byte one, as `mv -f` puts them) fails the steps
// (exit 1, a [failure] line naming the first such file), however the
// plug-in counted them; so does a frame of the first of two runs removed
// before the second, which stores its frames in another folder.
TEST(SimulationRestart, WhatAnotherProcessTookFromTheFolderDuringARunFailsIt) {
    NBX_SKIP_WITHOUT_TEST_HOOKS();
    // Another file takes the name `name` in the folder, as `mv -f` gives it.
    const auto move_over = [](const fs::path& folder, const std::string& name, const std::string& bytes) {
        const fs::path other = folder.parent_path() / "other";
        std::ofstream(other.string(), std::ios::binary) << bytes;
        fs::rename(other, folder / name);
    };
    const auto first_frames_removed = [](const Scene& scene) {
        for (const auto& [n, file] : cache_frame_files(scene.cache()))
            if (n <= 2) fs::remove(file);
    };
    const struct {
        const char* what;
        const char* steps;
        const char* point;  // where the run is held while the files change
        std::function<void(const Scene&)> change;
        const char* failure;
    } cases[] = {
        {"its first frames removed", "command simulate wait", "restart-state", first_frames_removed,
         "[failure] frame 0, which the simulate run stored, is no longer in its folder"},
        {"its restart state removed", "command simulate wait", "restart-state-stored",
         [](const Scene& scene) { fs::remove(scene.cache() / "LastSimState.bcf"); },
         "[failure] the restart state the simulate run stored is no longer in its folder"},
        {"a frame replaced by a 12-byte file", "command simulate wait", "restart-state",
         [&](const Scene& scene) {
             move_over(scene.cache(), fs::path(cache_frame_files(scene.cache()).at(2)).filename().string(),
                       "twelve bytes");
         },
         "[failure] frame 2, which the simulate run stored, was replaced in its folder by another file"},
        {"its restart state replaced by a 1-byte file", "command simulate wait", "restart-state-stored",
         [&](const Scene& scene) { move_over(scene.cache(), "LastSimState.bcf", "1"); },
         "[failure] the restart state the simulate run stored was replaced in its folder by another file"},
        // Held as the first run ends; the second simulates into a new
        // cache folder.
        {"the first of two runs' frames removed",
         "command simulate wait gui /Box 1161 gui-command 1003 command simulate wait", "run-ended",
         first_frames_removed, "[failure] frame 0, which the simulate run stored, is no longer in its folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Scene scene = write_scene("taken", 5);
        HeldHostRun held("--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " open '" + scene.file + "' " + c.steps,
                         c.point);
        ASSERT_TRUE(held.reached());
        c.change(scene);
        const HostRun r = held.release();
        EXPECT_EQ(r.exit_code, 1) << r.text();
        EXPECT_TRUE(r.has(c.failure)) << r.text();
        EXPECT_FALSE(r.has("the work is done")) << r.text();
    }
}

// A cache folder that goes away during the run (moved here by another
// program, which the run's folder lock cannot keep out) ends the run with a
// failure that names the missing folder, instead of a wait for room that
// never comes or a full frame cache; the frames written before stay as they
// were.
TEST(SimulationRestart, ACacheFolderThatGoesAwayEndsTheRunWithItsFailure) {
    NBX_SKIP_WITHOUT_TEST_HOOKS();
    const Scene scene = write_scene("gone", 1000);
    const fs::path moved = fs::path(scene.dir) / "moved";
    // Moved while the run is held in its frame after frame 2, once frames 0
    // to 2 are on the disk.
    HeldHostRun held("--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " open '" + scene.file +
                         "' command simulate wait",
                     "simulated-frame@3");
    ASSERT_TRUE(held.reached()) << held.release().text();
    EXPECT_TRUE(wait_for_frame_files(scene.cache(), 3));
    fs::rename(scene.cache(), moved);
    const HostRun r = held.release();
    EXPECT_NE(r.exit_code, 3) << "the run waited for ever\n" << r.text();
    EXPECT_TRUE(r.has("[question] 10132")) << r.text();
    ASSERT_EQ(r.of("log").size(), 1u) << r.text();
    const std::string gone = "The cache folder \"" + scene.cache().string() + "\" is gone";
    EXPECT_TRUE(r.has(gone)) << r.text();
    EXPECT_NE(read_file(r.of("log")[0]).find(gone), std::string::npos);
    EXPECT_FALSE(r.has("No room in the frame cache")) << r.text();
    // The user is told what failed in words of theirs; the log holds the
    // error's own text beside the frame it stopped.
    ASSERT_EQ(r.of("failure").size(), 1u) << r.text();
    const std::string told = r.of("failure")[0];
    EXPECT_EQ(told.find("Exception"), std::string::npos) << told;
    EXPECT_EQ(told.find(".cpp:"), std::string::npos) << told;
    const std::string log = read_file(r.of("log")[0]);
    EXPECT_NE(log.find("Exception during simulation: "), std::string::npos) << log;
    // The frame the run had simulated when its folder went away is not what
    // failed.
    EXPECT_TRUE(boost::regex_search(log, boost::regex("Simulation failed: (the frames could not be saved: )?"
                                                      "The cache folder \"[^\"]*\" is gone")))
        << log;
    EXPECT_EQ(log.find("could not be simulated"), std::string::npos) << log;
    const std::map<int, std::string> kept = cache_frame_files(moved);
    ASSERT_GE(kept.size(), 3u);
    for (const auto& [n, file] : kept) EXPECT_FALSE(channels_of(file).empty()) << "frame " << n;
}

// Makes a folder read-only, or writable again; false when it cannot. Root
// writes through permissions, but not into an immutable folder.
bool set_read_only(const fs::path& dir, bool on) {
    if (::geteuid() != 0) {
        boost::system::error_code ec;
        fs::permissions(dir, on ? fs::perms(0555) : fs::perms(0755), ec);
        return !ec;
    }
    const std::string cmd = std::string("chattr ") + (on ? "+i" : "-i") + " '" + dir.string() + "' 2>/dev/null";
    return std::system(cmd.c_str()) == 0;
}

// The frame numbers a failure names ("Frame 21", "Frames 27 to 30",
// "Frames 3, 5 and 9" before " could not be written"); empty when it names
// none that way.
std::set<int> frames_named(const std::string& text) {
    std::set<int> out;
    boost::smatch m;
    const boost::regex named("Frames? ([0-9]+(?:(?: to |, | and )[0-9]+)*) could not be written");
    if (!boost::regex_search(text, m, named)) return out;
    const std::string list = m[1];
    boost::smatch r;
    if (boost::regex_match(list, r, boost::regex("([0-9]+) to ([0-9]+)"))) {
        for (int n = std::stoi(r[1]); n <= std::stoi(r[2]); ++n) out.insert(n);
        return out;
    }
    const boost::regex number("[0-9]+");
    for (boost::sregex_iterator it(list.begin(), list.end(), number), end; it != end; ++it)
        out.insert(std::stoi(it->str()));
    return out;
}

// A cache folder made read-only during a run (by its owner, or another
// program) ends the run with a failure that says its frames could not be
// written there and the system's reason; the console says what failed in
// the user's words, never the frame cache's own names for it, and only
// once however often the frame cache tries again, and the log counts the
// tries: the frame cache's line as it meets the cause, and the run's
// failure once, in the host's failure line, never said to be a frame that
// could not be simulated (the frame the run had simulated when the frame
// cache could not take it). The frames it names are those whose files are
// missing, numbered as the files are, and the summary says how many of the
// frames the run simulated it stored.
TEST(SimulationRestart, ACacheFolderMadeReadOnlyDuringARunSaysItsFramesCouldNotBeWrittenAndWhy) {
    NBX_SKIP_WITHOUT_TEST_HOOKS();
    const fs::path probe = make_temp_dir("probe");
    if (!set_read_only(probe, true)) GTEST_SKIP() << "no way to make a folder read-only here (chattr as root)";
    set_read_only(probe, false);
    const std::string reason = std::strerror(::geteuid() == 0 ? EPERM : EACCES);

    const Scene scene = write_scene("readonly", 1000);
    // Made read-only while the run is held in its frame after frame 2, once
    // frames 0 to 2 are on the disk.
    HeldHostRun held("--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " open '" + scene.file +
                         "' command simulate wait",
                     "simulated-frame@3");
    ASSERT_TRUE(held.reached()) << held.release().text();
    EXPECT_TRUE(wait_for_frame_files(scene.cache(), 3));
    set_read_only(scene.cache(), true);
    const HostRun r = held.release();
    set_read_only(scene.cache(), false);
    EXPECT_EQ(r.exit_code, 1) << r.text();
    const std::string folder = "the cache folder \"" + scene.cache().string() + "\": " + reason;
    ASSERT_EQ(r.of("failure").size(), 1u) << r.text();
    const std::string failure = r.of("failure")[0];
    EXPECT_EQ(failure.rfind("Simulation failed: Frame", 0), 0u) << failure;
    const std::string tail = " could not be written to " + folder;
    EXPECT_TRUE(failure.size() > tail.size() && failure.compare(failure.size() - tail.size(), tail.size(), tail) == 0)
        << failure;
    EXPECT_TRUE(r.has("[console] NBL ERROR: A frame could not be written to " + folder)) << r.text();
    for (const std::string& line : r.lines) {
        EXPECT_EQ(line.find("No room in the frame cache"), std::string::npos) << line;
        EXPECT_EQ(line.find("Exception"), std::string::npos) << line;
        EXPECT_EQ(line.find("::"), std::string::npos) << line;
    }

    // Said once: the frame cache's line, then the run's failure in the
    // failure line.
    std::set<std::string> console;
    int told = 0;
    for (const std::string& line : r.of("console")) {
        if (line.rfind("NBL ERROR: ", 0) == 0) {
            EXPECT_TRUE(console.insert(line).second) << "repeated: " << line;
        }
        told += line.find(reason) != std::string::npos;
    }
    EXPECT_EQ(told, 1) << r.text();
    for (const std::string& line : r.of("console")) EXPECT_EQ(line.find("imulation failed"), std::string::npos) << line;
    ASSERT_EQ(r.of("log").size(), 1u) << r.text();
    const std::string log = read_file(r.of("log")[0]);
    int logged = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) logged += line.find(reason) != std::string::npos;
    // The cause, the run's failure twice, and a temporary the folder kept
    // when it was made read-only between the temporary's making and its
    // removal.
    EXPECT_LE(logged, 4) << log;
    EXPECT_NE(log.find(": the same failure came "), std::string::npos) << log;

    const std::set<int> named = frames_named(r.of("failure")[0]);
    ASSERT_FALSE(named.empty()) << r.of("failure")[0];
    const std::map<int, std::string> files = cache_frame_files(scene.cache());
    ASSERT_FALSE(files.empty());
    for (const int n : named) EXPECT_EQ(files.count(n), 0u) << "frame " << n << " was written";
    EXPECT_EQ(*named.begin(), files.rbegin()->first + 1) << r.of("failure")[0];
    // Every frame a line was printed for was simulated; the files are the
    // first of them.
    const std::vector<std::string> lines_printed = r.of("frame");
    ASSERT_GT(lines_printed.size(), files.size()) << r.text();
    const std::string simulated = std::to_string(lines_printed.size());
    EXPECT_EQ(r.of("summary")[0].rfind("simulate:    " + simulated + " frames (0 to " +
                                           std::to_string(lines_printed.size() - 1) + " of 0 to 1000) in ",
                                       0),
              0u)
        << r.text();
    EXPECT_NE(r.of("summary")[0].find(", failed; " + std::to_string(files.size()) + " of them stored"),
              std::string::npos)
        << r.text();
}

TEST(SimulationRestart, TheStatusLineGivesTheGridAndTheMemoryOfEachKindOfRun) {
    // 13 x 13 x 13 cells with the margin; two simulated channels, which are
    // cached with the velocity. Fields of 16 x 15 x 15 floats (the thinnest
    // axis gets a cell more) take 14.4KB, 29 x 28 x 28 of the upres grid
    // twice as fine 90.9KB, 42 x 41 x 41 of one three times as fine 282.4KB.
    // Without solids: GPU 10 fields, CPU 19 (six of them the channels'
    // back-trace buffers) and 5 stored, upres 16 and 5 stored; a frame
    // stores 5. With a solid emitter and the velocity not
    // advected (the low-memory count): GPU 14, CPU 17, upres 14; a frame
    // stores the solid as well.
    const struct {
        const char* tag;
        const char* params;
        const char* line;
    } cases[] = {
        {"", "", "13x13x13, 0.0MV - CPU 345.6KB GPU 144.0KB UpRes 1.9MB - Cache/F: 72.0KB UpRes 454.7KB"},
        {R"(, "1003": true)", R"(, "1364": true, "1363": 3.0)",
         "13x13x13, 0.0MV - CPU 244.8KB GPU 201.6KB UpRes 4.0MB - Cache/F: 86.4KB UpRes 1.7MB"},
    };
    for (const auto& c : cases) {
        std::string emitter = kOctahedron;
        const std::string fill = R"("1020": true)";
        emitter.replace(emitter.find(fill), fill.size(), fill + c.tag);
        const Scene scene = write_scene("status", 2, emitter, c.params);
        const HostRun r = run(scene, "dump /Box command simulate wait dump /Box");
        ASSERT_EQ(r.exit_code, 0) << r.text();
        const std::string expected = std::string("1218 = \"") + c.line + "\"";
        std::vector<std::string> lines;
        for (const std::string& l : r.of("dump"))
            if (l.rfind("1218 = ", 0) == 0) lines.push_back(l);
        ASSERT_EQ(lines.size(), 2u) << r.text();
        EXPECT_EQ(lines[0], expected);
        EXPECT_EQ(lines[1], expected);
    }
}

}  // namespace
}  // namespace nbx::test
