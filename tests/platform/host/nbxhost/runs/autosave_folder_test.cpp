// An autosave is the scene of the cache folder it lies in: opened where a
// cache folder was moved or copied on its own, it simulates into that
// folder and never into another project's frames, nor makes folders beside
// or above it. A run writes its autosave through the folder it holds, as
// its frames, and never makes that folder again.

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/platform/host/nbxhost/host_fixture.h"
#include "tests/support/test_hooks.h"

namespace nbx::test {
namespace {

namespace fs = std::filesystem;

std::map<int, std::string> frames_in(const fs::path& dir) {
    return cache_frame_files(boost::filesystem::path(dir.string()));
}

// Every file under a folder by its path there, with its bytes.
std::map<std::string, std::string> tree_of(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir))
        out[e.path().lexically_relative(dir).string()] = e.is_regular_file() ? read_file(e.path().string()) : "/";
    return out;
}

// Simulated on another grid, frames written into a folder that is not the
// autosave's differ from that folder's own.
const std::string kSimulateOtherGrid = " set /Plume 1219 5 command simulate wait";

const char* const kOwnFolder = "is the scene of the cache folder it lies in";

// The mark of the run that wrote an autosave, the last parameter of its
// container, as the scene's text holds it; an edit that takes it off makes
// the autosave of an earlier version.
const SceneEdit kRunMark{",\n        \"1431\": true", ""};

// A project `p` simulated; its cache folder copied into the folder `backup`
// of another project `q` with its own frames, and alone into an empty
// folder. Each copy's autosave, simulated, writes into the copy and leaves
// q's folders byte for byte as they were, and makes nothing beside or above
// the copy. The console says so once.
TEST(AutosaveFolder, AnAutosaveOpenedFromACopiedCacheFolderSimulatesIntoThatFolder) {
    constexpr int kLast = 3;
    const fs::path p = reduced_plume("p", kLast);
    ASSERT_EQ(r15_host("open " + shell_quoted(p) + " command simulate wait").exit_code, 0);
    const fs::path q = reduced_plume("q", kLast);
    ASSERT_EQ(r15_host("open " + shell_quoted(q) + " command simulate wait").exit_code, 0);
    ASSERT_EQ(frames_in(plume_cache(q)).size(), size_t(kLast) + 1);
    ASSERT_TRUE(fs::is_regular_file(plume_cache(p) / "Autosave.c4d"));

    const fs::path backup = q.parent_path() / "backup";
    fs::create_directories(backup);
    fs::copy(plume_cache(p), backup / "Cache 001", fs::copy_options::recursive);
    const fs::path alone_parent = make_temp_dir("alone");
    const fs::path alone = alone_parent / "x";
    fs::create_directories(alone);
    fs::copy(plume_cache(p), alone / "Cache 001", fs::copy_options::recursive);

    const std::map<std::string, std::string> q_before = tree_of(q.parent_path() / "caches");
    const struct {
        const char* what;
        fs::path folder;     // the copy of the cache folder
        fs::path outside;    // what must stay as it was (the copy's parent)
    } cases[] = {
        {"into another project's backup folder", backup / "Cache 001", q.parent_path()},
        {"alone into an empty folder", alone / "Cache 001", alone_parent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> around;
        for (const fs::directory_entry& e : fs::directory_iterator(c.outside)) around.push_back(e.path().string());
        for (const auto& [frame, file] : frames_in(c.folder)) fs::remove(file);
        const HostRun r = r15_host("open " + shell_quoted(c.folder / "Autosave.c4d") + kSimulateOtherGrid);
        ASSERT_EQ(r.exit_code, 0) << r.text();
        EXPECT_EQ(frames_in(c.folder).size(), size_t(kLast) + 1) << r.text();
        int told = 0;
        for (const std::string& line : r.lines) told += line.find(kOwnFolder) != std::string::npos;
        EXPECT_EQ(told, 1) << r.text();
        EXPECT_TRUE(r.has("uses \"" + c.folder.string() + "\"")) << r.text();
        EXPECT_TRUE(tree_of(q.parent_path() / "caches") == q_before) << "q's cache folders changed";
        std::vector<std::string> after;
        for (const fs::directory_entry& e : fs::directory_iterator(c.outside)) after.push_back(e.path().string());
        std::sort(around.begin(), around.end());
        std::sort(after.begin(), after.end());
        EXPECT_EQ(after, around);
        EXPECT_FALSE(fs::exists(c.folder / "caches"));
        EXPECT_FALSE(fs::exists(c.folder.parent_path() / "caches" / "Cache 001" / "Autosave.c4d"));
    }
    EXPECT_FALSE(fs::exists(alone / "caches"));
    EXPECT_FALSE(fs::exists(alone_parent / "caches"));
}

// An autosave where its run wrote it keeps to its own folder without a
// word, with the mark of its run or, written by an earlier version, without
// it. One of a version that named the project's folder absolutely (the
// host ignores that folder, saying so) is the scene it is, as any scene
// without the mark lying in that folder: it simulates into the folder its
// cache list names beside it, and the frames of the folder it lies in stay.
TEST(AutosaveFolder, AnAutosaveInItsProjectKeepsItsFolder) {
    constexpr int kLast = 2;
    const fs::path p = reduced_plume("project", kLast);
    ASSERT_EQ(r15_host("open " + shell_quoted(p) + " command simulate wait").exit_code, 0);
    const fs::path autosave = plume_cache(p) / "Autosave.c4d";
    ASSERT_TRUE(fs::is_regular_file(autosave));
    const std::string text = read_file(autosave.string());
    const std::string unmarked = edited(text, {kRunMark});
    const size_t at = unmarked.find(R"("path": "../..")");
    ASSERT_NE(at, std::string::npos);
    const fs::path own = autosave.parent_path();
    const struct {
        const char* what;
        std::string text;
        fs::path frames;  // the folder the run stores into
    } cases[] = {
        {"of a version that named the project's folder absolutely",
         std::string(unmarked).replace(at, 15, "\"path\": \"" + p.parent_path().string() + "\""),
         own / "caches" / "Cache 001"},
        {"where it was written", text, own},
        {"where it was written, by an earlier version", unmarked, own},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(autosave, std::ios::trunc) << c.text;
        const std::map<std::string, std::string> before = tree_of(own);
        if (c.frames == own)
            for (const auto& [frame, file] : frames_in(own)) fs::remove(file);
        const HostRun r = r15_host("open " + shell_quoted(autosave) + kSimulateOtherGrid);
        ASSERT_EQ(r.exit_code, 0) << r.text();
        EXPECT_EQ(frames_in(c.frames).size(), size_t(kLast) + 1) << r.text();
        EXPECT_FALSE(r.has(kOwnFolder)) << r.text();
        if (c.frames == own) {
            EXPECT_FALSE(fs::exists(own / "caches"));
        } else {
            std::map<std::string, std::string> after = tree_of(own);
            for (auto it = after.begin(); it != after.end();)
                it = it->first.rfind("caches", 0) == 0 ? after.erase(it) : std::next(it);
            EXPECT_TRUE(after == before) << "the frames of the folder the autosave lies in changed";
            fs::remove_all(own / "caches");
        }
    }
}

// Copies of the example with a second container, Plume2, whose cache folder
// is "Cache 002" (the example's Plume keeps "Cache 001"): `plume.json` with
// Plume active, `plume2.json` beside it with Plume2 active. A container
// without a cache folder gets a new one under `roots`.
fs::path two_containers(const std::string& stem, int last, const fs::path& roots) {
    const fs::path scene = reduced_plume(stem, last, {{R"("1000": {"file": "."})",
                                                       R"("1000": {"file": ")" + roots.string() + R"("})"}});
    std::string text = read_file(scene.string());
    const size_t from = text.find(R"({ "name": "Plume")");
    const size_t to = text.find(R"({ "name": "Source")");
    EXPECT_TRUE(from != std::string::npos && to != std::string::npos && from < to);
    text.insert(to, edited(text.substr(from, to - from),
                           {{R"("name": "Plume")", R"("name": "Plume2")"}, {R"("Cache 001")", R"("Cache 002")"}}));
    std::ofstream(scene, std::ios::trunc) << text;
    scene_copy_beside(scene.string(), "plume2.json",
                      {{R"("active_object": "/Plume")", R"("active_object": "/Plume2")"}});
    return scene;
}

// A folder's files (tree_of), or a file's bytes under the name "".
std::map<std::string, std::string> contents_of(const fs::path& path) {
    if (fs::is_directory(path)) return tree_of(path);
    return {{"", read_file(path.string())}};
}

// The folders under `dir` that hold frames, with their frame files.
std::map<std::string, std::map<int, std::string>> frame_folders(const fs::path& dir) {
    std::map<std::string, std::map<int, std::string>> out;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir))
        if (e.is_directory() && !frames_in(e.path()).empty()) out[e.path().string()] = frames_in(e.path());
    return out;
}

// A run's autosave is known by the mark of its run, on the container whose
// run wrote it, never by its name. Two projects p and q, each of two
// containers (Plume in "Cache 001", Plume2 in "Cache 002") simulated; the
// cases open copies of p's autosave of Plume's run, and a user's own scene
// named as an autosave. Each leaves p's and q's cache folders byte for byte
// as they were, and every file it names unchanged; the run stores into the
// folder given, or, for a container that keeps no cache folder, a new one.
TEST(AutosaveFolder, AnAutosaveIsKnownByTheMarkOfItsRunNotByItsName) {
    constexpr int kLast = 2;
    const fs::path roots = make_temp_dir("roots");
    const fs::path p = two_containers("p", kLast, roots);
    const fs::path q = two_containers("q", kLast, roots);
    for (const fs::path& project : {p, q})
        for (const char* scene : {"plume.json", "plume2.json"}) {
            const HostRun r =
                r15_host("open " + shell_quoted(project.parent_path() / scene) + " command simulate wait");
            ASSERT_EQ(r.exit_code, 0) << r.text();
        }
    for (const fs::path& project : {p, q})
        for (const char* folder : {"Cache 001", "Cache 002"})
            ASSERT_EQ(frames_in(project.parent_path() / "caches" / folder).size(), size_t(kLast) + 1);
    const fs::path autosave = plume_cache(p) / "Autosave.c4d";
    const std::string text = read_file(autosave.string());
    EXPECT_NE(text.find(kRunMark.first), std::string::npos) << "the autosave of Plume's run carries no mark";

    const fs::path elsewhere = make_temp_dir("elsewhere");
    const fs::path qdir = q.parent_path();
    // The cache folder copied alone, its autosave opened with Plume2 active.
    const fs::path alone = elsewhere / "alone" / "Cache 001";
    fs::create_directories(alone.parent_path());
    fs::copy(plume_cache(p), alone, fs::copy_options::recursive);
    std::ofstream(alone / "Autosave.c4d", std::ios::trunc)
        << edited(text, {{R"("active_object": "/Plume")", R"("active_object": "/Plume2")"}});
    // The cache folder copied into q, its autosave named as a file manager
    // names a copy.
    const fs::path renamed = qdir / "backup" / "Cache 001";
    fs::create_directories(renamed.parent_path());
    fs::copy(plume_cache(p), renamed, fs::copy_options::recursive);
    fs::rename(renamed / "Autosave.c4d", renamed / "Autosave (2).c4d");
    // The autosave copied alone into q, two folders down.
    const fs::path restored = qdir / "restore" / "today" / "plume-restored.c4d";
    fs::create_directories(restored.parent_path());
    fs::copy_file(autosave, restored);
    // A user's own scene named as an autosave, in its project's folder.
    const fs::path user = fs::path(two_containers("user", kLast, roots)).parent_path() / "Autosave.c4d";
    fs::copy_file(user.parent_path() / "plume.json", user);
    // An earlier version's autosave (no mark) of Plume's run, its cache
    // folder copied into q.
    const fs::path old = qdir / "old" / "Cache 001";
    fs::create_directories(old.parent_path());
    fs::copy(plume_cache(p), old, fs::copy_options::recursive);
    std::ofstream(old / "Autosave.c4d", std::ios::trunc) << edited(text, {kRunMark});

    const std::string libcall = " libcall 1023830 cache /Plume libcall 1023830 cache /Plume2";
    const struct {
        const char* what;
        fs::path open;
        std::string steps;
        fs::path frames;                  // where the run stores; empty: a new folder under roots
        std::vector<fs::path> unchanged;  // besides p's and q's cache folders
        std::vector<std::string> said;
    } cases[] = {
        {"its folder copied alone, the other container simulated", alone / "Autosave.c4d",
         libcall + " set /Plume2 1219 5 command simulate wait", fs::path(), {alone.parent_path()},
         {"cache \"" + alone.string() + "\"", "cache \"\"", "\"Plume2\" keeps no cache folder"}},
        {"its folder copied into another project, renamed", renamed / "Autosave (2).c4d", libcall + kSimulateOtherGrid,
         renamed, {},
         {"cache \"" + renamed.string() + "\"", "cache \"\"", "\"Plume\" uses \"" + renamed.string() + "\"",
          "\"Plume2\" keeps no cache folder"}},
        {"copied alone under another name", restored, libcall + kSimulateOtherGrid, restored.parent_path(), {},
         {"cache \"" + restored.parent_path().string() + "\"", "cache \"\""}},
        {"a user's scene named Autosave.c4d", user, kSimulateOtherGrid, user.parent_path() / "caches" / "Cache 001",
         {user}, {}},
        {"an earlier version's, its folder copied into another project", old / "Autosave.c4d",
         libcall + kSimulateOtherGrid, fs::path(), {old},
         {"cache \"\"", "\"Plume\" keeps no cache folder", "\"Plume2\" keeps no cache folder"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<fs::path> unchanged = c.unchanged;
        for (const fs::path& project : {p, q}) unchanged.push_back(project.parent_path() / "caches");
        std::map<std::string, std::map<std::string, std::string>> before;
        for (const fs::path& f : unchanged)
            before[f.string()] = contents_of(f);
        const auto new_before = frame_folders(roots);
        const HostRun r = r15_host("open " + shell_quoted(c.open) + c.steps);
        ASSERT_EQ(r.exit_code, 0) << r.text();
        for (const fs::path& f : unchanged) {
            EXPECT_TRUE(contents_of(f) == before[f.string()]) << f << " changed\n" << r.text();
        }
        if (c.frames.empty()) {
            auto made = frame_folders(roots);
            for (const auto& [folder, frames] : new_before) made.erase(folder);
            EXPECT_EQ(made.size(), 1u) << r.text();
            if (!made.empty()) {
                EXPECT_EQ(made.begin()->second.size(), size_t(kLast) + 1) << r.text();
            }
        } else {
            EXPECT_EQ(frames_in(c.frames).size(), size_t(kLast) + 1) << r.text();
        }
        for (const std::string& text : c.said) EXPECT_TRUE(r.has(text)) << text << "\n" << r.text();
    }

    // The autosave a run of a moved autosave writes is marked as its run's,
    // and names the scene's folder and its cache folders relative to
    // itself; the document saved as the user's scene carries no mark.
    const std::string again = read_file((renamed / "Autosave.c4d").string());
    EXPECT_NE(again.find(kRunMark.first), std::string::npos) << again;
    EXPECT_NE(again.find(R"("path": "../..")"), std::string::npos) << again;
    EXPECT_EQ(again.find(R"(["str","/)"), std::string::npos) << again;
    const fs::path saved = elsewhere / "saved.json";
    const HostRun r = r15_host("open " + shell_quoted(renamed / "Autosave.c4d") + " save " + shell_quoted(saved));
    ASSERT_EQ(r.exit_code, 0) << r.text();
    EXPECT_EQ(read_file(saved.string()).find(kRunMark.first), std::string::npos);
}

// An autosave opened and saved as the user's scene: the container whose run
// wrote it keeps to the folder of its frames wherever the scene is saved
// (beside that folder, inside it, above it, elsewhere) and wherever the
// autosave lay (where its run wrote it, or in a cache folder copied on its
// own). The saved scene renders the run's last frame and names no absolute
// folder, so it still does once its folder is moved as a whole.
TEST(AutosaveFolder, ARecoveredAutosaveSavedAnywhereKeepsToItsFolder) {
    constexpr int kLast = 2;
    for (const char* plugin : {NBX_PLUGIN_R15, NBX_PLUGIN_2023}) {
        SCOPED_TRACE(fs::path(plugin).filename().string());
        const std::string with = "--ui none --plugin " + std::string(plugin) + " open ";
        const fs::path p = reduced_plume("recovered", kLast);
        ASSERT_EQ(nbxhost(with + shell_quoted(p) + " command simulate wait").exit_code, 0);
        const fs::path own = plume_cache(p);
        const fs::path copied = fs::path(make_temp_dir("copied")) / "X" / "Cache 001";
        fs::create_directories(copied.parent_path());
        fs::copy(own, copied, fs::copy_options::recursive);
        const fs::path elsewhere = fs::path(make_temp_dir("elsewhere")) / "deep";
        fs::create_directories(elsewhere);
        const struct {
            const char* what;
            fs::path folder;  // the autosave's
            fs::path saved;
        } cases[] = {
            {"copied alone, saved beside its folder", copied, copied.parent_path() / "recovered.json"},
            {"copied alone, saved inside its folder", copied, copied / "recovered.json"},
            {"copied alone, saved above its folder", copied, copied.parent_path().parent_path() / "recovered.json"},
            {"copied alone, saved elsewhere", copied, elsewhere / "recovered.json"},
            {"where written, saved beside its folder", own, own.parent_path() / "recovered.json"},
            {"where written, saved in its project", own, p.parent_path() / "recovered.json"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            const HostRun saved = nbxhost(with + shell_quoted(c.folder / "Autosave.c4d") + " save " + shell_quoted(c.saved));
            ASSERT_EQ(saved.exit_code, 0) << saved.text();
            EXPECT_EQ(read_file(c.saved.string()).find(R"(["str","/)"), std::string::npos) << read_file(c.saved.string());
            const fs::path png = c.saved.parent_path() / "last.png";
            const HostRun r = nbxhost(with + shell_quoted(c.saved) + " render " + std::to_string(kLast) + " " +
                                      shell_quoted(png) + " 40 60");
            EXPECT_EQ(r.exit_code, 0) << r.text();
            EXPECT_TRUE(fs::exists(png));
            fs::remove(png);
        }
        // The copy's folder moved as a whole, the scene saved beside its
        // cache folder renders there.
        const fs::path moved = copied.parent_path().parent_path() / "Y";
        fs::rename(copied.parent_path(), moved);
        const fs::path png = moved / "last.png";
        const HostRun r = nbxhost(with + shell_quoted(moved / "recovered.json") + " render " + std::to_string(kLast) +
                                  " " + shell_quoted(png) + " 40 60");
        EXPECT_EQ(r.exit_code, 0) << r.text();
        EXPECT_TRUE(fs::exists(png));
    }
}

// The run holds its folder from the start: another folder made under its
// path while the run prepares (a file manager, another program) keeps its
// autosave, the run's goes into the folder it holds; a folder removed then
// is not made again by the autosave.
TEST(AutosaveFolder, TheAutosaveGoesIntoTheFolderTheRunHoldsAndMakesNone) {
    NBX_SKIP_WITHOUT_TEST_HOOKS();
    for (const bool replaced : {true, false}) {
        SCOPED_TRACE(replaced ? "replaced" : "removed");
        const fs::path scene = reduced_plume("held", 2);
        const fs::path cache = plume_cache(scene);
        HeldHostRun run("--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " open " + shell_quoted(scene) +
                            " command simulate wait",
                        "clear-run-folder");
        const bool reached = run.reached();
        const fs::path moved = cache.parent_path() / "moved";
        if (reached) {
            if (replaced) {
                fs::rename(cache, moved);
                fs::create_directories(cache);
                std::ofstream(cache / "Autosave.c4d") << "another program's";
            } else {
                fs::remove_all(cache);
            }
        }
        const HostRun r = run.release();
        ASSERT_TRUE(reached) << r.text();
        if (replaced) {
            EXPECT_EQ(read_file((cache / "Autosave.c4d").string()), "another program's") << r.text();
            EXPECT_NE(read_file((moved / "Autosave.c4d").string()).find("\"nbxscene\""), std::string::npos)
                << r.text();
        } else {
            EXPECT_FALSE(fs::exists(cache)) << r.text();
        }
    }
}

}  // namespace
}  // namespace nbx::test
