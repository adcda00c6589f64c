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
#include "tests/support/other_user.h"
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

// The autosave of a private scene in the cache folder is no more readable
// than the scene.
TEST(RunFiles, APrivateScenesAutosaveStaysPrivate) {
    const Umask umask(022);
    const fs::path scene = reduced_plume("private", 1);
    ASSERT_EQ(::chmod(scene.c_str(), 0600), 0);
    const HostRun r = r15_host("open " + shell_quoted(scene) + " command simulate wait");
    ASSERT_EQ(r.exit_code, 0) << r.text();
    const fs::path autosave = plume_cache(scene) / "Autosave.c4d";
    struct stat st;
    ASSERT_EQ(::stat(autosave.c_str(), &st), 0) << r.text();
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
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
