// Whose the files are that a run and a save leave: a run's own files in a
// cache folder others may write are the running user's new files, whoever
// left the files they replace; no write keeps a set-ID bit; the autosave of
// a private scene stays private; and anything under the autosave's name
// tells that a run used the folder.

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "tests/platform/host/nbxhost/host_fixture.h"
#include "tests/support/default_acl.h"
#include "tests/support/other_user.h"
#include "tests/support/other_user_programs.h"
#include "tests/support/test_hooks.h"
#include "tests/support/umask.h"

namespace nbx::test {
namespace {

namespace fs = std::filesystem;

// Frame number -> bytes of every frame file of a folder.
std::map<int, std::string> frames_of(const fs::path& dir) {
    std::map<int, std::string> out = cache_frame_files(boost::filesystem::path(dir.string()));
    for (auto& f : out) f.second = read_file(f.second);
    return out;
}

// A file another user left at `path`, of `mode`.
void leave(const fs::path& path, mode_t mode) {
    std::ofstream(path) << "left by another user";
    ASSERT_EQ(::chown(path.c_str(), kOtherUser, kOtherGroup), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Run as root over a cache folder every user may write, where another user
// left the restart state, the run's record and the autosave writable by
// all and a frame with its set-user-ID bit: afterwards every file there is
// the running user's, none writable by others, none set-ID.
TEST(RunFiles, FilesAnotherUserLeftInASharedCacheFolderBecomeTheRunningUsers) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can leave another user's files here";
    const Umask umask(022);
    constexpr int kLast = 2;
    const fs::path scene = reduced_plume("shared", kLast);
    const fs::path cache = plume_cache(scene);
    fs::create_directories(cache);
    for (const fs::path& dir : {cache.parent_path(), cache}) ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    ASSERT_NO_FATAL_FAILURE(leave(cache / "LastSimState.bcf", 0666));
    ASSERT_NO_FATAL_FAILURE(leave(cache / "Autosave.c4d", 0666));
    ASSERT_NO_FATAL_FAILURE(leave(cache / "LastSimRun.txt", 0666));
    ASSERT_NO_FATAL_FAILURE(leave(cache / "0123456789abcdef0123456789abcdefnbx_sim_cache_0000000001.bcf", 04755));

    const HostRun r = r15_host("open " + shell_quoted(scene) + " command simulate wait");
    ASSERT_EQ(r.exit_code, 0) << r.text();
    EXPECT_EQ(cache_frame_files(boost::filesystem::path(cache.string())).size(), size_t(kLast) + 1);
    int files = 0;
    for (const fs::directory_entry& e : fs::directory_iterator(cache)) {
        SCOPED_TRACE(e.path().filename().string());
        struct stat st;
        ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(st.st_mode & S_IWOTH, 0u);
        EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID), 0u);
        ++files;
    }
    EXPECT_EQ(files, kLast + 4);  // the frames, the restart state, the record and the autosave
    EXPECT_NE(read_file((cache / "LastSimState.bcf").string()), "left by another user");
    EXPECT_NE(read_file((cache / "LastSimRun.txt").string()), "left by another user");
    EXPECT_NE(read_file((cache / "Autosave.c4d").string()), "left by another user");
}

// A hard link to a file of the user's that all may write, under a name a
// run or a render writes (which another user may plant in a folder they
// may write, since anyone may link a file they can read): the new file
// takes no mode from it, so it is no more open than a new file (umask
// 022), and the user's file keeps its bytes and mode.
TEST(RunFiles, AHardLinkToAUsersFileUnderANameARunWritesLendsItNoMode) {
    const Umask umask(022);
    const struct {
        const char* what;
        const char* name;  // in the cache folder, or beside the scene for a picture
        bool picture;
    } cases[] = {
        {"the restart state", "LastSimState.bcf", false},
        {"the run's record", "LastSimRun.txt", false},
        {"a picture", "f0001.png", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path scene = reduced_plume("hard_link", 1);
        const fs::path cache = plume_cache(scene);
        fs::create_directories(cache);
        const fs::path users = scene.parent_path() / "notes.txt";
        std::ofstream(users) << "the user's notes";
        ASSERT_EQ(::chmod(users.c_str(), 0666), 0);
        const fs::path planted = (c.picture ? scene.parent_path() : cache) / c.name;
        fs::create_hard_link(users, planted);

        const std::string steps =
            "command simulate wait" +
            (c.picture ? " render 1 " + shell_quoted(scene.parent_path() / "f%04d.png") + " 8 8" : std::string());
        const HostRun r = r15_host("open " + shell_quoted(scene) + " " + steps);
        ASSERT_EQ(r.exit_code, 0) << r.text();
        struct stat st;
        ASSERT_EQ(::lstat(planted.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(read_file(users.string()), "the user's notes");
        ASSERT_EQ(::lstat(users.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0666u);
    }
}

// In a cache folder every user may write, sticky as /tmp is, another
// user's file under a name a run writes keeps every run out, as the run
// may not remove or replace it there: the refusal names the file, its
// owner and what to do, and the file stays. Its lock file (a colleague's
// run that was killed), the restart state, the run's record, a frame, the
// cache lock; and the autosave, which keeps no run out but is named so too.
TEST(RunFiles, AnotherUsersFileThatKeepsARunOutIsNamedWithItsOwner) {
    if (std::string why; !other_user_can_run_programs(&why)) GTEST_SKIP() << why;
    constexpr uid_t kThird = 65534;  // "nobody": neither the test's user nor the one running the host
    const struct {
        const char* what;
        const char* name;  // in the cache folder; "frame": frame 0's file
        const char* says;  // what the refusal says after the file's path
        int code = 1;      // the autosave is no part of the run's work
    } cases[] = {
        {"the run's lock file", ".nimbrel_run.lck",
         " is a file of user nobody (65534), not the lock file of a run of this user's: it is not opened; ask "
         "them to remove it, or use a cache folder of your own"},
        {"the restart state", "LastSimState.bcf", ""},
        {"the run's record", "LastSimRun.txt", ""},
        {"a frame", "frame", ""},
        {"the cache lock", "CacheLock.lck", "The cache folder is locked by user nobody (65534): its lock "},
        {"the autosave", "Autosave.c4d", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const SharedTempDir shared("others_file");
        ASSERT_FALSE(shared.path().empty());
        const std::string home = shared.owned_by_other_user("home");
        const fs::path project = fs::path(shared.path()) / "project";
        const fs::path cache = project / "caches" / "Cache 001";
        fs::create_directories(cache);
        for (const fs::path& dir : {project, project / "caches", cache}) ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
        const fs::path scene = project / "plume.json";
        fs::copy_file(reduced_plume("others_file", 1), scene);
        ASSERT_EQ(::chmod(scene.c_str(), 0644), 0);
        const std::string steps = "--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " --answer 10085=yes open " +
                                  shell_quoted(scene) + " command simulate wait";
        const HostRun first = run_host(NBX_HOST_EXE, steps, as_other_user(home));
        ASSERT_EQ(first.exit_code, 0) << first.text();
        fs::path theirs = cache / c.name;
        if (std::string(c.name) == "frame") theirs = cache_frame_files(boost::filesystem::path(cache.string())).at(0);
        if (!fs::exists(theirs)) std::ofstream(theirs) << "";
        ASSERT_EQ(::chown(theirs.c_str(), kThird, kThird), 0);
        ASSERT_EQ(::chmod(theirs.c_str(), 0644), 0);
        const std::string before = read_file(theirs.string());

        const HostRun r = run_host(NBX_HOST_EXE, steps, as_other_user(home));
        EXPECT_EQ(r.exit_code, c.code) << r.text();
        const std::string quoted = "\"" + theirs.string() + "\"";
        const std::string said = *c.says == 0 ? quoted + " is a file of user nobody (65534), which this user may not "
                                                         "remove or replace: ask them to remove it, or use a cache "
                                                         "folder of your own"
                                 : *c.says == ' ' ? quoted + c.says
                                                  : c.says + quoted;
        EXPECT_TRUE(r.has(said)) << said << "\n" << r.text();
        struct stat st;
        ASSERT_EQ(::lstat(theirs.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kThird);
        EXPECT_EQ(read_file(theirs.string()), before);
    }
}

// In a cache folder others may write, another user may put a file of their
// own under the restart state's name (the state's bytes copied, say): a
// continue goes on from no such state. It is refused, naming the file and
// its owner, and every file of the folder stays as it was.
TEST(RunFiles, AContinueGoesOnFromNoRestartStateAnotherUserPutInItsFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can leave another user's files here";
    const fs::path scene = reduced_plume("others_state", 1);
    const fs::path cache = plume_cache(scene);
    fs::create_directories(cache);
    ASSERT_EQ(::chmod(cache.c_str(), 0777), 0);
    ASSERT_EQ(r15_host("open " + shell_quoted(scene) + " command simulate wait").exit_code, 0);
    const fs::path state = cache / "LastSimState.bcf", copy = cache / "copied";
    fs::copy_file(state, copy);
    ASSERT_EQ(::chown(copy.c_str(), kOtherUser, kOtherGroup), 0);
    fs::rename(copy, state);
    std::map<std::string, std::string> before;
    for (const fs::directory_entry& e : fs::directory_iterator(cache))
        before[e.path().filename().string()] = read_file(e.path().string());
    const std::string text = read_file(scene.string());
    std::ofstream(scene, std::ios::trunc) << edited(text, {{R"("max": {"frame": 1})", R"("max": {"frame": 3})"}});

    const HostRun r = r15_host("open " + shell_quoted(scene) + " command continue wait");
    EXPECT_EQ(r.exit_code, 1) << r.text();
    EXPECT_TRUE(r.has("[failure] ")) << r.text();
    EXPECT_TRUE(r.has("The simulation state \"" + state.string() + "\" is a file of user ")) << r.text();
    EXPECT_TRUE(r.has(", not this user's: a run goes on from no state another user put in its folder")) << r.text();
    std::map<std::string, std::string> after;
    for (const fs::directory_entry& e : fs::directory_iterator(cache))
        after[e.path().filename().string()] = read_file(e.path().string());
    EXPECT_TRUE(after == before) << "the folder changed";
}

// A scene is the user's: saved over, it keeps its mode but never a set-ID
// bit.
TEST(RunFiles, ASavedSceneKeepsNoSetIdBit) {
    const Umask umask(022);
    const fs::path scene = reduced_plume("set_id", 1);
    ASSERT_EQ(::chmod(scene.c_str(), 04755), 0);
    const HostRun saved = r15_host("open " + shell_quoted(scene) + " save " + shell_quoted(scene));
    ASSERT_EQ(saved.exit_code, 0) << saved.text();
    struct stat st;
    ASSERT_EQ(::stat(scene.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// The files a run writes that copy what the scene holds, its autosave and
// its record (the scene's object names and every setting), are no more
// readable than the scene as it was opened, or as the document was last
// saved: whatever its name holds by the run (a pipeline's temporary scene
// moved away, another file put under its name, which a user who may write
// the folder can do), the access kept with the document decides.
TEST(RunFiles, APrivateScenesAutosaveStaysPrivate) {
    NBX_SKIP_WITHOUT_TEST_HOOKS();
    const Umask umask(022);
    enum Meanwhile { kNothing, kMovedAway, kReplaced };
    const struct {
        const char* what;
        mode_t mode;            // the scene's as it is opened
        const char* save;       // a file the document is saved as first (nullptr: none), and its mode before
        mode_t save_mode;
        Meanwhile meanwhile;    // what happens to the document's file before the run writes its files
        mode_t copies;          // the autosave's and the record's mode
    } cases[] = {
        {"a private scene", 0600, nullptr, 0, kNothing, 0600},
        {"a scene the group reads", 0640, nullptr, 0, kNothing, 0640},
        {"a scene all read", 0644, nullptr, 0, kNothing, 0644},
        {"a private scene moved away", 0600, nullptr, 0, kMovedAway, 0600},
        {"a private scene with a file all read put under its name", 0600, nullptr, 0, kReplaced, 0600},
        {"a scene the group reads with a file all read put under its name", 0640, nullptr, 0, kReplaced, 0640},
        {"a scene all read saved over a private file", 0644, "private.json", 0600, kNothing, 0600},
        {"a scene all read saved over a private file then moved away", 0644, "private.json", 0600, kMovedAway,
         0600},
        {"a private scene saved over a file all read", 0600, "open.json", 0644, kReplaced, 0644},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path opened = reduced_plume("private", 1);
        ASSERT_EQ(::chmod(opened.c_str(), c.mode), 0);
        const fs::path scene = c.save ? opened.parent_path() / c.save : opened;
        std::string steps = "open " + shell_quoted(opened);
        if (c.save) {
            std::ofstream(scene) << "{}";
            ASSERT_EQ(::chmod(scene.c_str(), c.save_mode), 0);
            steps += " save " + shell_quoted(scene);
        }
        HeldHostRun held("--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " " + steps + " command simulate wait",
                         "run-record");
        ASSERT_TRUE(held.reached()) << held.release().text();
        if (c.meanwhile != kNothing) fs::rename(scene, scene.parent_path() / "moved.json");
        if (c.meanwhile == kReplaced) {
            std::ofstream(scene) << "another file";
            ASSERT_EQ(::chmod(scene.c_str(), 0644), 0);
        }
        const HostRun r = held.release();
        ASSERT_EQ(r.exit_code, 0) << r.text();
        for (const char* name : {"Autosave.c4d", "LastSimRun.txt"}) {
            SCOPED_TRACE(name);
            const fs::path copy = plume_cache(scene) / name;
            struct stat st;
            ASSERT_EQ(::stat(copy.c_str(), &st), 0) << r.text();
            EXPECT_EQ(st.st_mode & 07777, c.copies);
            EXPECT_EQ(st.st_uid, ::geteuid());
        }
    }
}

// In a folder whose default ACL gives others nothing, what the host and a
// run make there gets what the kernel gives a file made there at once (the
// ACL's bits, whatever the umask): a scene saved, the cache folder's
// frames, restart state, record and autosave, a picture rendered; none of
// them is open to others.
TEST(RunFiles, AFolderWithADefaultAclGivesItsNewFilesWhatTheAclGives) {
    const Umask umask(022);
    const fs::path opened = reduced_plume("acl", 1);
    const fs::path dir = opened.parent_path() / "team";
    fs::create_directories(dir);
    if (!set_default_acl(dir.string(), 0750)) {
        ASSERT_EQ(errno, ENOTSUP) << "the folder's default ACL could not be set";
        GTEST_SKIP() << "the file system keeps no ACL";
    }
    const fs::path scene = dir / "scene.json";
    const HostRun r = r15_host("open " + shell_quoted(opened) + " save " + shell_quoted(scene) +
                               " command simulate wait render 1 " + shell_quoted(dir / "f%04d.png") + " 8 8");
    ASSERT_EQ(r.exit_code, 0) << r.text();
    int files = 0;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir)) {
        if (e.is_directory()) continue;
        SCOPED_TRACE(e.path().string());
        struct stat st;
        ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        ++files;
    }
    // The scene, the picture, two frames, the restart state, the record,
    // the autosave.
    EXPECT_EQ(files, 7) << r.text();
}

// Before a run clears a folder the user is asked when anything stands under
// the autosave's name: the run's own file, a hard or a symbolic link to a
// scene kept elsewhere, a link whose file has gone, a named pipe. The
// question looks at the name only: a pipe is never opened (the host would
// wait on it), a link's file never read or written. Unanswered, the run is
// refused and the folder keeps its frames; answered Yes, the run puts its
// own autosave in the name's place.
TEST(RunFiles, AnythingUnderTheAutosavesNameAsksBeforeTheFolderIsCleared) {
    enum Kind { kNone, kFile, kHardLink, kLink, kDangling, kPipe, kLinkToPipe };
    const struct {
        const char* what;
        Kind kind;
    } cases[] = {
        {"no autosave", kNone},
        {"a run's autosave", kFile},
        {"a hard link to a scene elsewhere", kHardLink},
        {"a link to a scene elsewhere", kLink},
        {"a link whose file has gone", kDangling},
        {"a named pipe", kPipe},
        {"a link to a named pipe", kLinkToPipe},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path scene = reduced_plume("in_use", 1, {{R"("1007": false)", R"("1007": true)"}});
        const fs::path cache = plume_cache(scene);
        const std::string open = "open " + shell_quoted(scene) + " command simulate wait";
        // The frames of an earlier run (into an empty folder: no question).
        ASSERT_EQ(r15_host(open).exit_code, 0);
        fs::remove(cache / "Autosave.c4d");
        const fs::path elsewhere = fs::path(make_temp_dir("elsewhere")) / "scene.c4d";
        const fs::path pipe = elsewhere.parent_path() / "pipe";
        std::ofstream(elsewhere) << read_file(scene.string());
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0666), 0);
        switch (c.kind) {
            case kNone: break;
            case kFile: fs::copy_file(elsewhere, cache / "Autosave.c4d"); break;
            case kHardLink: fs::create_hard_link(elsewhere, cache / "Autosave.c4d"); break;
            case kLink: fs::create_symlink(elsewhere, cache / "Autosave.c4d"); break;
            case kDangling: fs::create_symlink(elsewhere.parent_path() / "gone.c4d", cache / "Autosave.c4d"); break;
            case kPipe: ASSERT_EQ(::mkfifo((cache / "Autosave.c4d").c_str(), 0666), 0); break;
            case kLinkToPipe: fs::create_symlink(pipe, cache / "Autosave.c4d"); break;
        }
        const std::map<int, std::string> frames = frames_of(cache);
        ASSERT_EQ(frames.size(), 2u);
        const bool asks = c.kind != kNone;

        const HostRun unanswered = r15_host(open);
        EXPECT_EQ(unanswered.has("[question] 10085"), asks) << unanswered.text();
        if (asks) {
            EXPECT_EQ(unanswered.exit_code, 1) << unanswered.text();
            EXPECT_TRUE(frames_of(cache) == frames) << "the frames changed";
        } else {
            EXPECT_EQ(unanswered.exit_code, 0) << unanswered.text();
            continue;
        }

        const HostRun answered = r15_host(open, "--answer 10085=yes ");
        ASSERT_EQ(answered.exit_code, 0) << answered.text();
        EXPECT_TRUE(answered.has("[question] 10085")) << answered.text();
        EXPECT_EQ(frames_of(cache).size(), 2u);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(cache / "Autosave.c4d")));
        EXPECT_EQ(fs::hard_link_count(cache / "Autosave.c4d"), 1u);
        EXPECT_EQ(read_file(elsewhere.string()), read_file(scene.string()));
        EXPECT_TRUE(fs::is_other(fs::symlink_status(pipe)));
        EXPECT_FALSE(fs::exists(elsewhere.parent_path() / "gone.c4d"));
    }
}

}  // namespace
}  // namespace nbx::test
