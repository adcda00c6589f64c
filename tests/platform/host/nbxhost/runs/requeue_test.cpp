// What the farm job (scripts/farm-job, run as written) does when it is run
// again after whatever ended it: a chunk killed at any point the run can be
// killed at, in its first chunk or a later one, in a cache folder the run
// made or one made by hand, with the scene's "ask first" preference on or
// off, goes on and ends as the uninterrupted run; a scene edited in what
// the simulation reads is refused, the edit named, every file kept; an
// edit of what only the render reads is no edit of the shot.

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "tests/platform/host/nbxhost/host_fixture.h"
#include "tests/platform/host/nbxhost/runs/restart_scene.h"
#include "tests/support/test_hooks.h"

namespace nbx::test {
namespace {

namespace fs = boost::filesystem;
using namespace restart;

// Frames 0 to kLast; a later chunk goes on after frame kFirstChunk.
constexpr int kLast = 4;
constexpr int kFirstChunk = 1;

// The box scene over frames 0 to `last` with the container's `params`,
// asking before a run replaces a folder's frames where `ask`, with each
// edit applied after.
std::string box_text(int last, bool ask, const std::string& params = "", const std::string& emitter = kOctahedron,
                     const std::vector<SceneEdit>& edits = {}) {
    std::string text = scene_text(last, emitter, params);
    if (ask) text = edited(text, {{R"("1007": false)", R"("1007": true)"}});
    return edited(text, edits);
}

// The farm job from the top, rendering the shot's last frame small.
HostRun farm_job(const Scene& s, int last) {
    const fs::path build = fs::path(NBX_HOST_EXE).parent_path().parent_path().parent_path();
    return run_program(std::string(NBX_SOURCE_DIR) + "/scripts/farm-job",
                       "'" + s.file + "' " + std::to_string(last) + " '" + s.dir + "/f.png' 8 8",
                       "env NBX_BUILD_DIR='" + build.string() + "' NBX_PLUGIN='" + NBX_PLUGIN_R15 + "'");
}

// The steps killed at the test build's fault point `point`.
HostRun killed_at(const Scene& s, const std::string& steps, const std::string& point) {
    return run_host(NBX_HOST_EXE, "--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " open '" + s.file + "' " + steps,
                    "env NBX_FAULT_POINT=" + point);
}

// Every file of the cache folder, by name, byte for byte.
std::map<std::string, std::string> folder_files(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (fs::directory_iterator it(dir), end; it != end; ++it)
        if (fs::is_regular_file(it->symlink_status())) out[it->path().filename().string()] = read_file(it->path().string());
    return out;
}

// The names of the temporaries in the folder, each after a space.
std::string temporaries_in(const fs::path& dir) {
    std::string names;
    for (fs::directory_iterator it(dir), end; it != end; ++it)
        if (it->path().filename().string().find(".tmp-") != std::string::npos)
            names += " " + it->path().filename().string();
    return names;
}

const char* const kQuestionCacheInUse = "[question] 10085";

struct Kill {
    const char* point;
    // What the kill leaves of a first chunk's restart state: a run killed
    // after its last frame, before its state took its place, has made the
    // whole shot, which the job then renders; only a continue past its
    // range would need the state.
    bool first_chunk_keeps_state;
    // The container's parameters: frames written at once (1364) are on the
    // disk when the run is killed in the frame after them; the frame cache
    // may not have written them yet.
    const char* params = "";
    // What the container simulates and caches, in place of the scene's
    // kChannelSwitches, and how the row names it; none: the scene's.
    const char* switches = nullptr;
    const char* channels = "";
};
const Kill kKills[] = {
    {"claim-cache-folder", true},
    {"clear-run-folder", true},
    {"simulated-frame", true},
    {"simulated-frame", true, R"(, "1364": true)"},
    // The container's defaults: temperature alone, without the velocity's
    // cache. Its restart state lists the record's digest first by name.
    {"simulated-frame", true, "", R"("1108": true)", "the container's default channels"},
    {"restart-state", false},
    {"restart-state-on-disk", false},
};

std::string kill_text(const Kill& k) {
    return std::string(k.point) + (*k.params ? ", frames written at once" : "") + (*k.channels ? ", " : "") +
           k.channels;
}

// The box scene of the row over frames 0 to `last`.
std::string kill_scene(const Kill& k, int last, bool ask) {
    return box_text(last, ask, k.params, kOctahedron,
                    k.switches ? std::vector<SceneEdit>{{kChannelSwitches, k.switches}} : std::vector<SceneEdit>{});
}

// The frames of the uninterrupted run over frames 0 to kLast, for each
// row's scene.
class References {
public:
    const std::map<int, std::string>& frames(const Kill& k) { return of(kill_scene(k, kLast, false)).second; }
    const Scene& scene(const Kill& k) { return of(kill_scene(k, kLast, false)).first; }

private:
    const std::pair<Scene, std::map<int, std::string>>& of(const std::string& text) {
        auto it = made_.find(text);
        if (it != made_.end()) return it->second;
        const Scene whole = write_scene("requeue_whole", kLast);
        rewrite(whole, text);
        EXPECT_EQ(run(whole, "command simulate wait").exit_code, 0);
        const std::map<int, std::string> frames = frames_of(whole.cache());
        EXPECT_EQ(frames.size(), size_t(kLast) + 1);
        return made_.emplace(text, std::make_pair(whole, frames)).first->second;
    }
    std::map<std::string, std::pair<Scene, std::map<int, std::string>>> made_;
};

// A first chunk (the job's "command simulate", after the continue found
// nothing to go on from) killed at each point, in a folder the run makes
// and in one made by hand beforehand (no restart state in it), with and
// without the question before a run replaces a folder's frames: the job
// run again ends with exit 0 and the frames of the uninterrupted run, byte
// for byte, and its restart state where the killed chunk had gone on to
// make it; the question is never asked, since no folder the job meets
// holds frames of anything but its own shot. No temporary of the killed
// chunk stays (its last restart state's, killed on the disk before its
// rename), though a finished shot's job writes nothing into the folder:
// the run that takes the folder's lock removes it.
TEST(Requeue, AFirstChunkKilledAtAnyPointIsMendedByRunningTheJobAgain) {
    NBX_SKIP_WITHOUT_TEST_HOOKS();
    References references;
    for (const Kill& k : kKills) {
        const Scene& whole = references.scene(k);
        const std::map<int, std::string>& reference = references.frames(k);
        for (const bool by_hand : {false, true}) {
            for (const bool ask : {false, true}) {
                SCOPED_TRACE(kill_text(k) + (by_hand ? ", a folder made by hand" : ", a folder the run makes") +
                             (ask ? ", asking first" : ""));
                const Scene s = write_scene("requeue_first", kLast);
                rewrite(s, kill_scene(k, kLast, ask));
                if (by_hand) fs::create_directories(s.cache());
                const HostRun killed = killed_at(s, "command simulate wait", k.point);
                EXPECT_FALSE(killed.has("[result] exit")) << "the chunk was not killed\n" << killed.text();
                const HostRun job = farm_job(s, kLast);
                EXPECT_EQ(job.exit_code, 0) << job.text();
                if (job.exit_code != 0) continue;
                EXPECT_FALSE(job.has(kQuestionCacheInUse)) << job.text();
                EXPECT_TRUE(fs::exists(s.dir + "/f.png")) << job.text();
                EXPECT_EQ(temporaries_in(s.cache()), "");
                if (k.first_chunk_keeps_state) {
                    expect_the_same_run(s, whole, reference);
                    continue;
                }
                EXPECT_TRUE(job.has("of a run of this scene that ended before it kept its restart state: the shot is "
                                    "finished, and nothing is left to simulate"))
                    << job.text();
                EXPECT_TRUE(frames_of(s.cache()) == reference) << "the frames are not the uninterrupted run's";
                EXPECT_EQ(fs::file_size(s.cache() / "LastSimState.bcf"), 0u);
                // Going on past the range is what needs the restart state.
                rewrite(s, kill_scene(k, kLast + 2, ask));
                const HostRun past = run(s, "command continue wait");
                EXPECT_EQ(past.exit_code, 1) << past.text();
                EXPECT_TRUE(past.has("is there, the shot that run finished, and going on past frame " +
                                     std::to_string(kLast) + " needs its restart state"))
                    << past.text();
                EXPECT_TRUE(frames_of(s.cache()) == reference) << "the refused continue changed the frames";
            }
        }
    }
}

// A later chunk (a continue from the restart state of frame kFirstChunk)
// killed at each point a continue passes, in a folder the run made and in
// one made by hand before the first chunk, with and without the question:
// the job run again ends with the frames and the restart state of the
// uninterrupted run, byte for byte. (A continue clears no folder: it never
// passes the point where a new run does.)
TEST(Requeue, ALaterChunkKilledAtAnyPointIsMendedByRunningTheJobAgain) {
    NBX_SKIP_WITHOUT_TEST_HOOKS();
    References references;
    for (const Kill& k : kKills) {
        if (std::string(k.point) == "clear-run-folder") continue;
        const Scene& whole = references.scene(k);
        const std::map<int, std::string>& reference = references.frames(k);
        for (const bool by_hand : {false, true}) {
            for (const bool ask : {false, true}) {
                SCOPED_TRACE(kill_text(k) + (by_hand ? ", a folder made by hand" : ", a folder the run made") +
                             (ask ? ", asking first" : ""));
                const Scene s = write_scene("requeue_later", kFirstChunk);
                rewrite(s, kill_scene(k, kFirstChunk, ask));
                if (by_hand) fs::create_directories(s.cache());
                ASSERT_EQ(run(s, "command simulate wait").exit_code, 0);
                rewrite(s, kill_scene(k, kLast, ask));
                const HostRun killed = killed_at(s, "command continue wait", k.point);
                EXPECT_FALSE(killed.has("[result] exit")) << "the chunk was not killed\n" << killed.text();
                const HostRun job = farm_job(s, kLast);
                EXPECT_EQ(job.exit_code, 0) << job.text();
                if (job.exit_code != 0) continue;
                EXPECT_FALSE(job.has(kQuestionCacheInUse)) << job.text();
                expect_the_same_run(s, whole, reference);
            }
        }
    }
}

// A continue a person let go on with an edited scene (answering the
// question) and killed before it kept a restart state of its own: the job
// run again goes on from the same state with the same scene, as that
// person decided, without asking again, and ends as the continue would
// have ended; the scene edited once more is asked about again.
TEST(Requeue, AContinueAPersonLetGoOnWithAnEditedSceneGoesOnAfterAKill) {
    NBX_SKIP_WITHOUT_TEST_HOOKS();
    const std::string buoyancy = R"(, "1005": 40.0)";
    const SceneEdit stronger = {R"("1005": 40.0)", R"("1005": 55.0)"};
    const std::string yes = "--answer 10150=yes ";
    // The continue that was not killed.
    const Scene whole = write_scene("accepted_whole", kFirstChunk, kOctahedron, buoyancy);
    ASSERT_EQ(run(whole, "command simulate wait").exit_code, 0);
    rewrite(whole, edited(scene_text(kLast, kOctahedron, buoyancy), {stronger}));
    ASSERT_EQ(run(whole, "command continue wait", yes).exit_code, 0);
    const std::map<int, std::string> reference = frames_of(whole.cache());
    for (const char* point : {"simulated-frame", "restart-state"}) {
        SCOPED_TRACE(point);
        const Scene s = write_scene("accepted", kFirstChunk, kOctahedron, buoyancy);
        ASSERT_EQ(run(s, "command simulate wait").exit_code, 0);
        rewrite(s, edited(scene_text(kLast, kOctahedron, buoyancy), {stronger}));
        const HostRun killed =
            run_host(NBX_HOST_EXE,
                     yes + "--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " open '" + s.file +
                         "' command continue wait",
                     "env NBX_FAULT_POINT=" + std::string(point));
        EXPECT_FALSE(killed.has("[result] exit")) << "the continue was not killed\n" << killed.text();
        const HostRun job = farm_job(s, kLast);
        EXPECT_EQ(job.exit_code, 0) << job.text();
        EXPECT_FALSE(job.has("[question]")) << job.text();
        expect_the_same_run(s, whole, reference);
    }
    // Edited again after such a kill: the change since the person's answer
    // is named, and the job goes no further.
    const Scene s = write_scene("accepted_again", kFirstChunk, kOctahedron, buoyancy);
    ASSERT_EQ(run(s, "command simulate wait").exit_code, 0);
    rewrite(s, edited(scene_text(kLast, kOctahedron, buoyancy), {stronger}));
    const HostRun killed = run_host(NBX_HOST_EXE,
                                    yes + "--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " open '" + s.file +
                                        "' command continue wait",
                                    "env NBX_FAULT_POINT=simulated-frame");
    EXPECT_FALSE(killed.has("[result] exit")) << killed.text();
    rewrite(s, edited(scene_text(kLast, kOctahedron, buoyancy), {{R"("1005": 40.0)", R"("1005": 70.0)"}}));
    // The killed continue's temporary and lock file are no files of the
    // shot's: the next run takes the lock over, a later write removes the
    // temporary.
    const auto shot_files = [&] {
        std::map<std::string, std::string> files = folder_files(s.cache());
        for (auto it = files.begin(); it != files.end();)
            it = it->first.find(".tmp-") != std::string::npos || it->first == ".nimbrel_run.lck" ? files.erase(it)
                                                                                               : std::next(it);
        return files;
    };
    const std::map<std::string, std::string> before = shot_files();
    const HostRun job = farm_job(s, kLast);
    EXPECT_EQ(job.exit_code, 1) << job.text();
    EXPECT_TRUE(job.has("1005 OVOLUME_TEMPERATURE_BUOYANCY 55 \u2192 70")) << job.text();
    std::string changed;
    const std::map<std::string, std::string> after = shot_files();
    for (const auto& [name, bytes] : after)
        if (!before.count(name) || before.at(name) != bytes) changed += " " + name;
    for (const auto& [name, bytes] : before)
        if (!after.count(name)) changed += " " + name + " (gone)";
    EXPECT_EQ(changed, "") << "the refused job changed the cache folder";
}

// What a continue compares against travels with the restart state: the
// state carries the digest of the record its run was made with. Where the
// scene is the state's, a record gone, damaged or an earlier version's is
// no matter: the continue goes on, ends as the uninterrupted run, and
// writes the record again (noting that it was lost). Where the scene
// changed, such a record cannot name the change, and nothing proves the
// scene the state's: the continue asks, declined touches nothing, and
// never goes on as if it were the same.
TEST(Requeue, TheRestartStateNotTheRecordProvesTheSceneItWasMadeWith) {
    const std::string buoyancy = R"(, "1005": 40.0)";
    const SceneEdit stronger = {R"("1005": 40.0)", R"("1005": 55.0)"};
    const Scene whole = write_scene("proven_whole", 6, kOctahedron, buoyancy);
    ASSERT_EQ(run(whole, "command simulate wait").exit_code, 0);
    const std::map<int, std::string> reference = frames_of(whole.cache());
    std::string another_record;
    {
        const Scene other = write_scene("proven_other", 3, kOctahedron, buoyancy);
        rewrite(other, edited(scene_text(3, kOctahedron, buoyancy), {stronger}));
        ASSERT_EQ(run(other, "command simulate wait").exit_code, 0);
        another_record = read_file((other.cache() / "LastSimRun.txt").string());
    }
    // An earlier version's record: the container's settings only, whole.
    const std::string earlier = "nimbrel run record 1\nrange 0 3\ndigest 6c3a724581ee1b6834eea6e421489488\n"
                                "setting 1005 OVOLUME_TEMPERATURE_BUOYANCY 40\nsetting 1219 OVOLUME_VOXEL_SIZE 1.25\n";
    const struct {
        const char* what;
        std::string record;  // what stands under the record's name; none: removed
        bool changed;        // the buoyancy edited
        std::string says;
    } cases[] = {
        {"the record gone", "", false, ""},
        {"the record damaged", "nimbrel run record 2\nrange 0 3\n", false, ""},
        {"an earlier version's record", earlier, false, ""},
        {"the record gone, the buoyancy edited", "", true, "the run's record (LastSimRun.txt) is gone"},
        {"the record damaged, the buoyancy edited", "nimbrel run record 2\nrange 0 3\n", true,
         "the run's record (LastSimRun.txt) does not read"},
        {"an earlier version's record, the buoyancy edited", earlier, true,
         "the run's record (LastSimRun.txt) is an earlier version's, which holds only the container's settings"},
        {"another run's record, the buoyancy edited", another_record, true,
         "the run's record (LastSimRun.txt) is not the one of the run the restart state is of"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Scene s = write_scene("proven", 3, kOctahedron, buoyancy);
        ASSERT_EQ(run(s, "command simulate wait").exit_code, 0);
        const fs::path record = s.cache() / "LastSimRun.txt";
        fs::remove(record);
        if (!c.record.empty()) std::ofstream(record.string()) << c.record;
        rewrite(s, edited(scene_text(6, kOctahedron, buoyancy), c.changed ? std::vector<SceneEdit>{stronger}
                                                                            : std::vector<SceneEdit>{}));
        const std::map<std::string, std::string> before = folder_files(s.cache());
        const HostRun r = run(s, "command continue wait");
        if (c.changed) {
            EXPECT_EQ(r.exit_code, 1) << r.text();
            EXPECT_TRUE(r.has("The scene is not proven to be the one the run in the cache folder")) << r.text();
            EXPECT_TRUE(r.has("the scene is not the one its restart state was made with, and what changed cannot "
                              "be named: " + c.says))
                << r.text();
            EXPECT_TRUE(folder_files(s.cache()) == before) << "the declined continue changed the cache folder";
            continue;
        }
        EXPECT_EQ(r.exit_code, 0) << r.text();
        EXPECT_FALSE(r.has("[question]")) << r.text();
        expect_the_same_run(s, whole, reference);
        const std::string again = read_file(record.string());
        EXPECT_EQ(again.rfind("nimbrel run record 2\n", 0), 0u) << again;
        EXPECT_NE(again.find("were made before the record was written again"), std::string::npos) << again;
    }
}

// The emitting octahedron moving up over the shot (a transform key after
// frame 0), beside a camera and a light.
std::string moving_source() {
    return edited(kOctahedron, {{R"("psr": {"pos": [0.0, -10.0, 0.0]},)",
                                 R"("psr": {"pos": [0.0, -10.0, 0.0]},
      "anim": {"interp": "linear", "keys": [{"frame": 0, "pos": [0.0, -10.0, 0.0]},
                                            {"frame": 8, "pos": [0.0, -6.0, 0.0]}]},)"}}) +
           R"(,
        { "name": "Camera", "type": "camera", "psr": {"pos": [0.0, 0.0, -120.0]},
          "camera": {"focal": 36.0, "aperture": 36.0} },
        { "name": "Light", "type": "light", "psr": {"pos": [60.0, 60.0, -60.0]},
          "light": {"kind": "point", "color": [1.0, 1.0, 1.0], "intensity": 1.0, "shadow": false} })";
}

// The container's buoyancy on a track, and render settings.
const std::vector<SceneEdit> kAnimatedBox = {
    {R"({"name": "Box", "type": 1023131, )",
     R"({"name": "Box", "type": 1023131, "tracks": [{"param": 1005, "interp": "linear",
         "keys": [{"frame": 0, "value": 40.0}, {"frame": 8, "value": 40.0}]}], )"},
    {R"("objects": [)", R"("render_data": [{"name": "Final", "active": true,
         "params": {"5008": 32.0, "5009": 24.0, "5020": 25.0}}],
      "objects": [)"},
};

// Between two runs of the job (the first stopped after frame 3): an edit
// of anything the simulation reads (the emitter tag's density, a transform
// key of the emitting object after frame 0, a later key of the track on
// the container's buoyancy, the frame rate) is refused with exit 1, the
// edit named by its object and parameter, and every file of the cache
// folder kept; a camera moved, a light changed, the render size changed go
// through, and the shot ends as the uninterrupted run of the scene as it
// was, byte for byte.
TEST(Requeue, AJobRefusesAnEditOfWhatTheSimulationReadsAndGoesOnOverRenderEdits) {
    const int last = 8, stop = 3;
    const auto text = [&](int end, const std::vector<SceneEdit>& edits) {
        std::vector<SceneEdit> all = kAnimatedBox;
        all.insert(all.end(), edits.begin(), edits.end());
        return box_text(end, false, "", moving_source(), all);
    };
    const Scene whole = write_scene("edited_whole", last);
    rewrite(whole, text(last, {}));
    ASSERT_EQ(run(whole, "command simulate wait").exit_code, 0);
    const std::map<int, std::string> reference = frames_of(whole.cache());
    ASSERT_EQ(reference.size(), size_t(last) + 1);
    const struct {
        const char* what;
        SceneEdit edit;
        const char* says;  // empty: let through
    } cases[] = {
        {"the emitter tag's density", {R"("1001": 1.0)", R"("1001": 0.6)"},
         "the emitter tag on Source: density 1 \u2192 0.6"},
        {"a transform key of the emitting object after frame 0",
         {R"({"frame": 8, "pos": [0.0, -6.0, 0.0]})", R"({"frame": 8, "pos": [0.0, -4.0, 0.0]})"},
         "the object Source: transform keys linear 0 s pos (0, -10, 0) rot (0, 0, 0) scale (1, 1, 1), linear "
         "0.32 s pos (0, -6, 0)"},
        {"a later key of the track on the container's buoyancy",
         {R"({"frame": 8, "value": 40.0})", R"({"frame": 8, "value": 80.0})"},
         "1005 OVOLUME_TEMPERATURE_BUOYANCY keys linear 0 s 40, linear 0.32 s 40 \u2192 linear 0 s 40, linear "
         "0.32 s 80"},
        {"the frame rate", {R"("fps": 25)", R"("fps": 24)"}, "frame rate 25 \u2192 24"},
        {"a camera moved", {R"("pos": [0.0, 0.0, -120.0])", R"("pos": [10.0, 5.0, -100.0])"}, ""},
        {"a light changed", {R"("intensity": 1.0, "shadow": false)", R"("intensity": 0.4, "shadow": true)"}, ""},
        {"the render size", {R"("5008": 32.0, "5009": 24.0)", R"("5008": 64.0, "5009": 48.0)"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Scene s = write_scene("edited", stop);
        rewrite(s, text(stop, {}));
        ASSERT_EQ(run(s, "command simulate wait").exit_code, 0);
        rewrite(s, text(last, {c.edit}));
        const std::map<std::string, std::string> before = folder_files(s.cache());
        const HostRun job = farm_job(s, last);
        if (*c.says) {
            EXPECT_EQ(job.exit_code, 1) << job.text();
            EXPECT_TRUE(job.has(c.says)) << job.text();
            EXPECT_TRUE(job.has("[failure] ")) << job.text();
            EXPECT_TRUE(folder_files(s.cache()) == before) << "the refused job changed the cache folder";
            EXPECT_FALSE(fs::exists(s.dir + "/f.png"));
        } else {
            EXPECT_EQ(job.exit_code, 0) << job.text();
            EXPECT_FALSE(job.has("[question]")) << job.text();
            expect_the_same_run(s, whole, reference);
        }
    }
}

}  // namespace
}  // namespace nbx::test
