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

// An autosave where its run wrote it, or in a copy of the whole project,
// keeps to its own folder without a word. So does one an older version
// wrote with the project's folder as an absolute path: it is ignored, and
// the autosave simulates into the folder it lies in, not into folders made
// inside it.
TEST(AutosaveFolder, AnAutosaveInItsProjectKeepsItsFolder) {
    constexpr int kLast = 2;
    const fs::path p = reduced_plume("project", kLast);
    ASSERT_EQ(r15_host("open " + shell_quoted(p) + " command simulate wait").exit_code, 0);
    const fs::path autosave = plume_cache(p) / "Autosave.c4d";
    ASSERT_TRUE(fs::is_regular_file(autosave));
    const std::string text = read_file(autosave.string());
    const size_t at = text.find(R"("path": "../..")");
    ASSERT_NE(at, std::string::npos);
    const struct {
        const char* what;
        std::string text;
        bool told;
    } cases[] = {
        {"where it was written", text, false},
        {"of an older version", std::string(text).replace(at, 15, "\"path\": \"" + p.parent_path().string() + "\""),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(autosave, std::ios::trunc) << c.text;
        for (const auto& [frame, file] : frames_in(autosave.parent_path())) fs::remove(file);
        const HostRun r = r15_host("open " + shell_quoted(autosave) + kSimulateOtherGrid);
        ASSERT_EQ(r.exit_code, 0) << r.text();
        EXPECT_EQ(frames_in(autosave.parent_path()).size(), size_t(kLast) + 1) << r.text();
        EXPECT_EQ(r.has(kOwnFolder), c.told) << r.text();
        EXPECT_FALSE(fs::exists(autosave.parent_path() / "caches"));
    }
}

// The run holds its folder from the start: another folder made under its
// path while the run prepares (a file manager, another program) keeps its
// autosave, the run's goes into the folder it holds; a folder removed then
// is not made again by the autosave.
TEST(AutosaveFolder, TheAutosaveGoesIntoTheFolderTheRunHoldsAndMakesNone) {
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
