// The one rule of files replaced whole: whose the new file is (its owner and
// mode, from what was under the name and whose name it is), and which
// temporaries a later write takes for those of killed writers.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nbxfiles/replacement.h"
#include "tests/support/test_env.h"
#include "tests/support/umask.h"

namespace {

using nbx::test::Umask;

namespace fs = std::filesystem;
using nbx::files::Whose;

// An unprivileged user other than the one running the tests.
constexpr uid_t kOtherUser = 65533;
constexpr gid_t kOtherGroup = 65533;

// Replaces `name` in `dir` with "new" through the open folder.
bool replace(const std::string& dir, const std::string& name, const nbx::files::Access& access) {
    const int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    nbx::files::Temporary temp;
    bool ok = nbx::files::open_temporary(folder, name, access, 0, &temp);
    ok = ok && ::write(temp.fd, "new", 3) == 3 && ::fsync(temp.fd) == 0;
    ok = ok && nbx::files::replace_and_close(folder, temp.fd, temp.name, name) != nbx::files::Replaced::no;
    ::close(folder);
    return ok;
}

// A file someone else left, or the running user's own, at `path`.
void leave(const std::string& path, mode_t mode, bool others) {
    std::ofstream(path) << "old";
    if (others) {
        ASSERT_EQ(::chown(path.c_str(), kOtherUser, kOtherGroup), 0);
    }
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Who owns the new file and its mode: a name of the program's own gets the
// running user's new file, keeping the old mode only from the running
// user's own file; a user's path keeps the old file's owner and mode. No
// set-ID or sticky bit survives either way. A copy held to another file's
// access (`at_most`) is no more open to the group and to others than that.
TEST(Replacement, TheNewFileIsTheRunningUsersOrKeepsTheUsersOwnerAndMode) {
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* what;
        Whose whose;
        mode_t umask;
        mode_t before;         // 0: no file there
        bool others;           // the old file is another user's
        unsigned int at_most;
        mode_t after;
        bool kept_owner;       // the new file is the old file's owner's
    };
    const Case cases[] = {
        {"a new file", Whose::program, 022, 0, false, 0777, 0644, false},
        {"a new file, umask 027", Whose::program, 027, 0, false, 0777, 0640, false},
        {"the user's own private file", Whose::program, 022, 0600, false, 0777, 0600, false},
        {"the user's own group-writable file", Whose::program, 022, 0664, false, 0777, 0664, false},
        {"the user's own set-user-ID file", Whose::program, 022, 04755, false, 0777, 0755, false},
        {"the user's own set-group-ID file", Whose::program, 022, 02775, false, 0777, 0775, false},
        {"the user's own sticky file", Whose::program, 022, 01644, false, 0777, 0644, false},
        {"another user's file writable by all", Whose::program, 022, 0666, true, 0777, 0644, false},
        {"another user's set-user-ID file", Whose::program, 022, 04755, true, 0777, 0644, false},
        {"another user's private file", Whose::program, 077, 0644, true, 0777, 0600, false},
        {"a copy of a private file", Whose::program, 022, 0, false, 0600, 0600, false},
        {"a copy of a file the group reads", Whose::program, 002, 0, false, 0640, 0640, false},
        {"a copy of a private file over the user's own", Whose::program, 022, 0644, false, 0600, 0600, false},
        {"the user's path, a private file", Whose::user, 022, 0600, false, 0777, 0600, false},
        {"the user's path, set-user-ID", Whose::user, 022, 04755, false, 0777, 0755, false},
        {"the user's path, another user's file", Whose::user, 022, 0640, true, 0777, 0640, true},
        {"the user's path, another user's set-ID file", Whose::user, 022, 06755, true, 0777, 0755, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.others && !root) continue;  // only root can leave another user's file here
        const Umask umask(c.umask);
        const std::string dir = nbx::test::make_temp_dir("access");
        const std::string file = dir + "/LastSimState.bcf";
        if (c.before) {
            ASSERT_NO_FATAL_FAILURE(leave(file, c.before, c.others));
        }
        ASSERT_TRUE(replace(dir, "LastSimState.bcf", {c.whose, c.at_most}));
        EXPECT_EQ(nbx::test::read_file(file), "new");
        struct stat st;
        ASSERT_EQ(::lstat(file.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, c.after);
        EXPECT_EQ(st.st_uid, c.kept_owner ? kOtherUser : ::geteuid());
        if (c.kept_owner) {
            EXPECT_EQ(st.st_gid, kOtherGroup);
        }
    }
}

// A link under a name of the program's own is someone else's: the name
// gets a new file, and neither the file it names nor that file's mode or
// owner is taken.
TEST(Replacement, ALinkUnderTheNameLendsTheNewFileNothing) {
    const Umask umask(022);
    const std::string dir = nbx::test::make_temp_dir("linked");
    const std::string outside = nbx::test::make_temp_dir("outside") + "/theirs";
    std::ofstream(outside) << "someone's bytes";
    ASSERT_EQ(::chmod(outside.c_str(), 0666), 0);
    fs::create_symlink(outside, dir + "/Autosave.c4d");
    ASSERT_TRUE(replace(dir, "Autosave.c4d", {Whose::program}));
    struct stat st;
    ASSERT_EQ(::lstat((dir + "/Autosave.c4d").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(nbx::test::read_file(outside), "someone's bytes");
}

// The names of temporaries: this version's "<name>.tmp-<pid>-<hex>" and the
// core's earlier "<name>.<pid>.<n>.tmp"; nothing else is one.
TEST(Replacement, TemporaryNamesOfBothFormsNameTheirTarget) {
    const struct {
        const char* name;
        const char* target;
    } cases[] = {
        {"scene.json.tmp-123-3fa9c0", "scene.json"},
        {"f.bcf.tmp-1-a", "f.bcf"},
        {"write_test.tmp.tmp-77-ff", "write_test.tmp"},
        {"nimbrel.settings.4242.0.tmp", "nimbrel.settings"},
        {"x00nbx_sim_cache_0000000001.bcf.17.3.tmp", "x00nbx_sim_cache_0000000001.bcf"},
        {"scene.json.tmp-123", ""},
        {"scene.json.tmp-123-", ""},
        {"scene.json.tmp-123-xyz", ""},
        {"scene.json.tmp--3fa9", ""},
        {".tmp-1-a", ""},
        {"scene.json.1.tmp", ""},
        {"scene.json.a.1.tmp", ""},
        {"scene.json.1.2.tmpx", ""},
        {"scene.json", ""},
        {"write_test.tmp", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(nbx::files::target_of_temporary(c.name), c.target) << c.name;
}

// The next write removes the temporaries a killed writer left in either
// form, and answers their names; a live writer's stays, and so does one
// whose lock is held (a writer on another machine).
TEST(Replacement, TheNextWriteRemovesAKilledWritersTemporariesOfEitherForm) {
    const pid_t gone = ::fork();
    if (gone == 0) std::_Exit(0);
    ::waitpid(gone, nullptr, 0);
    const std::string dead = std::to_string(gone), live = std::to_string(::getppid());
    const std::string dir = nbx::test::make_temp_dir("stale");
    const std::vector<std::string> removed = {"state.bcf.tmp-" + dead + "-9c", "state.bcf." + dead + ".4.tmp"};
    const std::vector<std::string> kept = {"state.bcf.tmp-" + live + "-9c", "state.bcf.tmp-" + dead + "-77",
                                           "other.bcf.tmp-" + dead + "-9c"};
    for (const std::string& n : removed) std::ofstream(dir + "/" + n) << "half";
    for (const std::string& n : kept) std::ofstream(dir + "/" + n) << "half";
    const int lock = ::open((dir + "/" + kept[1]).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);

    const int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    nbx::files::Temporary temp;
    ASSERT_TRUE(nbx::files::open_temporary(folder, "state.bcf", {Whose::program}, 0, &temp));
    // Made and locked for its writer, beside the target.
    EXPECT_EQ(nbx::files::target_of_temporary(temp.name), "state.bcf");
    const int other = ::open((dir + "/" + temp.name).c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);
    ASSERT_NE(nbx::files::replace_and_close(folder, temp.fd, temp.name, "state.bcf"), nbx::files::Replaced::no);
    ::close(folder);
    ::close(lock);

    std::vector<std::string> got = temp.removed;
    std::sort(got.begin(), got.end());
    std::vector<std::string> want = removed;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    for (const std::string& n : removed) EXPECT_FALSE(fs::exists(dir + "/" + n)) << n;
    for (const std::string& n : kept) EXPECT_TRUE(fs::exists(dir + "/" + n)) << n;
    EXPECT_EQ(nbx::test::read_file(dir + "/state.bcf"), "");
}

}  // namespace
