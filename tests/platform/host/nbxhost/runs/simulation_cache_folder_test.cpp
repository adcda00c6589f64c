// What a cache folder holds after runs through the headless host on the
// example scene: a new run leaves no frame of the run before, a continue
// goes on only from a restart state that is whole and belongs to the
// folder's frames, and only one run at a time writes into a folder, which
// the cache list neither renames nor deletes meanwhile.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <boost/regex.hpp>

#include "Core/io/simulation_cache_frame.h"
#include "tests/platform/host/nbxhost/host_fixture.h"
#include "tests/support/other_user.h"
#include "tests/support/test_hooks.h"

namespace nbx::test {
namespace {

namespace fs = boost::filesystem;

// The example scene over frames 0 to `last`, on a coarser grid so that a
// frame takes a moment, with each edit applied after.
std::string plume_text(int last, const std::vector<SceneEdit>& edits = {}) {
    std::vector<SceneEdit> all = {{R"("max": {"frame": 48})", R"("max": {"frame": )" + std::to_string(last) + "}"},
                                  voxel_size("5.0")};
    all.insert(all.end(), edits.begin(), edits.end());
    std::string text = read_file(std::string(NBX_SOURCE_DIR) + "/examples/plume/plume.json");
    for (const auto& [from, to] : all) {
        const size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) text.replace(at, from.size(), to);
    }
    return text;
}

// A scene file and its cache folder ("caches/Cache 001" beside it).
struct Scene {
    std::string file;
    fs::path cache() const { return fs::path(file).parent_path() / "caches" / "Cache 001"; }
    void write(int last, const std::vector<SceneEdit>& edits = {}) const {
        std::ofstream(file, std::ios::trunc) << plume_text(last, edits);
    }
};

Scene new_scene(const std::string& stem, int last, const std::vector<SceneEdit>& edits = {}) {
    Scene s{make_temp_dir(stem) + "/plume.json"};
    s.write(last, edits);
    return s;
}

// `options` such as "--answer 10085=yes " go first.
HostRun run(const Scene& s, const std::string& steps, const std::string& options = "") {
    return nbxhost(options + "--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " open '" + s.file + "' " + steps);
}

// What a frame holds: each channel's name, box and cells, without the row
// padding (which holds whatever the field's memory held before).
std::string content_of(const std::string& file) {
    SimulationCacheFrame frame(file, 4);
    if (!frame.read()) return "unreadable";
    std::string out;
    for (const auto& [name, c] : frame.channels()) {
        MField f = frame.get_field(name);
        out += name + " " + std::to_string(c.origin.x) + "," + std::to_string(c.origin.y) + "," +
               std::to_string(c.origin.z) + " " + std::to_string(c.size.x) + "x" + std::to_string(c.size.y) + "x" +
               std::to_string(c.size.z) + ":";
        if (!f.valid()) continue;
        const FieldT<float>& v = f.cpu();
        for (int k = 0; k < v.nz(); ++k)
            for (int j = 0; j < v.ny(); ++j)
                for (int i = 0; i < v.nx(); ++i) {
                    const float x = v(i, j, k);
                    out.append(reinterpret_cast<const char*>(&x), sizeof x);
                }
    }
    return out;
}

size_t frame_count(const fs::path& dir) {
    size_t n = 0;
    boost::system::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        n += it->path().filename().string().find("nbx_sim_cache_") != std::string::npos;
    return n;
}

// Frame number -> content of every frame file in the folder.
std::map<int, std::string> frames_of(const fs::path& dir) {
    std::map<int, std::string> out = cache_frame_files(dir);
    for (auto& f : out) f.second = content_of(f.second);
    return out;
}

// A range no run gets through before it is stopped.
constexpr int kEndless = 100000;

std::string numbers(const std::map<int, std::string>& frames) {
    std::string s;
    for (const auto& f : frames) s += std::to_string(f.first) + " ";
    return s;
}

// The frames that differ between a folder and the reference (a run of the
// same scene into a fresh folder: runs are repeatable bit for bit).
std::string mismatch(const std::map<int, std::string>& got, const std::map<int, std::string>& reference) {
    if (numbers(got) != numbers(reference)) return "frames " + numbers(got) + "against " + numbers(reference);
    std::string out;
    for (const auto& [n, content] : got)
        if (content != reference.at(n)) out += "frame " + std::to_string(n) + " differs; ";
    return out;
}

std::map<int, std::string> reference_frames(int last, const std::vector<SceneEdit>& edits = {}) {
    const Scene s = new_scene("reference", last, edits);
    const HostRun r = run(s, "command simulate wait");
    EXPECT_EQ(r.exit_code, 0) << r.text();
    return frames_of(s.cache());
}

// The emitter stands higher: another run's frames from the first on.
const std::vector<SceneEdit> kEmitterMoved = {{R"("pos": [0.0, 12.0, 0.0])", R"("pos": [0.0, 27.0, 0.0])"}};

// The aborting button of the simulation window (Continue while idle).
const char* const kAbort = "dialog 1023906 100103";

std::string wait_for_frames(const Scene& s, int n) {
    return "wait-files '" + s.cache().string() + "' '*nbx_sim_cache_*.bcf' " + std::to_string(n);
}

// Simulating again into a folder that holds a run asks first (1007 on): the
// host's default answer declines, and the result says what the folder
// holds and how to go on, by answering or by turning the question off.
TEST(SimulationCacheFolder, ARefusedSimulationOfAFolderThatHoldsARunSaysHowToGoOn) {
    const std::vector<SceneEdit> asking = {{R"("1007": false)", R"("1007": true)"}};
    const Scene scene = new_scene("in_use", 2, asking);
    ASSERT_EQ(run(scene, "command simulate wait").exit_code, 0);
    const std::map<int, std::string> before = frames_of(scene.cache());
    ASSERT_EQ(before.size(), 3u);

    const HostRun refused = run(scene, "command simulate wait");
    EXPECT_EQ(refused.exit_code, 1) << refused.text();
    ASSERT_FALSE(refused.of("result").empty()) << refused.text();
    EXPECT_EQ(refused.of("result").front(),
              "command simulate (1023994) answered false: its question 10085 \"Cache In Use\" (\"The cache folder \"" +
                  scene.cache().string() +
                  "\" holds a run: simulating replaces its frames. Simulate into it anyway? (The preference 1007, ask "
                  "before simulating into a cache folder that holds a run, switched off skips this question.)\") was "
                  "answered close by default; --answer 10085=yes answers it yes")
        << refused.text();
    EXPECT_FALSE(refused.has("[thread]")) << refused.text();
    EXPECT_EQ(mismatch(frames_of(scene.cache()), before), "");

    // Either way on goes on.
    EXPECT_EQ(run(scene, "command simulate wait", "--answer 10085=yes ").exit_code, 0);
    scene.write(2);
    const HostRun unasked = run(scene, "command simulate wait");
    EXPECT_EQ(unasked.exit_code, 0) << unasked.text();
    EXPECT_FALSE(unasked.has("[question]")) << unasked.text();
}

TEST(SimulationCacheFolder, ANewRunLeavesNoFrameOfTheRunBefore) {
    // The example with its emitter switched off: a run (a scene without any
    // emitter is refused) whose frames hold nothing: frames without cells.
    const std::vector<SceneEdit> no_emitter = {{R"("1020": true)", R"("1020": true, "1057": false)"}};

    const struct {
        const char* what;
        int first_last, second_last;
        std::vector<SceneEdit> second_edits;
    } cases[] = {
        {"a shorter range", 6, 3, {}},
        {"the emitter switched off", 4, 4, no_emitter},
    };
    for (const auto& c : cases) {
        const Scene scene = new_scene("rerun", c.first_last);
        ASSERT_EQ(run(scene, "command simulate wait").exit_code, 0) << c.what;
        ASSERT_EQ(frames_of(scene.cache()).size(), size_t(c.first_last) + 1) << c.what;
        scene.write(c.second_last, c.second_edits);
        const HostRun r = run(scene, "command simulate wait");
        ASSERT_EQ(r.exit_code, 0) << c.what << "\n" << r.text();
        EXPECT_EQ(mismatch(frames_of(scene.cache()), reference_frames(c.second_last, c.second_edits)), "")
            << c.what;
    }
}

// A run that removes the frames of an earlier run says so, how many and
// from which folder: with the question before it off, as the example scenes
// have it, nothing else tells that an earlier shot's frames are gone. It
// says so too where the user answered the question, in either build, and
// for an upres that replaces the refined frames of an earlier one, and
// counts the links and named pipes it removed under frame files' names. A
// run into a folder without frames removes nothing and says nothing.
TEST(SimulationCacheFolder, ARunThatRemovesAnEarlierRunsFramesSaysHowManyAndFromWhere) {
    const std::vector<SceneEdit> asking = {{R"("1007": false)", R"("1007": true)"}};
    const struct {
        const char* what;
        std::string plugin;
        std::vector<SceneEdit> edits;
        // Of the second host, before the plug-in.
        std::string options;
        std::string first, second;
        std::string folder;
        // Frames copied in from another shot's folder before the second run.
        int copied = 0;
        // A link (to a file outside) and a named pipe put under frame files'
        // names before the second run.
        bool planted = false;
    } cases[] = {
        {"the question off, R15", NBX_PLUGIN_R15, {}, "", "command simulate wait", "command simulate wait",
         "Cache 001"},
        {"the question off, 2023", NBX_PLUGIN_2023, {}, "", "command simulate wait", "command simulate wait",
         "Cache 001"},
        {"the question answered yes", NBX_PLUGIN_R15, asking, "--answer 10085=yes ", "command simulate wait",
         "command simulate wait", "Cache 001"},
        {"an upres again", NBX_PLUGIN_2023, {}, "",
         "set /Plume 1106 true command simulate wait command upres wait", "set /Plume 1106 true command upres wait",
         "Cache 001_upres"},
        {"frames of another shot beside them", NBX_PLUGIN_R15, {}, "", "command simulate wait",
         "command simulate wait", "Cache 001", 3},
        {"a link and a named pipe under frame names", NBX_PLUGIN_2023, {}, "", "command simulate wait",
         "command simulate wait", "Cache 001", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Scene scene = new_scene("removed", 6, c.edits);
        const std::string folder = (scene.cache().parent_path() / c.folder).string();
        const std::string host = "--ui none --plugin " + c.plugin + " open '" + scene.file + "' ";
        const HostRun first = nbxhost(host + c.first);
        ASSERT_EQ(first.exit_code, 0) << first.text();
        EXPECT_FALSE(first.has("Removed")) << first.text();
        for (int i = 0; i < c.copied; ++i)
            fs::copy_file(cache_frame_files(folder).at(i),
                          fs::path(folder) / (std::string(32, 'f') + "nbx_sim_cache_00000000" + std::to_string(20 + i) +
                                              ".bcf"));
        const fs::path named = fs::path(scene.file).parent_path() / "named";
        if (c.planted) {
            std::ofstream(named.string()) << "not the cache's";
            fs::create_symlink(named, fs::path(folder) / (std::string(32, 'e') + "nbx_sim_cache_0000000030.bcf"));
            ASSERT_EQ(::mkfifo((fs::path(folder) / (std::string(32, 'e') + "nbx_sim_cache_0000000031.bcf")).c_str(),
                               0644),
                      0);
        }
        const HostRun second = nbxhost(c.options + host + c.second);
        ASSERT_EQ(second.exit_code, 0) << second.text();
        std::string copied =
            c.copied > 0 ? " and " + std::to_string(c.copied) + " frames of another cache (20 to 22)" : "";
        if (c.planted) {
            copied += " and 2 other entries under frame files' names (a link, a named pipe)";
            EXPECT_EQ(read_file(named.string()), "not the cache's");
        }
        EXPECT_TRUE(second.has("[console] Removed 7 frames (0 to 6) of an earlier run" + copied +
                               " from the cache folder \"" + folder + "\""))
            << second.text();
    }
}

// A restart state that is not whole beside the run's frames is no run's
// doing (a run replaces its state whole): the continue says why, of the
// state the line names, and keeps every frame.
TEST(SimulationCacheFolder, ARestartStateThatIsNotWholeIsRefusedAndTheFolderKeepsItsFrames) {
    const Scene base = new_scene("state", 2);
    ASSERT_EQ(run(base, "command simulate wait").exit_code, 0);
    const fs::path state_file = base.cache() / "LastSimState.bcf";
    const std::string state = read_file(state_file.string());
    SimulationCacheFrame index(state_file, 4);
    ASSERT_TRUE(index.read());
    ASSERT_TRUE(index.listed_whole());
    // Where the last record of the file begins.
    int64_t last_record = 0;
    for (const auto& [name, channel] : index.channels()) {
        const int64_t end = channel.payload_offset + channel.header.payload_size + 4;
        if (end < static_cast<int64_t>(state.size())) last_record = std::max(last_record, end);
    }
    ASSERT_GT(last_record, 0);
    const std::map<int, std::string> frames = frames_of(base.cache());

    // Each says why, of the state the line names.
    const struct {
        const char* what;
        size_t length;
        const char* says;
    } cases[] = {
        {"cut between two records", size_t(last_record), "cannot be used: it holds no \"velocity."},
        {"cut inside the last record's closing size", state.size() - 2, "cannot be used: it is cut short)"},
        {"cut in half", state.size() / 2, "cannot be used: it is cut short)"},
        {"nothing but the file header", 12, "cannot be used: it is cut short)"},
    };
    for (const auto& c : cases) {
        const Scene scene{make_temp_dir("cut") + "/plume.json"};
        std::filesystem::copy(fs::path(base.file).parent_path().string(), fs::path(scene.file).parent_path().string(),
                              std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
        scene.write(4);
        std::ofstream((scene.cache() / "LastSimState.bcf").string(), std::ios::binary | std::ios::trunc)
            .write(state.data(), std::streamsize(c.length));
        const HostRun r = run(scene, "command continue wait");
        EXPECT_EQ(r.exit_code, 1) << c.what << "\n" << r.text();
        EXPECT_TRUE(r.has(c.says)) << c.what << "\n" << r.text();
        EXPECT_TRUE(r.has("the cache folder keeps every frame")) << c.what << "\n" << r.text();
        EXPECT_EQ(mismatch(frames_of(scene.cache()), frames), "") << c.what;
    }
}

// A run of `steps` (such as "command simulate") that does not end cleanly
// in its `frame`-th simulated frame, before that frame is kept, once the
// cache folder holds `files` frame files: held there, then killed with
// SIGKILL, as a lost node is, or aborted with the simulation window's
// button.
void end_uncleanly(const Scene& s, const std::string& steps, int frame, size_t files, bool killed) {
    const std::string hold = make_temp_dir("hold");
    const std::string args = "--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " open '" + s.file + "' " + steps +
                             (killed ? " wait" : " wait-files '" + hold + "' held 1 " + wait_for_frames(s, int(files)) +
                                                     " " + kAbort + " wait");
    HeldHostRun held(args, "simulated-frame@" + std::to_string(frame), "", hold);
    ASSERT_TRUE(held.reached()) << held.release().text();
    if (killed) {
        EXPECT_TRUE(wait_for_frame_files(s.cache(), files));
        const HostRun k = held.kill();
        EXPECT_FALSE(k.has("[result]")) << "the run was not killed\n" << k.text();
        return;
    }
    // The abort asked while the frame is held: the step after it began.
    EXPECT_TRUE(held.wait_for([](const HostRun& r) { return printed(r, "[step] wait"); })) << held.lines().text();
    const HostRun a = held.release();
    EXPECT_NE(a.exit_code, 3) << a.text();
}

// A frame file as the system keeps it: the same file, not written again.
struct FileStamp {
    ino_t inode = 0;
    int64_t modified = 0;  // nanoseconds
    std::string bytes;
    bool operator==(const FileStamp& o) const {
        return inode == o.inode && modified == o.modified && bytes == o.bytes;
    }
};
std::map<int, FileStamp> stamps_of(const fs::path& dir) {
    std::map<int, FileStamp> out;
    for (const auto& [n, file] : cache_frame_files(dir)) {
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0) continue;
        out[n] = FileStamp{st.st_ino, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, read_file(file)};
    }
    return out;
}

// A continue goes on from the restart state the folder's run kept. A new
// run aborted leaves an empty state beside frames of its range, which its
// record shows to be the unfinished start of a run of these settings: the
// continue makes them again from the first frame and says so. A continue
// that does not end cleanly (aborted, killed) leaves the
// state it went on from (frame 3) with frames after it: the next continue
// removes those and names them, keeps frames 0 to 3 as they are (the same
// files) and ends as the uninterrupted run. A state that is not the one
// of the run whose frames the folder holds (another run's, copied in) is
// refused, saying why, and the folder keeps every frame.
TEST(SimulationCacheFolder, AContinueGoesOnFromTheStateOfTheFoldersRunAfterARunThatDidNotEndCleanly) {
    NBX_SKIP_WITHOUT_TEST_HOOKS();
    const std::string removed = "that a run going on from the restart state of frame 3 wrote after it without "
                                "keeping a restart state of its own, from the cache folder";
    const struct {
        const char* what;
        std::vector<SceneEdit> edits;  // of the interrupted run and after
        const char* interrupted;       // the interrupted run's command
        bool killed;                   // killed, else aborted
        int exit_code;
        std::string says;
        // The state replaced by another run's of the same frame before the
        // continue.
        bool other_state = false;
    } cases[] = {
        {"a new run aborted", kEmitterMoved, "simulate", false, 0,
         " of a run of these settings that ended before it kept a restart state; the run makes them again from "
         "its first frame"},
        {"a continued run aborted", {}, "continue", false, 0, removed},
        {"a continued run killed", {}, "continue", true, 0, removed},
        {"another run's state", {}, "continue", true, 1,
         "it is not the state of the run that wrote the cache directory's frames (its frame 3 and the state "
         "differ: its \"",
         true},
    };
    std::string other_state;
    {
        const Scene other = new_scene("other", 3, kEmitterMoved);
        ASSERT_EQ(run(other, "command simulate wait").exit_code, 0);
        other_state = read_file((other.cache() / "LastSimState.bcf").string());
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Scene scene = new_scene("interrupted", 3);
        ASSERT_EQ(run(scene, "command simulate wait").exit_code, 0);
        const std::map<int, FileStamp> kept = stamps_of(scene.cache());
        ASSERT_EQ(kept.size(), 4u);
        scene.write(kEndless, c.edits);
        // In frame 6, once frames 0 to 5 are on the disk: a new run's sixth
        // simulated frame (its first, frame 0, is its start), a continue's
        // third after the state of frame 3.
        ASSERT_NO_FATAL_FAILURE(end_uncleanly(scene, std::string("command ") + c.interrupted,
                                              std::string(c.interrupted) == "simulate" ? 6 : 3, 6, c.killed));
        if (c.other_state)
            std::ofstream((scene.cache() / "LastSimState.bcf").string(), std::ios::binary | std::ios::trunc)
                << other_state;
        const std::map<int, std::string> left = frames_of(scene.cache());
        ASSERT_FALSE(left.empty());
        ASSERT_LT(left.rbegin()->first, kEndless);

        // Beyond the frames left: an aborted new run's are its unfinished
        // start.
        const int last = std::max(6, left.rbegin()->first + 1);
        scene.write(last, c.edits);
        const HostRun b = run(scene, "command continue wait");
        EXPECT_EQ(b.exit_code, c.exit_code) << b.text();
        EXPECT_TRUE(b.has(c.says)) << b.text();
        if (c.exit_code != 0) {
            EXPECT_EQ(mismatch(frames_of(scene.cache()), left), "");
            continue;
        }
        EXPECT_EQ(mismatch(frames_of(scene.cache()), reference_frames(last, c.edits)), "");
        if (std::string(c.interrupted) == "simulate") {
            EXPECT_FALSE(b.has(removed)) << b.text();
            continue;
        }
        // The frames the unclean run wrote after the state, named; the
        // frames up to the state the same files as before.
        ASSERT_GT(left.rbegin()->first, 3) << "no frame after the state";
        const std::string after = std::to_string(left.rbegin()->first - 3);
        EXPECT_TRUE(b.has("[console] Removed " + after + (after == "1" ? " frame (" : " frames (4 to ") +
                          std::to_string(left.rbegin()->first) + ") " + removed + " \"" + scene.cache().string() +
                          "\"; the run goes on from that state"))
            << b.text();
        EXPECT_FALSE(b.has("cannot be used")) << b.text();
        EXPECT_FALSE(b.has("Failed to load")) << b.text();
        const std::map<int, FileStamp> now = stamps_of(scene.cache());
        for (const auto& [n, stamp] : kept) {
            ASSERT_EQ(now.count(n), 1u) << "frame " << n;
            EXPECT_TRUE(now.at(n) == stamp) << "frame " << n << " was written again";
        }
    }
}

// A continue whose restart state cannot be used, over a folder that holds
// a run's frames, makes them again from the first frame only where the
// run's record shows them the unfinished start of a run of these very
// settings (an empty state, as a run leaves it until it keeps one, the
// same first frame and settings, the range not yet whole, however far its
// end was raised since): it says so, asks nothing, and the folder then
// holds the new run's frames only. Where they are that run's whole range,
// the shot is finished: the continue says so and ends, keeping them.
// Anything else (a state that does not read or is gone, other settings,
// no record, a shot a continue went on with other settings) is refused,
// saying what is there and why, with no question asked whatever the
// preferences and answers, and every file of the folder kept as it was.
TEST(SimulationCacheFolder, AContinueStartsAgainOnlyOverItsOwnRunsUnfinishedStart) {
    const std::vector<SceneEdit> voxel = {{R"("1219": 5.0)", R"("1219": 6.0)"}};
    const std::vector<SceneEdit> buoyancy = {{R"("1005": 40.0)", R"("1005": 55.0)"}};
    const std::vector<SceneEdit> asking = {{R"("1007": false)", R"("1007": true)"}};
    const auto state = [](const Scene& s, const std::string& bytes) {
        std::ofstream((s.cache() / "LastSimState.bcf").string(), std::ios::binary | std::ios::trunc) << bytes;
    };
    // Frames from `first` on removed: the run did not get that far.
    const auto cut = [](const Scene& s, int first) {
        for (const auto& [n, file] : cache_frame_files(s.cache()))
            if (n >= first) fs::remove(file);
    };
    const struct {
        const char* what;
        std::function<void(const Scene&)> spoil;  // after a run of frames 0 to 8
        int last;                                 // the continue's last frame
        std::vector<SceneEdit> edits;             // the continue's scene
        std::string options;
        int exit_code;
        std::string says;
    } cases[] = {
        {"a state that does not read", [&](const Scene& s) { state(s, "not a restart state"); }, 8, asking,
         "--answer 10085=yes ", 1, "but no restart state to go on from"},
        {"a state gone", [](const Scene& s) { fs::remove(s.cache() / "LastSimState.bcf"); }, 8, {}, "", 1,
         "no run leaves its restart state gone or damaged (a run's is empty until it keeps one), and every frame "
         "of the range is there: the shot is finished"},
        {"an empty state under a whole range", [&](const Scene& s) { state(s, ""); }, 8, asking, "", 0,
         "holds every frame of the range (0 to 8) of a run of this scene that ended before it kept its restart "
         "state: the shot is finished, and nothing is left to simulate"},
        {"an empty state under other settings",
         [&](const Scene& s) {
             state(s, "");
             cut(s, 5);
         },
         8, voxel, "", 1, "the scene's settings changed since their run started: 1219 OVOLUME_VOXEL_SIZE 5 \u2192 6"},
        {"an empty state without the run's record",
         [&](const Scene& s) {
             state(s, "");
             cut(s, 5);
             fs::remove(s.cache() / "LastSimRun.txt");
         },
         8, {}, "", 1, "no record of the run that made them (LastSimRun.txt) is there"},
        {"an empty state after a continue with other settings",
         [&](const Scene& s) {
             s.write(10, buoyancy);
             const HostRun yes = run(s, "command continue wait", "--answer 10150=yes ");
             EXPECT_EQ(yes.exit_code, 0) << yes.text();
             EXPECT_TRUE(yes.has("1005 OVOLUME_TEMPERATURE_BUOYANCY 40 \u2192 55")) << yes.text();
             state(s, "");
             cut(s, 10);
         },
         10, buoyancy, "", 1, "a continue went on with other settings than the run's (from frame 9: 1005"},
        {"an empty state over its run's unfinished start",
         [&](const Scene& s) {
             state(s, "");
             cut(s, 5);
         },
         8, asking, "", 0, "5 frames (0 to 4) of a run of these settings that ended before it kept a restart state"},
        {"the same, its range raised since",
         [&](const Scene& s) {
             state(s, "");
             cut(s, 5);
         },
         10, {}, "", 0, "the run makes them again from its first frame"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Scene scene = new_scene("again", 8);
        ASSERT_EQ(run(scene, "command simulate wait").exit_code, 0);
        ASSERT_EQ(frame_count(scene.cache()), 9u);
        c.spoil(scene);
        std::map<std::string, std::string> before;
        for (const fs::directory_entry& e : fs::directory_iterator(scene.cache()))
            before[e.path().filename().string()] = read_file(e.path().string());

        scene.write(c.last, c.edits);
        const HostRun r = run(scene, "command continue wait", c.options);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.text();
        EXPECT_TRUE(r.has(c.says)) << r.text();
        EXPECT_FALSE(r.has("[question] 10085")) << r.text();
        if (c.exit_code == 0) {
            // The empty state is the run's own mark, no state that failed.
            EXPECT_FALSE(r.has("Failed to load simulation state")) << r.text();
            EXPECT_EQ(mismatch(frames_of(scene.cache()), reference_frames(c.last, c.edits)), "");
            continue;
        }
        std::map<std::string, std::string> after;
        for (const fs::directory_entry& e : fs::directory_iterator(scene.cache()))
            after[e.path().filename().string()] = read_file(e.path().string());
        EXPECT_TRUE(after == before) << "the folder changed";
    }
}

// The example simulating at render time, rendered small.
const std::vector<SceneEdit> kRenderTime = {{R"("1219": 5.0)", R"("1219": 5.0, "1074": true)"},
                                            {R"("5008": 160.0, "5009": 240.0)", R"("5008": 48.0, "5009": 72.0)"}};

// While one process simulates into a folder, a second is refused, be it a
// run or a render that would simulate into the folder (the render stops);
// once the first has ended, the folder takes runs again.
TEST(SimulationCacheFolder, OnlyOneRunAtATimeWritesIntoAFolder) {
    NBX_SKIP_WITHOUT_TEST_HOOKS();
    const struct {
        const char* what;
        bool render;  // the second simulates at render time
    } cases[] = {{"a second run", false}, {"a render simulating at render time", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Scene scene = new_scene("shared", kEndless);
        const std::string dir = fs::path(scene.file).parent_path().string();
        // Held in its first simulated frame until the second has been
        // refused (the file "release" beside the scene lets both the run and
        // its steps go on), then stopped.
        HeldHostRun first_run("--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " open '" + scene.file +
                                  "' command simulate wait-files '" + dir + "' release 1 command stop wait",
                              "simulated-frame", "", dir);
        ASSERT_TRUE(first_run.reached()) << first_run.release().text();
        // The first run has read the scene already.
        scene.write(2, c.render ? kRenderTime : std::vector<SceneEdit>{});
        const HostRun second = run(scene, c.render ? "render 0..2 '" + dir + "/f%04d.png'" : "command simulate wait");
        const HostRun first = first_run.release();

        ASSERT_EQ(first.exit_code, 0) << first.text();
        EXPECT_EQ(second.exit_code, 1) << second.text();
        EXPECT_TRUE(second.has("Another simulation is writing into the cache directory")) << second.text();
        EXPECT_FALSE(second.has("[thread]")) << second.text();
        EXPECT_TRUE(second.of("render").empty()) << second.text();

        scene.write(2);
        const HostRun third = run(scene, "command simulate wait");
        EXPECT_EQ(third.exit_code, 0) << third.text();
        EXPECT_EQ(mismatch(frames_of(scene.cache()), reference_frames(2)), "");
    }
}

// Locks that other processes take decide nothing: whoever may read a cache
// folder (another user too) can take one on the folder or on its files. A
// continue runs while another process holds one on the folder itself, on
// the restart state it goes on from and replaces, or on a frame it keeps,
// which a render then reads: it ends as the uninterrupted run, every frame
// and the restart state byte for byte, and the render draws every frame. A
// second run of the user's own into the folder is still refused
// (OnlyOneRunAtATimeWritesIntoAFolder).
TEST(SimulationCacheFolder, LocksOtherProcessesHoldOnTheFolderOrItsFilesDecideNothing) {
    const Scene reference = new_scene("reference", 4);
    ASSERT_EQ(run(reference, "command simulate wait").exit_code, 0);
    const std::map<int, std::string> frames = frames_of(reference.cache());
    const std::string state = read_file((reference.cache() / "LastSimState.bcf").string());
    const struct {
        const char* what;
        const char* file;  // in the cache folder: "" the folder itself, "frame" frame 2's file
        int lock;
    } cases[] = {
        {"an exclusive lock on the folder", "", LOCK_EX},
        {"a shared lock on the folder", "", LOCK_SH},
        {"a shared lock on the restart state", "LastSimState.bcf", LOCK_SH},
        {"an exclusive lock on the restart state", "LastSimState.bcf", LOCK_EX},
        {"an exclusive lock on a frame a render reads", "frame", LOCK_EX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Scene scene = new_scene("locked", 2);
        ASSERT_EQ(run(scene, "command simulate wait").exit_code, 0);
        scene.write(4);
        const std::string file = c.file;
        const fs::path held = file.empty() ? scene.cache()
                              : file == "frame" ? fs::path(cache_frame_files(scene.cache()).at(2))
                                                : scene.cache() / file;
        const int fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, c.lock | LOCK_NB), 0);
        const std::string pictures = fs::path(scene.file).parent_path().string() + "/f%04d.png";
        const HostRun r = run(scene, "command continue wait" +
                                         (file == "frame" ? " render 0..4 '" + pictures + "'" : std::string()));
        ::close(fd);
        EXPECT_EQ(r.exit_code, 0) << r.text();
        if (file == "frame") {
            EXPECT_EQ(r.of("render").size(), 5u) << r.text();
        }
        EXPECT_EQ(mismatch(frames_of(scene.cache()), frames), "");
        EXPECT_TRUE(read_file((scene.cache() / "LastSimState.bcf").string()) == state)
            << "the restart state is not the uninterrupted run's";
    }
}

// On a file system that gives no locks (an NFS mount whose lock service
// does not answer) a run still holds and writes its folder, and says where
// the user looks, not only in the log, that nothing keeps a second run out.
TEST(SimulationCacheFolder, ARunInAFolderThatCannotBeLockedSaysSoOnTheConsole) {
    const Scene scene = new_scene("nolocks", 2);
    // The sanitizers' runtime would refuse a library loaded before it.
    const HostRun r = run_host(NBX_HOST_EXE,
                               "--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " open '" + scene.file +
                                   "' command simulate wait",
                               "env ASAN_OPTIONS=\"$ASAN_OPTIONS:verify_asan_link_order=0\" LD_PRELOAD='" +
                                   std::string(NBX_NO_FILE_LOCKS) + "'");
    EXPECT_EQ(r.exit_code, 0) << r.text();
    EXPECT_TRUE(r.has("[console] Cannot lock the cache directory")) << r.text();
    EXPECT_TRUE(r.has("the run goes on without the guard that keeps a second run out of it")) << r.text();
    EXPECT_EQ(frame_count(scene.cache()), 3u);
}

// A folder that lost frames cannot be continued from its restart state:
// neither after a new run was killed while it cleared the folder (the state
// goes first, so none is left beside the earlier run's whole range: the
// continue says so, and the folder stays as it was) nor after a frame was
// removed by hand (the continue says why, and keeps every frame).
TEST(SimulationCacheFolder, AContinueNeverGoesOnOverAFolderThatLostFrames) {
    const struct {
        const char* what;
        std::function<void(const Scene&)> damage;
        int exit_code;
        const char* says;
    } cases[] = {
        {"a new run killed while it cleared the folder",
         [](const Scene& s) {
             s.write(4, kEmitterMoved);
             const HostRun killed = run_host(NBX_HOST_EXE,
                                             "--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " open '" +
                                                 s.file + "' command simulate wait",
                                             "env NBX_FAULT_POINT=clear-run-folder");
             EXPECT_FALSE(killed.has("[result] exit")) << "the run was not killed\n" << killed.text();
         },
         1, "but no restart state to go on from"},
        {"a frame removed by hand",
         [](const Scene& s) {
             fs::remove(cache_frame_files(s.cache()).at(2));
             s.write(4, kEmitterMoved);
         },
         1, "the cache directory has no frame 2"},
    };
    const std::map<int, std::string> reference = reference_frames(4, kEmitterMoved);
    for (const auto& c : cases) {
        // The first row kills the run at a fault point.
        if (&c == &cases[0] && !kTestHooks) continue;
        const Scene scene = new_scene("lost", 4);
        ASSERT_EQ(run(scene, "command simulate wait").exit_code, 0) << c.what;
        c.damage(scene);
        const std::map<int, std::string> left = frames_of(scene.cache());
        const HostRun r = run(scene, "command continue wait");
        EXPECT_EQ(r.exit_code, c.exit_code) << c.what << "\n" << r.text();
        EXPECT_TRUE(r.has(c.says)) << c.what << "\n" << r.text();
        // The refusal's [failure] line says why in the box's words, not
        // only the box's own line above it.
        ASSERT_EQ(r.of("failure").size(), 1u) << c.what << "\n" << r.text();
        EXPECT_EQ(r.of("failure")[0].rfind("command continue (1027553) answered false: ERROR: Cannot continue: ", 0), 0u)
            << c.what << "\n" << r.text();
        EXPECT_NE(r.of("failure")[0].find(c.says), std::string::npos) << c.what << "\n" << r.text();
        EXPECT_FALSE(r.has("nothing is left to simulate")) << c.what << "\n" << r.text();
        EXPECT_EQ(mismatch(frames_of(scene.cache()), c.exit_code == 0 ? reference : left), "") << c.what;
    }
}

// While a run writes into a folder, the cache list of this process or of
// another refuses to rename or delete it and says why, and the refusal
// fails the steps that asked for it (exit 1, a [failure] line); the run
// goes on and ends with every frame whole (in the refused process, the
// frames it stored before its steps ended). Another process whose cache
// base is a link another user planted in a folder all may write, naming
// the run's base, is refused too, the link named.
TEST(SimulationCacheFolder, TheCacheListNeitherRenamesNorDeletesTheFolderARunWritesInto) {
    const struct {
        const char* what;
        bool other_process;
        const char* option;  // the answer the user gives
        const char* gadget;  // rename or delete
        bool through_link = false;  // the other process's base is another user's link to the run's
    } cases[] = {
        {"rename in the running process", false, "--rename Renamed", "1004"},
        {"delete in the running process", false, "--answer 10056=yes", "1005"},
        {"rename in another process", true, "--rename Renamed", "1004"},
        {"delete in another process", true, "--answer 10056=yes", "1005"},
        {"rename through another user's link", true, "--rename Renamed", "1004", true},
        {"delete through another user's link", true, "--answer 10056=yes", "1005", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.through_link && !can_act_as_other_user()) continue;  // only root makes another user's link
        if (c.other_process && !kTestHooks) continue;              // the run is held while the other acts
        const Scene scene = new_scene("listed", kEndless);
        // The other process's scene: a copy in a project folder all may
        // write, its base "caches" a link of another user's to the run's.
        const SharedTempDir shared("listed-link");
        const fs::path project = fs::path(shared.path()) / "project";
        const fs::path link = project / "caches";
        const std::string listing = c.through_link ? (project / "plume.json").string() : scene.file;
        if (c.through_link) {
            fs::create_directories(project);
            ASSERT_EQ(::chmod(project.c_str(), 0777), 0);
            fs::copy_file(scene.file, listing);
            fs::create_symlink(scene.cache().parent_path(), link);
            ASSERT_EQ(::lchown(link.c_str(), kOtherUser, kOtherGroup), 0);
        }
        const std::string dir = fs::path(scene.file).parent_path().string();
        const std::string list = std::string(" gui /Plume 1161 gui-command 1002 0 gui-command ") + c.gadget + " ";
        // The running process acts on its own list once frames are on
        // disk; otherwise it is held in its frame after frame 1 until the
        // other process has acted (the file "release" beside the scene lets
        // both the run and its steps go on).
        const std::string during = c.other_process ? " wait-files '" + dir + "' release 1"
                                                   : " " + wait_for_frames(scene, 2) + list;
        const std::string first_args = std::string("--ui none ") + (c.other_process ? "" : c.option) +
                                       " --plugin " + NBX_PLUGIN_R15 + " open '" + scene.file + "' command simulate" +
                                       during + " " + wait_for_frames(scene, 4) + " command stop wait";
        HostRun first, second;
        if (c.other_process) {
            HeldHostRun first_run(first_args, "simulated-frame@2", "", dir);
            ASSERT_TRUE(first_run.reached()) << first_run.release().text();
            second = nbxhost(std::string("--ui none ") + c.option + " --plugin " + NBX_PLUGIN_R15 + " open '" +
                             listing + "'" + list);
            first = first_run.release();
        } else {
            first = nbxhost(first_args);
        }

        const HostRun& acting = c.other_process ? second : first;
        EXPECT_TRUE(acting.has(c.through_link ? "\"" + link.string() + "\" is a link of user " +
                                                    std::to_string(kOtherUser)
                                              : std::string("A simulation is writing into")))
            << acting.text();
        const std::string failure = std::string("[failure] Failed to ") +
                                    (std::string(c.gadget) == "1004" ? "rename" : "remove") + " cache folder: ";
        // Through the link, the list shows no row to act on at all.
        if (!c.through_link) {
            EXPECT_EQ(acting.exit_code, 1) << acting.text();
            EXPECT_TRUE(acting.has(failure)) << acting.text();
        }
        if (c.other_process) {
            EXPECT_EQ(first.exit_code, 0) << first.text();
            EXPECT_FALSE(first.has("[failure]")) << first.text();
        }
        EXPECT_FALSE(fs::exists(scene.cache().parent_path() / "Renamed"));
        const std::map<int, std::string> frames = frames_of(scene.cache());
        ASSERT_GE(frames.size(), c.other_process ? 4u : 2u) << numbers(frames);
        EXPECT_EQ(frames.rbegin()->first + 1, int(frames.size())) << numbers(frames);
        for (const auto& [n, content] : frames) EXPECT_NE(content, "unreadable") << "frame " << n;
    }
}

// Another program removes a run's folder and makes it again, and a second
// run simulates into the new one, while the first run is held at a chosen
// moment: as it keeps a simulated frame, as one of its frames is renamed
// into place, or as it writes its restart state. The first run fails,
// saying its folder is gone (not only that its lock file went with it);
// the new folder holds the second run's frames and restart state and
// nothing of the first. A first run that simulates at render time stores
// nothing more, and its render goes on to its last picture with the frames
// the run simulates.
TEST(SimulationCacheFolder, AFolderReplacedUnderARunFailsThatRunAndHoldsOnlyTheNextRunsFiles) {
    NBX_SKIP_WITHOUT_TEST_HOOKS();
    const struct {
        const char* what;
        const char* point;  // where the first run is held
        int last;
        bool render;  // the first run simulates at render time, for a render of frames 0 to last
        // The run's simulation goes on while only its frame cache is held
        // at a frame's rename: the folder leaves its path in one step then,
        // before anything in it goes, so that what the run finds first is
        // the folder gone, as the test expects.
        bool simulation_goes_on;
    } cases[] = {
        {"a simulated frame kept", "simulated-frame@2", 6, false, false},
        {"a frame renamed into place", "cache-file-rename", 6, false, true},
        {"the restart state written", "restart-state", 2, false, false},
        {"a render-time run's frame renamed into place", "cache-file-rename", 6, true, true},
    };
    const std::map<int, std::string> reference = reference_frames(3, kEmitterMoved);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Scene first = new_scene("replaced", c.last, c.render ? kRenderTime : std::vector<SceneEdit>{});
        const std::string dir = fs::path(first.file).parent_path().string();
        const Scene second{dir + "/second.json"};
        second.write(3, kEmitterMoved);
        const std::string steps = c.render ? "render 0.." + std::to_string(c.last) + " '" + dir + "/f%04d.png'"
                                           : std::string("command simulate wait");
        HeldHostRun first_run("--timeout 300 --ui none --plugin " + std::string(NBX_PLUGIN_R15) + " open '" +
                                  first.file + "' " + steps,
                              c.point);
        const bool reached = first_run.reached();
        HostRun next;
        if (reached) {
            const fs::path away = first.cache().parent_path() / "removed";
            if (c.simulation_goes_on) fs::rename(first.cache(), away);
            // As `rm -rf` does. The frame cache may still name a frame it
            // was writing meanwhile, until it finds the lock file gone: the
            // removal goes over the folder again then.
            boost::system::error_code ec;
            for (int tries = 0; tries < 10 && fs::exists(c.simulation_goes_on ? away : first.cache()); ++tries)
                fs::remove_all(c.simulation_goes_on ? away : first.cache(), ec);
            fs::create_directories(first.cache());
            next = run(second, "command simulate wait");
        }
        const std::string state = read_file((first.cache() / "LastSimState.bcf").string());
        const HostRun held = first_run.release();

        ASSERT_TRUE(reached) << "the first run never reached the point\n" << held.text();
        EXPECT_EQ(next.exit_code, 0) << next.text();
        EXPECT_EQ(held.exit_code, 1) << held.text();
        EXPECT_TRUE(held.has("[failure] Simulation failed")) << held.text();
        EXPECT_TRUE(held.has("The cache folder \"" + first.cache().string() + "\" is gone")) << held.text();
        if (c.render) {
            EXPECT_EQ(held.of("render").size(), size_t(c.last + 1)) << held.text();
            EXPECT_FALSE(held.has("[fault]")) << held.text();
        }
        EXPECT_EQ(mismatch(frames_of(first.cache()), reference), "");
        EXPECT_FALSE(state.empty());
        EXPECT_TRUE(read_file((first.cache() / "LastSimState.bcf").string()) == state)
            << "the restart state is not the second run's";
    }
}

// A run's lock file removed or replaced while the run goes on no longer
// keeps a second run out: a second run may have written into the folder
// meanwhile. The run fails rather than report its work done, naming the
// lock file; a file that took the name stays. Where a second run took the
// folder and finished meanwhile, the first writes no frame or restart
// state after it: the folder holds the second run's work as it left it.
TEST(SimulationCacheFolder, ARunWhoseLockFileWasRemovedOrReplacedFails) {
    NBX_SKIP_WITHOUT_TEST_HOOKS();
    const struct {
        const char* what;
        bool replaced;  // a file of the user's takes the name
        bool render;    // the run simulates at render time, for a render of its frames
    } cases[] = {{"removed", false, false},
                 {"replaced by a file of the user's", true, false},
                 {"removed under a render-time run", false, true},
                 {"replaced under a render-time run", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Scene scene = new_scene("lost_lock", 4, c.render ? kRenderTime : std::vector<SceneEdit>{});
        const fs::path lock = scene.cache() / ".nimbrel_run.lck";
        const std::string dir = fs::path(scene.file).parent_path().string();
        HeldHostRun held("--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " open '" + scene.file + "' " +
                             (c.render ? "render 0..4 '" + dir + "/f%04d.png'" : "command simulate wait"),
                         "cache-file-rename");
        const bool reached = held.reached();
        const bool locked = fs::is_regular_file(fs::symlink_status(lock));
        if (reached) {
            fs::remove(lock);
            if (c.replaced) std::ofstream(lock.string()) << "";
        }
        const HostRun r = held.release();

        ASSERT_TRUE(reached) << "the run never reached the point\n" << r.text();
        EXPECT_TRUE(locked);
        EXPECT_EQ(r.exit_code, 1) << r.text();
        EXPECT_TRUE(r.has("The run's lock file \"" + lock.string() +
                          "\" was removed or replaced while the run held the folder"))
            << r.text();
        bool said = false;
        for (const std::string& line : r.of("failure")) said = said || line.find("The run's lock file") != std::string::npos;
        EXPECT_TRUE(said) << r.text();
        EXPECT_EQ(fs::exists(fs::symlink_status(lock)), c.replaced);
    }

    // Held where it simulated a frame, where a frame it handed to the frame
    // cache takes its name, where it stores its restart state, and, as it
    // starts, where it clears its folder, writes its record and writes its
    // autosave; a continue, an upres and a run that simulates at render time
    // too. A second run takes the folder and simulates it whole (an upres
    // refines it whole); the first, let go on, ends non-zero and changes
    // nothing of what the second left.
    const struct {
        const char* what;
        const char* point;
        const char* steps;       // the held run's
        const char* before = "";  // a run into the folder first
        int before_last = 6;      // the last frame of that run
        bool upres = false;       // the folder the runs write is the upres's
        bool render = false;      // the held run simulates at render time, for a render of frames 0 to 6
        size_t frames_on_disk = 0;  // frames of the held run's on the disk before the lock file goes
    } runs[] = {
        {"a simulated frame kept", "simulated-frame@3", "command simulate wait", "", 6, false, false, 2},
        {"a frame renamed into place", "cache-file-rename@3", "command simulate wait", "", 6, false, false, 2},
        {"the restart state stored", "restart-state", "command simulate wait", "", 6, false, false, 2},
        {"a new run clearing its folder", "clear-run-folder", "command simulate wait"},
        {"a new run writing its record", "run-record", "command simulate wait"},
        {"a new run writing its autosave", "autosave", "command simulate wait"},
        {"a continue writing its autosave", "autosave", "command continue wait", "command simulate wait", 3},
        {"an upres clearing its folder", "clear-run-folder", "set /Plume 1106 true command upres wait",
         "set /Plume 1106 true command simulate wait", 6, true},
        {"a render-time run clearing its folder", "clear-run-folder", "render 0..6", "", 6, false, true},
    };
    for (const auto& c : runs) {
        SCOPED_TRACE(c.what);
        const Scene scene = new_scene("lock_taken", c.before_last, c.render ? kRenderTime : std::vector<SceneEdit>{});
        const std::string dir = fs::path(scene.file).parent_path().string();
        if (*c.before) {
            ASSERT_EQ(run(scene, c.before).exit_code, 0);
            scene.write(6, c.render ? kRenderTime : std::vector<SceneEdit>{});
        }
        const fs::path folder = c.upres ? scene.cache().parent_path() / "Cache 001_upres" : scene.cache();
        const fs::path lock = folder / ".nimbrel_run.lck";
        std::string steps = c.steps;
        if (c.render) steps += " '" + dir + "/f%04d.png'";
        HeldHostRun first("--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " open '" + scene.file + "' " + steps,
                          c.point);
        ASSERT_TRUE(first.reached()) << first.release().text();
        // The frames before the held one are on the disk: nothing of the
        // first run is on its way there but what comes after the hold.
        ASSERT_TRUE(first.wait_for(
            [&](const HostRun&) { return cache_frame_files(folder).size() >= c.frames_on_disk; }))
            << first.release().text();
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(lock)));
        fs::remove(lock);
        // An upres holds its source folder too: the second takes both.
        if (c.upres) fs::remove(scene.cache() / ".nimbrel_run.lck");
        scene.write(6, kEmitterMoved);
        const HostRun second =
            run(scene, c.upres ? "set /Plume 1106 true command simulate wait command upres wait"
                               : "command simulate wait");
        ASSERT_EQ(second.exit_code, 0) << second.text();
        ASSERT_EQ(cache_frame_files(folder).size(), 7u);
        // The files of the folder, but for the first run's temporary of the
        // frame it was about to name, which it removes.
        const auto files = [&] {
            std::map<std::string, std::string> out;
            for (const fs::directory_entry& e : fs::directory_iterator(folder))
                if (e.path().filename().string().find(".tmp-") == std::string::npos)
                    out[e.path().filename().string()] = read_file(e.path().string());
            return out;
        };
        const std::map<std::string, std::string> left = files();
        const HostRun r = first.release();
        EXPECT_EQ(r.exit_code, 1) << r.text();
        EXPECT_TRUE(r.has("[failure] ")) << r.text();
        EXPECT_TRUE(r.has("The run's lock file \"" + lock.string() +
                          "\" was removed or replaced while the run held the folder"))
            << r.text();
        const std::map<std::string, std::string> now = files();
        std::string changed;
        for (const auto& [name, bytes] : now)
            if (!left.count(name) || left.at(name) != bytes) changed += " " + name;
        for (const auto& [name, bytes] : left)
            if (!now.count(name)) changed += " " + name + " (gone)";
        EXPECT_EQ(changed, "") << "the first run changed the folder after the second run's end";
    }
}

// Another program renames a run's folder away after the run tested it and
// before the run holds it: the run is refused, naming the folder and why,
// and writes nothing, neither into the folder renamed away nor under its
// name (where another folder, or a link, may come next). So is a continue,
// and an upres whose source folder goes.
TEST(SimulationCacheFolder, AFolderRenamedAwayBeforeTheRunHoldsItRefusesTheRun) {
    NBX_SKIP_WITHOUT_TEST_HOOKS();
    const struct {
        const char* what;
        const char* steps;
    } cases[] = {
        {"a new run", "command simulate wait"},
        {"a continue", "command continue wait"},
        {"an upres", "set /Plume 1106 true command upres wait"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Scene scene = new_scene("unheld", 2);
        ASSERT_EQ(run(scene, "set /Plume 1106 true command simulate wait").exit_code, 0);
        const std::map<int, std::string> before = frames_of(scene.cache());
        const std::string state = read_file((scene.cache() / "LastSimState.bcf").string());
        const fs::path moved = scene.cache().parent_path() / "moved";
        HeldHostRun held("--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " open '" + scene.file + "' " +
                             c.steps,
                         "claim-cache-folder");
        const bool reached = held.reached();
        if (reached) fs::rename(scene.cache(), moved);
        const HostRun r = held.release();

        ASSERT_TRUE(reached) << "the run never reached the point\n" << r.text();
        EXPECT_EQ(r.exit_code, 1) << r.text();
        // The box's line break is the console's colon.
        EXPECT_TRUE(r.has("Cache directory is gone (renamed or removed):\\n\"" + scene.cache().string() +
                          "\": it cannot be opened (No such file or directory)"))
            << r.text();
        EXPECT_TRUE(r.has("[console] NBL ERROR: Cache directory is gone (renamed or removed): \"" +
                          scene.cache().string() + "\": it cannot be opened (No such file or directory)"))
            << r.text();
        EXPECT_FALSE(r.has("[thread]")) << r.text();
        EXPECT_FALSE(fs::exists(scene.cache()));
        EXPECT_EQ(mismatch(frames_of(moved), before), "");
        EXPECT_EQ(read_file((moved / "LastSimState.bcf").string()), state);
        EXPECT_FALSE(fs::exists(scene.cache().parent_path() / "Cache 001_upres"));
    }
}

// A cache folder that cannot be made or written: the user is told which
// folder and the system's reason, and no run starts. A regular file on the
// way stops root too, which no permission does.
TEST(SimulationCacheFolder, AFolderThatCannotBeUsedIsNamedWithTheSystemsReason) {
    const struct {
        const char* what;
        const char* base;           // the cache list's base folder
        const char* file;           // made a regular file, beside the scene
        const char* folder;         // what cannot be used, beside the scene
        const char* first_line;
        const char* console;        // the console's line, before the folder
    } cases[] = {
        {"a base folder under a file", "blocker/sub", "blocker", "blocker/sub",
         "Failed to create cache directory for simulation output:", "Failed to create cache directory"},
        {"a base folder that is a file", "blocker", "blocker", "blocker/Cache 001",
         "Failed to create cache directory for simulation output:", "Failed to create cache directory"},
        {"a cache folder that is a file", "caches", "caches/Cache 001", "caches/Cache 001",
         "Cache directory is not writable:", "Cache directory is not writable"},
    };
    for (const auto& c : cases) {
        const Scene scene =
            new_scene("unusable", 1, {{R"(["str", "caches"])", std::string(R"(["str", ")") + c.base + R"("])"}});
        const fs::path dir = fs::path(scene.file).parent_path();
        fs::create_directories((dir / c.file).parent_path());
        std::ofstream((dir / c.file).string()) << "not a folder";
        const HostRun r = run(scene, "command simulate wait");
        EXPECT_EQ(r.exit_code, 1) << c.what << "\n" << r.text();
        EXPECT_TRUE(r.has(c.first_line)) << c.what << "\n" << r.text();
        EXPECT_TRUE(r.has("\"" + (dir / c.folder).string() + "\": Not a directory")) << c.what << "\n" << r.text();
        EXPECT_TRUE(r.has("[console] NBL ERROR: " + std::string(c.console) + ": \"" + (dir / c.folder).string() +
                          "\": Not a directory"))
            << c.what << "\n" << r.text();
        EXPECT_FALSE(r.has("[thread]")) << c.what;
        EXPECT_EQ(read_file((dir / c.file).string()), "not a folder") << c.what;
    }
}

}  // namespace
}  // namespace nbx::test
