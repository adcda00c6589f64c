// Runs of the example scene through the headless host that cannot do what
// was asked: settings that give nothing to simulate are refused before
// anything is written, and a disk that takes no more frames fails the run
// and the host's exit code, with the system's reason in the log once.

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Core/io/simulation_cache_frame.h"
#include "Core/util/system/replace_file.h"
#include "tests/platform/host/nbxhost/host_fixture.h"
#include "tests/platform/host/nbxhost/scene_params.h"

namespace nbx::test {
namespace {

namespace fs = boost::filesystem;

// Container parameters set to a value of the test's own.
using ParamEdit = std::pair<int, std::string>;

// The example scene with its voxel size pinned to one a test affords, the
// parameters set and the frames from `first` to `last`, written as `name`
// into `dir` (scenes in one folder share the cache folder
// "caches/Cache 001").
std::string plume_in(const fs::path& dir, const std::string& name, const std::vector<ParamEdit>& params,
                     int last = 48, int first = 0, const std::vector<SceneEdit>& edits = {}) {
    std::string text = read_file(std::string(NBX_SOURCE_DIR) + "/examples/plume/plume.json");
    text = with_param(text, 1219, "2.5");
    for (const auto& [id, value] : params) text = with_param(text, id, value);
    for (const auto& [from, to] : edits) {
        const size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) text.replace(at, from.size(), to);
    }
    const std::regex range(R"#("min": \{"frame": [0-9]+\}, "max": \{"frame": [0-9]+\})#");
    EXPECT_TRUE(std::regex_search(text, range));
    text = std::regex_replace(text, range,
                              "\"min\": {\"frame\": " + std::to_string(first) + "}, \"max\": {\"frame\": " +
                                  std::to_string(last) + "}",
                              std::regex_constants::format_first_only);
    const fs::path file = dir / name;
    std::ofstream(file.string()) << text;
    return file.string();
}

// `steps` go between opening the scene and the command.
HostRun simulate(const std::string& scene, const std::string& prefix = "", const std::string& steps = "",
                 const std::string& command = "simulate") {
    return run_host(NBX_HOST_EXE,
                    "--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " open '" + scene + "' " + steps +
                        " command " + command + " wait",
                    prefix);
}

// Every file of a folder with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const fs::directory_entry& e : fs::directory_iterator(dir))
        out[e.path().filename().string()] = read_file(e.path().string());
    return out;
}

TEST(RunFailure, SettingsWithNothingToSimulateAreRefusedAndLeaveTheFolderAsItWas) {
    struct Case {
        const char* what;
        std::vector<ParamEdit> params;
        int first;
        const char* says;
        std::vector<SceneEdit> edits = {};
        std::string steps = "";  // before the command
    };
    const SceneEdit container_at = {R"("psr": {"pos": [0.0, 150.0, 0.0]})", ""};
    const auto container_scaled = [&](const char* scale) {
        return SceneEdit{container_at.first,
                         std::string(R"("psr": {"pos": [0.0, 150.0, 0.0], "scale": )") + scale + "}"};
    };
    // The emitter tag of the example, to leave its object without one.
    const std::string example = read_file(std::string(NBX_SOURCE_DIR) + "/examples/plume/plume.json");
    const size_t tag = example.find(R"({ "type": 1023165)");
    ASSERT_NE(tag, std::string::npos);
    const SceneEdit no_emitter{example.substr(tag, example.find("}]", tag) - tag + 1), ""};
    const char* const custom_end = "set /Plume 1250 1253 set /Plume 1217 ";
    // Tracks that hold container parameters at a value from the first frame
    // on, whatever the static value says: the run takes them there.
    const auto tracked = [](const std::vector<std::pair<int, const char*>>& held) {
        std::string tracks;
        for (const auto& [id, value] : held)
            tracks += std::string(tracks.empty() ? "" : ", ") + R"({"param": )" + std::to_string(id) +
                      R"(, "interp": "step", "keys": [{"frame": 0, "value": )" + value + "}]}";
        return SceneEdit{R"("type": 1023131, )", R"("type": 1023131, "tracks": [)" + tracks + "], "};
    };
    const Case cases[] = {
        {"voxel size 0", {{1219, "0.0"}}, 0, "The voxel size must be greater than 0"},
        {"negative voxel size", {{1219, "-1.0"}}, 0, "The voxel size must be greater than 0"},
        {"huge voxel size", {{1219, "1e9"}}, 0, "The container is only 1 x 1 x 1 cells"},
        // Cell counts that pass 32 bits are counted as what they are.
        {"tiny voxel size", {{1219, "1e-7"}}, 0, "too many cells at this voxel size: make the voxel size larger"},
        {"tinier voxel size", {{1219, "1e-8"}}, 0, "too many cells at this voxel size: make the voxel size larger"},
        {"voxel size not a number", {{1219, R"({"f": "nan"})"}}, 0, "\"voxel size\" is not a finite"},
        {"voxel size held at 0 by a track", {}, 0, "The voxel size must be greater than 0", {tracked({{1219, "0.0"}})}},
        {"voxel size held at -2 by a track", {}, 0, "The voxel size must be greater than 0",
         {tracked({{1219, "-2.0"}})}},
        // A need past 64 bits of bytes is said as more than that.
        {"voxel size past any count of bytes", {{1219, "1e-6"}}, 0, "The simulation needs more than 18446744.07TB"},
        // A first frame no machine here holds is refused rather than asked
        // about: a fixed container's whole box (a voxel size typed in metres
        // where centimetres are meant), an adaptive one's emitters.
        {"voxel size in metres, fixed container", {{1219, "0.1"}}, 0,
         "the container's 1801 x 3001 x 1801 cells at the voxel size of 0.1 cm, more than this machine's memory and "
         "swap together (",
         {}, "set /Plume 1123 false"},
        {"voxel size too fine for the emitters", {{1219, "0.002"}}, 0,
         " cells its first frame takes around the emitters at the voxel size of 0.002 cm, more than this machine's "
         "memory and swap together ("},
        {"container without height", {{1033, "[100.0, 0.0, 100.0]"}}, 0, "The container holds no cells"},
        {"negative container", {{1033, "[-100.0, 200.0, 100.0]"}}, 0, "The container holds no cells"},
        {"flat container", {{1033, "[100.0, 2.0, 100.0]"}}, 0, "only 41 x 1 x 41 cells"},
        {"end before the start", {}, 10, "before it starts at frame 10"},
        // A run that would store no frame, and one that would never end.
        {"end at the start", {}, 2, "ends at frame 2, the frame where it starts"},
        {"end beyond the frame counter", {}, 0, "end time lies beyond frame 2147483646", {},
         std::string(custom_end) + "2147483647/24"},
        // A time past any frame is refused as the user types it.
        {"end too far for a time", {}, 0, "is out of range", {}, std::string(custom_end) + "1e300"},
        // Frames that would hold nothing: nothing emits, nothing is kept.
        {"no emitter tag", {}, 0, "no object has an emitter tag", {no_emitter}},
        {"no channel simulated", {{1107, "false"}, {1108, "false"}}, 0, "No channel is simulated"},
        {"no channel simulated, by tracks", {}, 0, "No channel is simulated",
         {tracked({{1107, "false"}, {1108, "false"}})}},
        {"no simulated channel cached, by tracks", {}, 0, "None of the simulated channels (density, temperature)",
         {tracked({{1295, "false"}, {1294, "false"}})}},
        // The domain sees the container through its object scale.
        {"container scaled to 0", {}, 0, "The container is flattened by its object scale", {container_scaled("[0, 1, 1]")}},
        {"container scaled to 1e-30", {}, 0, "The container is flattened by its object scale",
         {container_scaled("[1.0, 1e-30, 1.0]")}},
        {"emitter of infinite thickness", {}, 0,
         "The emitter \"Source\" has a thickness that is not a finite number", {{R"("1013": 3.0)", R"("1013": {"f": "inf"})"}}},
        {"emitter with a point far out", {}, 0, "The emitter \"Source\" reaches", {{"[16,0,0]]", "[1e30,0,0]]"}}},
    };
    const fs::path dir = make_temp_dir("refused");
    const fs::path cache = dir / "caches" / "Cache 001";
    const HostRun first = simulate(plume_in(dir, "plume.json", {}, 2));
    ASSERT_EQ(first.exit_code, 0) << first.text();
    const std::map<std::string, std::string> before = snapshot(cache);
    ASSERT_TRUE(before.count("LastSimState.bcf")) << first.text();

    int n = 0;
    for (const Case& c : cases) {
        const HostRun r =
            simulate(plume_in(dir, "case" + std::to_string(++n) + ".json", c.params, 2, c.first, c.edits), "", c.steps);
        EXPECT_EQ(r.exit_code, 1) << c.what << "\n" << r.text();
        EXPECT_TRUE(r.has(c.says)) << c.what << "\n" << r.text();
        EXPECT_FALSE(r.has("[thread]")) << c.what << "\n" << r.text();
        EXPECT_FALSE(r.has("Simulate anyway?")) << c.what << "\n" << r.text();
        EXPECT_TRUE(snapshot(cache) == before) << c.what << ": the folder changed";
    }

    // An upres needs source frames that hold the velocity: without any it
    // is refused before it makes a frame.
    const fs::path fresh = make_temp_dir("no_source");
    const HostRun upres = simulate(plume_in(fresh, "plume.json", {}, 2), "", "", "upres");
    EXPECT_EQ(upres.exit_code, 1) << upres.text();
    EXPECT_TRUE(upres.has("No Velocity Cache")) << upres.text();
    EXPECT_FALSE(upres.has("[thread]")) << upres.text();
    EXPECT_TRUE(cache_frame_files(fresh / "caches" / "Cache 001_upres").empty());
}

// An adaptive container starts at its emitters and grows only as far as
// the smoke reaches: one whose whole box no machine holds (40,000 cells
// along each axis) is asked about, in either build, and runs when answered
// yes; fixed, it is refused (above).
TEST(RunFailure, AnAdaptiveContainerBeyondTheMachineIsAskedAboutAndRunsWhereItsFirstFrameFits) {
    // The floor stays where the example has it, under the emitter.
    const SceneEdit raised = {R"("psr": {"pos": [0.0, 150.0, 0.0]})", R"("psr": {"pos": [0.0, 50000.0, 0.0]})"};
    for (const char* plugin : {NBX_PLUGIN_R15, NBX_PLUGIN_2023}) {
        for (const bool yes : {false, true}) {
            SCOPED_TRACE(std::string(plugin) + (yes ? ", answered yes" : ", not answered"));
            const fs::path dir = make_temp_dir("huge");
            const std::string scene = plume_in(dir, "plume.json", {{1033, "[100000.0, 100000.0, 100000.0]"}}, 2, 0,
                                               {raised});
            const HostRun r = run_host(NBX_HOST_EXE, std::string("--ui none") + (yes ? " --answer 10098=yes" : "") +
                                                         " --plugin " + plugin + " open '" + scene +
                                                         "' command simulate wait");
            EXPECT_TRUE(r.has("[question] 10098 \"Low Memory\" \"The simulation may need up to ")) << r.text();
            EXPECT_TRUE(r.has("of memory for the container's 40001 x 40001 x 40001 cells at the voxel size of 2.5 cm"))
                << r.text();
            EXPECT_TRUE(r.has("its domain starts with the ")) << r.text();
            EXPECT_EQ(r.exit_code, yes ? 0 : 1) << r.text();
            EXPECT_EQ(cache_frame_files(dir / "caches" / "Cache 001").size(), yes ? 3u : 0u) << r.text();
        }
    }
}

// The frame files of a folder (complete ones: a write in progress has
// another name), by frame number.
std::map<int, fs::path> frame_files(const fs::path& dir) {
    std::map<int, fs::path> out;
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        const size_t at = name.find("nbx_sim_cache_");
        if (at != std::string::npos && e.path().extension() == ".bcf")
            out[std::stoi(name.substr(at + 14))] = e.path();
    }
    return out;
}

// `steps` on a disk that takes no more frames (after opening the scene),
// the host started after `limit` (a shell's command that sets the limit).
void expect_full_disk_failure(const std::string& steps, const std::string& limit) {
    // A file size limit stands in for a full disk (the write that reaches it
    // comes up short, the next one fails with the system's reason) and needs
    // no mount. A frame file needs room for its own bytes only: the plume's
    // first frames fit under the limit, its later ones do not.
    const fs::path dir = make_temp_dir("full");
    // Cached with the velocity, the frames outgrow one block by mid-run.
    const std::string scene = plume_in(dir, "plume.json", {});
    const std::string text = adding_param(read_file(scene), 1033, 1106, "true");
    std::ofstream(scene, std::ios::trunc) << text;
    const HostRun r = run_host(NBX_HOST_EXE,
                               "--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " open '" + scene + "' " + steps,
                               limit);
    EXPECT_EQ(r.exit_code, 1) << r.text();
    EXPECT_TRUE(r.has("[failure] Simulation failed")) << r.text();
    EXPECT_TRUE(r.has("[question] 10132")) << r.text();
    EXPECT_FALSE(r.has("[step] command stop")) << r.text();
    // The run let its folder go as it failed, and no one took it from it.
    EXPECT_FALSE(r.has("lock file")) << r.text();

    ASSERT_EQ(r.of("log").size(), 1u) << r.text();
    std::istringstream log(read_file(r.of("log")[0]));
    const std::string reason = std::strerror(EFBIG);
    int reasons = 0;
    std::set<std::string> seen;
    for (std::string line; std::getline(log, line);) {
        const std::string text = line.substr(line.find("] ") + 2);  // without the time
        // The cause is logged once; the run's failure, at its end, says it again.
        const bool failure =
            text.rfind("Exception during simulation: ", 0) == 0 || text.rfind("Simulation failed: ", 0) == 0;
        if (text.find(reason) != std::string::npos && !failure) ++reasons;
        EXPECT_TRUE(text.find("WriteFile failed") == std::string::npos) << text;
        EXPECT_TRUE(seen.insert(text).second || text.find("Error") == std::string::npos) << "repeated: " << text;
    }
    EXPECT_EQ(reasons, 1) << read_file(r.of("log")[0]);
    ASSERT_EQ(r.of("failure").size(), 1u) << r.text();
    EXPECT_NE(r.of("failure")[0].find("could not be written to the cache folder \"" +
                                      (dir / "caches" / "Cache 001").string() + "\": " + reason),
              std::string::npos)
        << r.text();
    // No person needs to mend anything but the room: the line says so.
    const std::string mends = "; once there is room on the disk, a continue or a requeue of the job mends it";
    EXPECT_TRUE(r.of("failure")[0].ends_with(mends)) << r.text();

    const std::map<int, fs::path> frames = frame_files(dir / "caches" / "Cache 001");
    ASSERT_FALSE(frames.empty());
    EXPECT_LT(frames.rbegin()->first, 48);
    int expected = 0;
    for (const auto& [number, file] : frames) {
        EXPECT_EQ(number, expected++) << "frames written before the failure follow each other";
        SimulationCacheFrame frame(file, 3);
        ASSERT_TRUE(frame.read()) << file;
        EXPECT_TRUE(frame.get_field("density").valid()) << file;
    }
    for (const fs::directory_entry& e : fs::directory_iterator(dir / "caches" / "Cache 001"))
        EXPECT_EQ(replaced_name(e.path().filename().string()), "") << "a temporary was left: " << e.path();
}

// Waited for with `wait`, or with a wait for more frames than the run
// makes: that wait ends with the run's failure rather than waiting for
// frames that cannot come, and the steps after it are skipped.
// A file size limit fails the run as a full disk does, whether whoever set
// it ignores its signal or leaves it as a shell's `ulimit -f` does (where
// the signal would end the host without a word).
TEST(RunFailure, AFullDiskFailsTheRunOnceWithTheSystemsReasonAndKeepsTheFramesWritten) {
    const struct {
        const char* steps;
        const char* limit;
    } cases[] = {
        {"command simulate wait", "trap '' XFSZ; prlimit --fsize=262144"},
        {"command simulate wait-frames 49 command stop wait", "trap '' XFSZ; prlimit --fsize=262144"},
        {"command simulate wait", "ulimit -f 512;"},  // 512-byte blocks
        // Less than a block of the frame files' writes: the frames that fit
        // are written all the same.
        {"command simulate wait", "trap '' XFSZ; prlimit --fsize=261120"},
        {"command simulate wait-frames 49 command stop wait", "ulimit -f 510;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.steps) + " after " + c.limit);
        ASSERT_NO_FATAL_FAILURE(expect_full_disk_failure(c.steps, c.limit));
    }
}

// Where the system does not give the simulation the threads of its team (a
// limit on the process's memory, taken up by their stacks), the run fails
// with a failure line saying so, the host's exit 1, and so does a render:
// the OpenMP runtime, left to meet that in a loop, would end the whole
// process at once. The stacks are the runtime's, set by either of its
// variables: OMP_STACKSIZE where it can be read, else GOMP_STACKSIZE, each a
// number of kilobytes unless a unit follows. A continue says so before it
// restores its state.
TEST(RunFailure, ASimulationWhoseThreadsTheSystemDoesNotGiveFailsSayingSo) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers keep reservations of their own: no limit on the address space here";
#endif
    const std::string scene = reduced_plume("no_threads", 2);
    ASSERT_EQ(simulate(scene).exit_code, 0);  // the frames a render reads, made without the limit
    // Fifteen threads of 512 MiB (or 2 GiB) of stack each, in 1 GB of
    // address space; or of 4 MiB, which fit.
    const struct {
        const char* stacks;
        bool fits;
    } cases[] = {
        {"OMP_STACKSIZE=512M", false},
        {"GOMP_STACKSIZE=2G", false},
        {"GOMP_STACKSIZE=524288", false},
        {"OMP_STACKSIZE=not-a-size GOMP_STACKSIZE=512m", false},
        {"OMP_STACKSIZE=4M GOMP_STACKSIZE=2G", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stacks);
        const std::string limit = std::string("env OMP_NUM_THREADS=16 ") + c.stacks + " prlimit --as=1000000000";
        if (!c.fits) {
            // A continue restores its state, whose loops run before its
            // frames: the shot simulated without the limit, continued.
            ASSERT_EQ(simulate(scene).exit_code, 0);
            const HostRun continued = run_host(NBX_HOST_EXE,
                                               "--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " open '" +
                                                   scene + "' command continue wait",
                                               limit);
            EXPECT_EQ(continued.exit_code, 1) << continued.text();
            EXPECT_TRUE(continued.has("[failure] ")) << continued.text();
            EXPECT_TRUE(
                continued.has("The simulation cannot start: the system does not start the 16 threads of the loops"))
                << continued.text();
        }
        const HostRun r = simulate(scene, limit);
        if (c.fits) {
            EXPECT_EQ(r.exit_code, 0) << r.text();
            continue;
        }
        EXPECT_EQ(r.exit_code, 1) << r.text();
        EXPECT_TRUE(r.has("[failure] Simulation failed: ")) << r.text();
        EXPECT_TRUE(r.has("the system does not start the 16 threads of the loops")) << r.text();
        const HostRun render = run_host(NBX_HOST_EXE,
                                        "--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " open '" + scene +
                                            "' render 2 '" + fs::path(scene).parent_path().string() +
                                            "/f%04d.png' 8 8",
                                        limit);
        EXPECT_EQ(render.exit_code, 1) << render.text();
        EXPECT_TRUE(render.has("[failure] render: ")) << render.text();
        EXPECT_TRUE(render.has("the system does not start the 16 threads of the loops")) << render.text();
    }
}

}  // namespace
}  // namespace nbx::test
