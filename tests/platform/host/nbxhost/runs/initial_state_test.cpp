// A run that starts from a state file (the container's 1118 off, the file
// in 1119): a path the user names, read as a scene is. Their link is
// followed; what is no file is refused at once, in one line, and the run
// goes on from empty.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "Core/io/simulation_cache_frame.h"
#include "tests/platform/host/nbxhost/host_fixture.h"

namespace nbx::test {
namespace {

namespace fs = std::filesystem;

// Frame number -> bytes of every frame file of a folder.
std::map<int, std::string> frames_of(const fs::path& dir) {
    std::map<int, std::string> out = cache_frame_files(boost::filesystem::path(dir.string()));
    for (auto& f : out) f.second = read_file(f.second);
    return out;
}

// The example over frames 0 to `last`, starting from the state file `state`,
// with `edits`.
fs::path from_state(const std::string& stem, int last, const fs::path& state, std::vector<SceneEdit> edits = {}) {
    edits.insert(edits.begin(),
                 {R"("1219": 4.0)", R"("1219": 4.0, "1118": false, "1119": {"file": ")" + state.string() + R"("})"});
    return reduced_plume(stem, last, edits);
}

// The state of a stopped run, named as a file and through a link, in the
// example and in the example simulating temperature alone (the container's
// default channels: its state lists the record's digest first by name).
TEST(InitialState, AStateFileNamedThroughALinkStartsTheRunAsTheFileItself) {
    for (const bool temperature_alone : {false, true}) {
        SCOPED_TRACE(temperature_alone ? "temperature alone" : "density and temperature");
        std::vector<SceneEdit> edits;
        if (temperature_alone) edits.push_back({R"("1107": true)", R"("1107": false)"});
        // A stopped run's restart state.
        const fs::path stopped = reduced_plume("stopped", 1000, edits);
        const HostRun a =
            r15_host("open " + shell_quoted(stopped) + " command simulate wait-frames 2 command stop wait");
        ASSERT_EQ(a.exit_code, 0) << a.text();
        const fs::path state = plume_cache(stopped) / "LastSimState.bcf";
        SimulationCacheFrame frame(state.string(), 4);
        ASSERT_TRUE(frame.read()) << a.text();
        const int64_t at = frame.frame_time().frame;
        ASSERT_GE(at, 1);
        const fs::path link = fs::path(make_temp_dir("named")) / "start.bcf";
        fs::create_symlink(state, link);

        const int last = int(at) + 2;
        std::map<int, std::string> frames[2];
        const fs::path named[2] = {state, link};
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(named[i].string());
            const fs::path scene = from_state(i == 0 ? "file" : "link", last, named[i], edits);
            const HostRun r = r15_host("open " + shell_quoted(scene) + " command simulate wait");
            ASSERT_EQ(r.exit_code, 0) << r.text();
            EXPECT_FALSE(r.has("cannot be used")) << r.text();
            EXPECT_FALSE(r.has("not a file")) << r.text();
            frames[i] = frames_of(plume_cache(scene));
            // It goes on from the state: the frames after the state's only.
            ASSERT_FALSE(frames[i].empty()) << r.text();
            EXPECT_EQ(frames[i].begin()->first, at + 1);
            EXPECT_EQ(frames[i].rbegin()->first, last);
        }
        EXPECT_TRUE(frames[0] == frames[1]) << "the frames from the link differ from those from the file";
    }
}

// A state file that is a named pipe (or a folder, or missing) is refused at
// once, without waiting on the pipe: the console says why in one line and
// the run simulates from empty.
TEST(InitialState, AStateFileThatIsNoFileIsRefusedAtOnceAndTheRunGoesOn) {
    const fs::path dir = make_temp_dir("special");
    ASSERT_EQ(::mkfifo((dir / "pipe.bcf").c_str(), 0666), 0);
    fs::create_directories(dir / "folder.bcf");
    fs::create_symlink(dir / "pipe.bcf", dir / "pipe-link.bcf");
    const struct {
        const char* name;
        const char* why;
    } cases[] = {
        {"pipe.bcf", "it is a named pipe, not a file"},
        {"pipe-link.bcf", "it is a named pipe, not a file"},
        {"folder.bcf", "it is a folder, not a file"},
        {"missing.bcf", "there is none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path scene = from_state("refused", 2, dir / c.name);
        const HostRun r = run_host(NBX_HOST_EXE,
                                   "--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " open " + shell_quoted(scene) +
                                       " command simulate wait",
                                   "timeout -s KILL 120");
        ASSERT_EQ(r.exit_code, 0) << r.text();
        int told = 0;
        for (const std::string& line : r.lines) told += line.find(c.why) != std::string::npos;
        EXPECT_EQ(told, 1) << r.text();
        EXPECT_FALSE(r.has("it is not read")) << r.text();
        EXPECT_EQ(frames_of(plume_cache(scene)).size(), 3u) << r.text();
    }
}

// A state at or after the range's end leaves nothing to simulate: the run
// says so before anything is cleared, ends at once, and the folder keeps
// the frames, the restart state and the autosave of the run before, byte
// for byte. A state one frame before the end still simulates that frame.
TEST(InitialState, AStateAtOrAfterTheRangesEndSaysNothingIsLeftAndKeepsTheFolder) {
    constexpr int kLast = 4;
    const struct {
        int state;   // the frame the initial state holds
        const char* says;
    } cases[] = {
        {kLast - 1, nullptr},
        {kLast, "holds frame 4, the end of the time range; nothing is left to simulate"},
        {kLast + 2, "holds frame 6, after the end of the time range (frame 4); nothing is left to simulate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("a state of frame " + std::to_string(c.state));
        // The state: the restart state of a run that ended at its frame.
        const fs::path made = reduced_plume("state", c.state);
        ASSERT_EQ(r15_host("open " + shell_quoted(made) + " command simulate wait").exit_code, 0);
        const fs::path state = fs::path(make_temp_dir("kept")) / "state.bcf";
        fs::copy_file(plume_cache(made) / "LastSimState.bcf", state);

        const fs::path scene = from_state("from", kLast, state);
        const std::string text = read_file(scene.string());
        ASSERT_NE(text.find(R"("1118": false)"), std::string::npos);
        // The run the folder holds, from its first frame, before 1119 counts.
        const fs::path earlier = fs::path(scene).parent_path() / "earlier.json";
        std::ofstream(earlier) << edited(text, {{R"("1118": false)", R"("1118": true)"}});
        ASSERT_EQ(r15_host("open " + shell_quoted(earlier) + " command simulate wait").exit_code, 0);
        const fs::path cache = plume_cache(scene);
        std::map<std::string, std::string> before;
        for (const fs::directory_entry& e : fs::directory_iterator(cache))
            before[e.path().filename().string()] = read_file(e.path().string());
        ASSERT_EQ(before.size(), size_t(kLast) + 4);   // the frames, the restart state, the record, the autosave

        const HostRun r = r15_host("open " + shell_quoted(scene) + " set /Plume 1120 true command simulate wait");
        ASSERT_EQ(r.exit_code, 0) << r.text();
        std::map<std::string, std::string> after;
        for (const fs::directory_entry& e : fs::directory_iterator(cache))
            after[e.path().filename().string()] = read_file(e.path().string());
        if (!c.says) {
            // It goes on from the state: the range's last frame only.
            EXPECT_FALSE(r.has("nothing is left")) << r.text();
            EXPECT_EQ(frames_of(cache).size(), 1u) << r.text();
            EXPECT_EQ(frames_of(cache).begin()->first, kLast);
            continue;
        }
        int said = 0;
        for (const std::string& line : r.of("console"))
            said += line == "The initial state \"" + state.string() + "\" " + c.says +
                                ", and the cache folder keeps its frames";
        EXPECT_EQ(said, 1) << r.text();
        EXPECT_TRUE(after == before) << "the folder changed\n" << r.text();
        EXPECT_TRUE(r.of("frame").empty()) << r.text();
    }
}

}  // namespace
}  // namespace nbx::test
