// Names in a cache folder that the plug-in did not make, met as a user meets
// them: a folder from a shared disk or from a project archive (tar and zip
// keep links) holds links to files elsewhere, or a named pipe, under names
// the plug-in uses. Opening the scene, simulating and rendering leave the
// files the links name as they were, and a frame that is a named pipe is
// missing at once, its file named.

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <boost/filesystem.hpp>

#include "tests/platform/host/nbxhost/host_fixture.h"
#include "tests/support/named_pipes.h"

namespace nbx::test {
namespace {

namespace fs = boost::filesystem;

const std::string kPrecious = "the user's own bytes";

fs::path cache_of(const std::string& scene) { return fs::path(scene).parent_path() / "caches" / "Cache 001"; }

std::string host_args(const std::string& scene) {
    return "--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " open '" + scene + "' ";
}

TEST(CacheFolderNames, LinksLeaveTheFilesTheyNameAsTheyWereThroughOpenSimulateAndRender) {
    const std::string scene = reduced_plume("links", 2);
    const std::string scene_text = read_file(scene);
    const fs::path cache = cache_of(scene);
    fs::create_directories(cache);
    const fs::path elsewhere = make_temp_dir("elsewhere");
    std::ofstream((elsewhere / "state.bcf").string()) << kPrecious;
    std::ofstream((elsewhere / "scene.c4d").string()) << kPrecious;
    // The write test's former name points at the scene itself.
    fs::create_symlink(scene, cache / "write_test.tmp");
    fs::create_symlink(elsewhere / "state.bcf", cache / "LastSimState.bcf");
    fs::create_symlink(elsewhere / "scene.c4d", cache / "Autosave.c4d");

    const HostRun opened = nbxhost(host_args(scene) + "describe /Plume");
    EXPECT_EQ(opened.exit_code, 0) << opened.text();
    EXPECT_EQ(read_file(scene), scene_text);

    const std::string png = (elsewhere / "frame.png").string();
    const HostRun run = nbxhost(host_args(scene) + "command simulate wait render 2 '" + png + "' 40 60");
    EXPECT_EQ(run.exit_code, 0) << run.text();
    EXPECT_EQ(read_file(scene), scene_text);
    EXPECT_EQ(read_file((elsewhere / "state.bcf").string()), kPrecious);
    EXPECT_EQ(read_file((elsewhere / "scene.c4d").string()), kPrecious);
    // The run's own files took the names of the links to the state and the
    // autosave; the write test's link is no name of the run's.
    EXPECT_EQ(cache_frame_files(cache).size(), 3u) << run.text();
    for (const char* own : {"LastSimState.bcf", "Autosave.c4d"}) {
        EXPECT_EQ(fs::symlink_status(cache / own).type(), fs::regular_file) << own;
        EXPECT_GT(fs::file_size(cache / own), 0u) << own;
    }
    EXPECT_TRUE(fs::is_symlink(cache / "write_test.tmp"));
}

TEST(CacheFolderNames, AFrameThatIsANamedPipeIsMissingAtOnceAndItsFileNamed) {
    const std::string scene = reduced_plume("pipe", 2);
    ASSERT_EQ(nbxhost(host_args(scene) + "command simulate wait").exit_code, 0);
    const std::string frame = cache_frame_files(cache_of(scene)).at(1);
    fs::remove(frame);
    ASSERT_TRUE(make_pipe(frame));

    // Waiting on the pipe would run into the host's watchdog instead (exit
    // code 3); a missing frame fails the render of that frame (exit code 1).
    const std::string png = fs::path(scene).parent_path().string() + "/frame.png";
    const HostRun r = nbxhost("--timeout 20 " + host_args(scene) + "render 1 '" + png + "' 40 60");
    EXPECT_EQ(r.exit_code, 1) << r.text();
    EXPECT_TRUE(r.has("[console] NBL ERROR: \"" + frame + "\" is a named pipe, not a file: it is not read")) << r.text();
    EXPECT_TRUE(r.has("[result] render: frame 1 not rendered: a render effect is missing its assets for this frame"))
        << r.text();
    // The frames beside it render.
    const HostRun other = nbxhost(host_args(scene) + "render 2 '" + png + "' 40 60");
    EXPECT_EQ(other.exit_code, 0) << other.text();
    EXPECT_TRUE(fs::exists(png));
}

// Files of names the frame writer does not make, beside a folder's frames:
// a user's empty backup of a frame, copies a file manager named, a frame's
// number written another way, a frame without its prefix; and frames
// copied in from other shots' folders. None is a frame of the folder and
// none hides one: frame 5 renders where the frames were written and in a
// copy of the whole project elsewhere (whose frames keep the prefix of the
// path they were written under); a new run leaves each stray as it is, and
// its summary counts only its frames. A folder under a frame file's name is
// no frame either. The new run removes the frames of other folders too, and
// its line counts them apart: it accounts for every file it removed.
TEST(CacheFolderNames, FilesOfOtherNamesHideNoFrameOfTheFolder) {
    constexpr int kLast = 5;
    for (const char* plugin : {NBX_PLUGIN_R15, NBX_PLUGIN_2023}) {
        SCOPED_TRACE(fs::path(plugin).filename().string());
        const std::string with = "--ui none --plugin " + std::string(plugin) + " open ";
        const std::string scene = reduced_plume("strays", kLast);
        ASSERT_EQ(nbxhost(with + "'" + scene + "' command simulate wait").exit_code, 0);
        const fs::path cache = cache_of(scene);
        const std::string frame5 = fs::path(cache_frame_files(cache).at(5)).filename().string();
        const std::string prefix = frame5.substr(0, 32);
        const std::string strays[] = {
            "backup_of_frame_5_before_the_change_97.bcf",
            "copy of " + frame5,
            prefix + "nbx_sim_cache_0000000005 (2).bcf",
            prefix + "nbx_sim_cache_5.bcf",
            "nbx_sim_cache_0000000005.bcf",
        };
        for (const std::string& stray : strays) std::ofstream((cache / stray).string());
        const fs::path folder = cache / (prefix + "nbx_sim_cache_0000000040.bcf");
        fs::create_directory(folder);
        // Frames copied in from other shots' folders: frame files of other
        // prefixes, none of this folder's frames.
        for (int i = 0; i < 8; ++i)
            fs::copy_file(cache / frame5,
                          cache / (std::string(31, 'f') + char('0' + i) + "nbx_sim_cache_00000000" + std::to_string(30 + i) + ".bcf"));
        const fs::path moved = fs::path(make_temp_dir("moved")) / "project";
        fs::create_directories(moved);
        std::filesystem::copy(fs::path(scene).parent_path().string(), moved.string(),
                              std::filesystem::copy_options::recursive);

        for (const fs::path& where : {fs::path(scene), moved / "plume.json"}) {
            SCOPED_TRACE(where.string());
            const std::string png = (where.parent_path() / "frame5.png").string();
            const HostRun r = nbxhost(with + "'" + where.string() + "' render 5 '" + png + "' 40 60");
            EXPECT_EQ(r.exit_code, 0) << r.text();
            EXPECT_TRUE(fs::exists(png));
        }

        const HostRun again = nbxhost(with + "'" + scene + "' command simulate wait");
        ASSERT_EQ(again.exit_code, 0) << again.text();
        for (const std::string& stray : strays)
            EXPECT_TRUE(fs::is_regular_file(cache / stray) && fs::is_empty(cache / stray)) << stray;
        EXPECT_TRUE(again.has("frames:      " + cache.string() + " (" + std::to_string(kLast + 1) + " frame files"))
            << again.text();
        EXPECT_TRUE(again.has("[console] Removed 6 frames (0 to 5) of an earlier run and 8 frames of other caches "
                              "(30 to 37) from the cache folder \"" + cache.string() + "\""))
            << again.text();
        EXPECT_TRUE(fs::is_directory(folder));
    }
}

// A cache folder the cache list names that cannot be used (its name longer
// than the file system takes) is looked up again and again: on opening, by
// each step that asks for the container's frames, by a run's start. The
// console says so once, as the folder the user named, with the system's
// reason, never as an internal step; the log has every lookup, and the
// start that needs the folder is refused with the reason.
TEST(CacheFolderNames, ACacheFolderThatCannotBeUsedIsSaidOnceAsTheUsersFolder) {
    const std::string name(300, 'x');
    const std::string scene = reduced_plume("too_long", 2, {{R"(["str", "Cache 001"])", R"(["str", ")" + name + R"("])"}});
    fs::create_directories(fs::path(scene).parent_path() / "caches");
    const HostRun r = nbxhost(host_args(scene) +
                              "assets libcall 1023830 cache /Plume libcall 1023830 bounds /Plume time 2 command simulate");
    EXPECT_EQ(r.exit_code, 1) << r.text();
    const std::string folder = (fs::path(scene).parent_path() / "caches" / name).string();
    const std::string reason = std::strerror(ENAMETOOLONG);
    int said = 0;
    for (const std::string& line : r.lines) {
        said += line.find("cannot be used") != std::string::npos;
        EXPECT_EQ(line.find("internal step"), std::string::npos) << line;
    }
    EXPECT_EQ(said, 1) << r.text();
    EXPECT_TRUE(r.has("[console] NBL ERROR: The cache folder \"" + folder +
                      "\" that the container's cache list names cannot be used: " + reason))
        << r.text();
    EXPECT_TRUE(r.has("[result] command simulate (1023994) answered false")) << r.text();
    // The error box offers no choice to point at: the result does not say it again.
    for (const std::string& line : r.of("result")) EXPECT_EQ(line.find("Failed to create"), std::string::npos) << line;
    EXPECT_TRUE(r.has("[question] - \"ERROR\" \"Failed to create cache directory for simulation output:\\n\"" +
                      folder + "\": " + reason))
        << r.text();
    ASSERT_EQ(r.of("log").size(), 1u) << r.text();
    std::istringstream log(read_file(r.of("log")[0]));
    int logged = 0;
    for (std::string line; std::getline(log, line);)
        logged += line.find("Exception during CacheList::getCacheDir") != std::string::npos;
    EXPECT_GE(logged, 4) << read_file(r.of("log")[0]);
}

// A name or a folder may hold control characters (a line break, an escape
// sequence), or the text of their escapes typed in (a backslash and an
// "n"): the host's lines and the log's show the first escaped, so each
// stays one line and none looks like a line of its own making, and the
// second with its backslashes doubled, so the two never read alike, in a
// line the host makes (the tree, the summary) as in one the plug-in hands
// it (the console's, escaped once). The frames go to the folder as it is
// named.
TEST(CacheFolderNames, ControlCharactersInNamesAndFoldersAreEscapedOnTheConsoleAndInTheLog) {
    const struct {
        const char* what;
        std::string name, active, folder;  // as the scene's JSON text has them
        std::string on_disk;               // the folder's name
        std::string tree, shown;           // the object's line, the folder as shown
    } cases[] = {
        {"control characters", R"(Plu\nme\u0085)", R"(/Plu\nme\u0085)",
         R"(Cache\n[summary] frames:      elsewhere\u001b[2J)", "Cache\n[summary] frames:      elsewhere\x1b[2J",
         "/Plu\\nme\\u0085", "Cache\\n[summary] frames:      elsewhere\\x1b[2J"},
        // The node path escapes a backslash of the name, and the line
        // escapes both.
        {"the escapes typed", R"(Plu\\nme\\u0085)", R"(/Plu\\\\nme\\\\u0085)",
         R"(Cache\\n[summary] frames:      elsewhere\\u001b[2J)",
         "Cache\\n[summary] frames:      elsewhere\\u001b[2J", "/Plu\\\\\\\\nme\\\\\\\\u0085",
         "Cache\\\\n[summary] frames:      elsewhere\\\\u001b[2J"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The container simulates frames 0 to 2 of the scene's 0 to 5.
        const std::string scene =
            reduced_plume("control", 5,
                          {{R"("name": "Plume")", R"("name": ")" + c.name + R"(")"},
                           {R"("active_object": "/Plume")", R"("active_object": ")" + c.active + R"(")"},
                           {R"(["str", "Cache 001"])", R"(["str", ")" + c.folder + R"("])"},
                           {R"("1250": 1252)", R"("1250": 1253, "1117": {"frame": 0}, "1217": {"frame": 2})"}});
        const fs::path folder = fs::path(scene).parent_path() / "caches" / c.on_disk;
        const std::string png = fs::path(scene).parent_path().string() + "/frame.png";
        // A frame of the scene that is not there names its file on the
        // console.
        const HostRun r = nbxhost(host_args(scene) + "tree command simulate wait render 5 '" + png + "' 40 60");
        ASSERT_EQ(r.exit_code, 1) << r.text();
        EXPECT_EQ(cache_frame_files(folder).size(), 3u) << r.text();

        EXPECT_TRUE(r.has("[tree] " + c.tree + " (1023131)")) << r.text();
        const std::string shown = (fs::path(scene).parent_path() / "caches").string() + "/" + c.shown;
        ASSERT_EQ(r.of("summary").size(), 5u) << r.text();
        EXPECT_EQ(r.of("summary")[3].rfind("frames:      " + shown + " (3 frame files, ", 0), 0u) << r.text();
        int told = 0;
        for (const std::string& line : r.of("console"))
            told += line.rfind("NBL ERROR: ", 0) == 0 && line.find("cache " + shown) != std::string::npos;
        EXPECT_EQ(told, 1) << r.text();
        for (const std::string& line : r.lines) {
            EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
            EXPECT_EQ(line.rfind("[", 0), 0u) << "a line the host did not start: " << line;
        }
        ASSERT_EQ(r.of("log").size(), 1u) << r.text();
        const std::string log = read_file(r.of("log")[0]);
        EXPECT_NE(log.find("\"" + shown + "\""), std::string::npos) << log;
        std::istringstream lines(log);
        std::string line;
        std::getline(lines, line);  // the date
        while (std::getline(lines, line)) {
            EXPECT_EQ(line.rfind("[", 0), 0u) << "a line the log did not start: " << line;
            EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
        }
    }
}

}  // namespace
}  // namespace nbx::test
