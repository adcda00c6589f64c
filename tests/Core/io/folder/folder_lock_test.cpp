#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <set>

#include <boost/filesystem.hpp>

#include "Core/io/folder/folder_lock.h"
#include "Core/util/system/replace_file.h"
#include "nbxfiles/locked_folder.h"
#include "nbxfiles/replacement.h"
#include "tests/support/other_user.h"
#include "tests/support/test_env.h"
#include "tests/support/umask.h"

using namespace nbx;
using namespace nbx::test;
namespace fs = boost::filesystem;

namespace {

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Holders that live till the process exits, as a cache in a process-wide
// registry does: made before main, so they are destroyed after everything
// made since.
std::optional<FolderLock> held_till_exit[2];
std::shared_ptr<const HeldFolder> folders_held_till_exit[2];

}  // namespace

// One holder at a time, also within one process and across processes; the
// lock's file is private to the user, whatever the umask, and goes with the
// lock, which goes with its holder.
TEST(FolderLock, OneHolderAtATimeAndNothingLeftInTheFolder) {
    const fs::path dir = make_temp_dir("locked");
    const fs::path file = dir / FolderLock::kFileName;
    for (const mode_t umask : {mode_t(022), mode_t(0277)}) {
        const Umask scoped(umask);
        FolderLock a;
        std::optional<FolderLock> b(std::in_place);
        EXPECT_EQ(a.try_lock(dir), FolderLock::Result::locked);
        EXPECT_EQ(mode_of(file), 0600u) << "umask " << umask;
        EXPECT_EQ(b->try_lock(dir), FolderLock::Result::busy);
        EXPECT_FALSE(b->held());
        const pid_t child = ::fork();
        if (child == 0) {
            FolderLock c;
            std::_Exit(c.try_lock(dir) == FolderLock::Result::busy ? 0 : 1);
        }
        int status = -1;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process took the folder";
        a.unlock();
        EXPECT_EQ(b->try_lock(dir), FolderLock::Result::locked);
        EXPECT_EQ(a.try_lock(dir.parent_path()), FolderLock::Result::locked) << "another folder is free";
        a.unlock();
        b.reset();
        EXPECT_EQ(a.try_lock(dir), FolderLock::Result::locked) << "a destroyed holder kept the folder";
        a.unlock();
        EXPECT_TRUE(fs::is_empty(dir));
    }

    FolderLock c;
    EXPECT_EQ(c.try_lock(dir / "missing"), FolderLock::Result::unavailable);
    std::ofstream((dir / "file").string()) << "x";
    EXPECT_EQ(c.try_lock(dir / "file"), FolderLock::Result::unavailable);
}

// A lock another process holds on the folder itself or on any other file
// in it decides nothing (whoever may read the folder can take one); the
// lock file a killed holder left, its lock free, is taken over and made
// private again. Under the lock file's name, anything but a file of the
// user's own with one link is refused, never followed or opened, and the
// refusal says what is there: a link (to a file the user may write), a
// named pipe, another user's file, a hard link to a file of the user's.
TEST(FolderLock, OnlyTheLockFileOfTheUsersOwnRunsHoldsTheFolder) {
    enum class Then { locked, refused };
    struct Case {
        const char* what;
        // Done to the folder and the file beside it before the lock is
        // tried; returns the descriptor it holds, or -1.
        int (*make)(const fs::path& dir, const fs::path& elsewhere);
        Then then;
        const char* says;  // what the refusal says is there
        bool other_user = false;
    };
    const Case cases[] = {
        {"an exclusive lock on the folder",
         [](const fs::path& dir, const fs::path&) {
             const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
             EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
             return fd;
         },
         Then::locked, ""},
        {"a shared lock on a file of the folder",
         [](const fs::path& dir, const fs::path&) {
             std::ofstream((dir / "LastSimState.bcf").string()) << "state";
             const int fd = ::open((dir / "LastSimState.bcf").c_str(), O_RDONLY | O_CLOEXEC);
             EXPECT_EQ(::flock(fd, LOCK_SH | LOCK_NB), 0);
             return fd;
         },
         Then::locked, ""},
        {"a killed holder's file, left open to all",
         [](const fs::path& dir, const fs::path&) {
             std::ofstream((dir / FolderLock::kFileName).string()) << "";
             ::chmod((dir / FolderLock::kFileName).c_str(), 0666);
             return -1;
         },
         Then::locked, ""},
        {"a link to a file elsewhere",
         [](const fs::path& dir, const fs::path& elsewhere) {
             fs::create_symlink(elsewhere, dir / FolderLock::kFileName);
             return -1;
         },
         Then::refused, "a link"},
        {"a named pipe",
         [](const fs::path& dir, const fs::path&) {
             EXPECT_EQ(::mkfifo((dir / FolderLock::kFileName).c_str(), 0666), 0);
             return -1;
         },
         Then::refused, "a named pipe"},
        {"a hard link to a file of the user's",
         [](const fs::path& dir, const fs::path& elsewhere) {
             fs::create_hard_link(elsewhere, dir / FolderLock::kFileName);
             return -1;
         },
         Then::refused, "a file with 2 links"},
        {"another user's file",
         [](const fs::path& dir, const fs::path&) {
             std::ofstream((dir / FolderLock::kFileName).string()) << "";
             EXPECT_EQ(::chown((dir / FolderLock::kFileName).c_str(), kOtherUser, kOtherGroup), 0);
             ::chmod((dir / FolderLock::kFileName).c_str(), 0666);
             return -1;
         },
         Then::refused, "a file of user ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.other_user && !can_act_as_other_user()) continue;
        const fs::path dir = make_temp_dir("lockfile");
        const fs::path elsewhere = fs::path(make_temp_dir("lockfile-elsewhere")) / "precious";
        std::ofstream(elsewhere.string()) << "precious";
        ::chmod(elsewhere.c_str(), 0666);
        const int held = c.make(dir, elsewhere);
        const mode_t before = c.then == Then::refused ? mode_of(dir / FolderLock::kFileName) : 0;
        FolderLock lock;
        std::string why;
        const FolderLock::Result got = lock.try_lock(dir, &why);
        if (c.then == Then::locked) {
            EXPECT_EQ(got, FolderLock::Result::locked) << why;
            EXPECT_EQ(mode_of(dir / FolderLock::kFileName), 0600u);
            lock.unlock();
            EXPECT_FALSE(fs::exists(fs::symlink_status(dir / FolderLock::kFileName)));
        } else {
            EXPECT_EQ(got, FolderLock::Result::refused);
            EXPECT_FALSE(lock.held());
            EXPECT_EQ(why.rfind("\"" + (dir / FolderLock::kFileName).string() + "\" is " + c.says, 0), 0u) << why;
            EXPECT_NE(why.find(", not the lock file of a run of this user's: it is not opened"), std::string::npos)
                << why;
            // Another user's keeps every run out: they alone may remove it.
            EXPECT_EQ(why.find("; ask them to remove it, or use a cache folder of your own") != std::string::npos,
                      c.other_user)
                << why;
            EXPECT_EQ(mode_of(dir / FolderLock::kFileName), before) << "what is there was changed";
        }
        EXPECT_EQ(read_file(elsewhere.string()), "precious");
        EXPECT_EQ(mode_of(elsewhere), 0666u);
        if (held >= 0) ::close(held);
    }
}

// A holder knows whether the lock file's name still holds the file it
// locked: removed, or replaced by another file of the user's (under which a
// second run gets in), the folder is no longer the holder's alone, and the
// holder says so, naming the file. Nor does the folder take any change
// through the holder's folder then, whatever writes it: no file written or
// renamed into place (a write begun before included, whose temporary goes),
// no name removed, no killed writer's temporary taken away; each refusal is
// said in the lock's words. A file that took the name is not the holder's
// to remove when it lets the folder go.
TEST(FolderLock, AHolderWhoseLockFileWasRemovedOrReplacedSaysSo) {
    const struct {
        const char* what;
        void (*change)(const fs::path& file);
        bool lost;
    } cases[] = {
        {"left alone", [](const fs::path&) {}, false},
        {"removed", [](const fs::path& file) { fs::remove(file); }, true},
        {"replaced by a file of the user's",
         [](const fs::path& file) {
             fs::remove(file);
             std::ofstream(file.string()) << "";
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dir = make_temp_dir("lost");
        const fs::path file = dir / FolderLock::kFileName;
        FolderLock lock;
        ASSERT_EQ(lock.try_lock(dir), FolderLock::Result::locked);
        EXPECT_EQ(lock.lost_text(), "");
        const std::shared_ptr<const HeldFolder> folder = lock.folder();
        ASSERT_TRUE(folder);
        std::ofstream((dir / "frame.bcf").string()) << "earlier";
        std::ofstream((dir / "LastSimState.bcf.tmp-1-9c").string()) << "killed";
        fs::path begun;
        const int begun_fd = open_replacement_at(folder->fd(), "LastSimRun.txt", 0, begun);
        ASSERT_GE(begun_fd, 0);
        ASSERT_EQ(::write(begun_fd, "record", 6), 6);
        c.change(file);
        const std::string lost = lock.lost_text();
        if (c.lost) {
            EXPECT_EQ(lost.rfind("The run's lock file \"" + file.string() +
                                     "\" was removed or replaced while the run held the folder",
                                 0),
                      0u)
                << lost;
        } else {
            EXPECT_EQ(lost, "");
        }
        const auto refused = [&](bool done, const char* what) {
            EXPECT_EQ(done, !c.lost) << what;
            if (!done) {
                EXPECT_EQ(errno, ENOLCK) << what;
                EXPECT_EQ(refused_change_text(*folder), lost) << what;
            }
        };
        const bool renamed = replace_with_at(folder->fd(), begun_fd, begun, "LastSimRun.txt");
        refused(renamed, "the rename of a write begun before");
        if (!renamed) files::discard_temporary(folder->fd(), -1, begun.string());
        refused(write_replacement_at(folder->fd(), "Autosave.c4d", "scene"), "a file written whole");
        refused(files::remove_name(folder->fd(), "frame.bcf"), "a name removed");
        EXPECT_EQ(files::remove_killed_writers_temporaries(folder->fd()).size(), c.lost ? 0u : 1u);
        std::set<std::string> names;
        for (fs::directory_iterator it(dir), end; it != end; ++it) names.insert(it->path().filename().string());
        const std::set<std::string> before{"frame.bcf", "LastSimState.bcf.tmp-1-9c"};
        const std::set<std::string> changed{"LastSimRun.txt", "Autosave.c4d"};
        std::set<std::string> want = c.lost ? before : changed;
        if (fs::exists(fs::symlink_status(file))) want.insert(FolderLock::kFileName);
        EXPECT_EQ(names, want);
        const bool replaced = fs::exists(fs::symlink_status(file)) && c.lost;
        lock.unlock();
        EXPECT_EQ(fs::exists(fs::symlink_status(file)), replaced);
        EXPECT_EQ(lock.lost_text(), "");
    }
}

// Holders that keep their folders till the process exits let them go as
// it exits, each removing its lock file, and the exit ends with the code it
// was given, however many the holders.
TEST(FolderLock, HoldersThatLiveTillTheProcessExitsLetGoAsItExits) {
    const fs::path dirs[2] = {make_temp_dir("till_exit_a"), make_temp_dir("till_exit_b")};
    EXPECT_EXIT(
        {
            for (int i = 0; i < 2; ++i) {
                held_till_exit[i].emplace();
                if (held_till_exit[i]->try_lock(dirs[i]) != FolderLock::Result::locked) std::_Exit(2);
                folders_held_till_exit[i] = held_till_exit[i]->folder();
                if (!folders_held_till_exit[i]) std::_Exit(3);
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    for (const fs::path& dir : dirs) EXPECT_TRUE(fs::is_empty(dir)) << dir;
}
