// A project copied to another folder simulates beside the copy: a scene's
// cache folders are relative to the folder its file is in, however the
// scene was saved, so a copy never writes into the original's cache folder.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/platform/host/nbxhost/host_fixture.h"

namespace nbx::test {
namespace {

namespace fs = std::filesystem;

HostRun host(const std::string& steps, const std::string& prefix = "") {
    return run_host(NBX_HOST_EXE, "--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " " + steps, prefix);
}

// The complete frame files of a cache folder by frame number.
std::map<int, std::string> frames_in(const fs::path& dir) {
    return cache_frame_files(boost::filesystem::path(dir.string()));
}

// Every file of a folder by name, with its bytes.
std::map<std::string, std::string> files_of(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const fs::directory_entry& e : fs::directory_iterator(dir))
        out[e.path().filename().string()] = read_file(e.path().string());
    return out;
}

// Copies simulate on another grid, so frames they wrote into the
// original's folder would differ from its own.
const std::string kSimulateOtherGrid = " set /Plume 1219 5 command simulate wait";

TEST(SceneCopyRun, ASavedSceneCopiedElsewhereStoresItsFramesBesideTheCopy) {
    constexpr int kLast = 3;
    const fs::path original = reduced_plume("original", kLast);
    const fs::path folder = original.parent_path();
    ASSERT_EQ(host("open " + shell_quoted(original) + " command simulate wait").exit_code, 0);
    ASSERT_EQ(frames_in(plume_cache(original)).size(), size_t(kLast) + 1);
    const std::map<std::string, std::string> before = files_of(plume_cache(original));

    const fs::path elsewhere = make_temp_dir("saved_elsewhere");
    const struct {
        const char* what;
        std::string steps;   // run in the original's folder
        fs::path saved;
    } cases[] = {
        // Relative names, as a user in the scene's folder types them.
        {"saved in place", "open plume.json save plume.json", original},
        {"saved into another folder", "open plume.json save " + shell_quoted(elsewhere / "scene.json"),
         elsewhere / "scene.json"},
        {"saved into another folder by a relative name",
         "open plume.json save " + shell_quoted((elsewhere / "relative.json").lexically_relative(folder)),
         elsewhere / "relative.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const HostRun save = host(c.steps, "cd " + shell_quoted(folder) + " &&");
        ASSERT_EQ(save.exit_code, 0) << save.text();
        EXPECT_EQ(read_file(c.saved.string()).find("\"path\""), std::string::npos);
        const fs::path copy = fs::path(make_temp_dir("copy")) / "copied.json";
        fs::copy_file(c.saved, copy);
        const HostRun r = host("open " + shell_quoted(copy) + kSimulateOtherGrid);
        ASSERT_EQ(r.exit_code, 0) << r.text();
        EXPECT_TRUE(r.of("warning").empty()) << r.text();
        EXPECT_EQ(frames_in(plume_cache(copy)).size(), size_t(kLast) + 1) << r.text();
        EXPECT_TRUE(files_of(plume_cache(original)) == before);
    }

    // A scene of an older version names the original's folder: the copy
    // warns that it ignores it and stores its frames beside itself.
    const fs::path old = fs::path(make_temp_dir("old_copy")) / "old.json";
    std::ofstream(old) << edited(read_file(original.string()),
                                 {{R"("fps": )", R"("path": ")" + folder.string() + R"(", "fps": )"}});
    const HostRun r = host("open " + shell_quoted(old) + kSimulateOtherGrid);
    ASSERT_EQ(r.exit_code, 0) << r.text();
    ASSERT_EQ(r.of("warning").size(), 1u) << r.text();
    EXPECT_NE(r.of("warning")[0].find("/document/path: the absolute folder \"" + folder.string() + "\" is ignored"),
              std::string::npos)
        << r.text();
    EXPECT_EQ(frames_in(plume_cache(old)).size(), size_t(kLast) + 1) << r.text();
    EXPECT_TRUE(files_of(plume_cache(original)) == before);

    // The autosave a run leaves in its cache folder names the scene's folder
    // relative to its own: opened in a copy of the whole project, it
    // simulates into the copy's cache folder.
    const fs::path project = fs::path(make_temp_dir("project_copy")) / "project";
    fs::copy(folder, project, fs::copy_options::recursive);
    const fs::path autosave = plume_cache(project / "plume.json") / "Autosave.c4d";
    ASSERT_TRUE(fs::is_regular_file(autosave));
    for (const auto& [frame, file] : frames_in(autosave.parent_path())) fs::remove(file);
    const HostRun again = host("open " + shell_quoted(autosave) + kSimulateOtherGrid);
    ASSERT_EQ(again.exit_code, 0) << again.text();
    EXPECT_TRUE(again.of("warning").empty()) << again.text();
    EXPECT_EQ(frames_in(autosave.parent_path()).size(), size_t(kLast) + 1) << again.text();
    EXPECT_FALSE(fs::exists(autosave.parent_path() / "caches"));
    EXPECT_TRUE(files_of(plume_cache(original)) == before);
}

}  // namespace
}  // namespace nbx::test
