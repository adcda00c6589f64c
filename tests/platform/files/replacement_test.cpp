// The one rule of files replaced whole: whose the new file is (its owner and
// mode, from what was under the name and whose name it is), and which
// temporaries a later write takes for those of killed writers.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nbxfiles/replacement.h"
#include "tests/support/other_user.h"
#include "tests/support/test_env.h"
#include "tests/support/default_acl.h"
#include "tests/support/umask.h"

namespace {

using nbx::test::kOtherGroup;
using nbx::test::kOtherUser;
using nbx::test::Umask;

namespace fs = std::filesystem;
using nbx::files::NotKept;
using nbx::files::Whose;

// Replaces `name` in `dir` with "new" through the open folder; false with
// errno set, and what the temporary told in `temp`.
bool replace(const std::string& dir, const std::string& name, const nbx::files::Access& access,
             nbx::files::Temporary* temp) {
    const int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!nbx::files::open_temporary(folder, name, access, 0, temp)) {
        const int err = errno;
        ::close(folder);
        errno = err;
        return false;
    }
    bool ok = ::write(temp->fd, "new", 3) == 3 && ::fsync(temp->fd) == 0;
    if (!ok) {
        nbx::files::discard_temporary(folder, temp->fd, temp->name);
    } else if (nbx::files::replace_and_close(folder, temp->fd, temp->name, name) == nbx::files::Replaced::no) {
        ok = false;
        nbx::files::discard_temporary(folder, -1, temp->name);
    }
    const int err = errno;
    ::close(folder);
    errno = err;
    return ok;
}

bool replace(const std::string& dir, const std::string& name, const nbx::files::Access& access) {
    nbx::files::Temporary temp;
    return replace(dir, name, access, &temp);
}

// A file someone else left, or the running user's own, at `path`; the
// running user's own of the other user's group with `other_group`.
void leave(const std::string& path, mode_t mode, bool others, bool other_group = false) {
    std::ofstream(path) << "old";
    if (others || other_group) {
        ASSERT_EQ(::chown(path.c_str(), others ? kOtherUser : ::geteuid(), kOtherGroup), 0);
    }
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Who owns the new file and its mode: a name of the program's own gets the
// running user's new file, keeping the old mode only from the running
// user's own file (and its group's bits no further than others had them
// when the new file is of another group); a user's path keeps the old
// file's owner and mode. No set-ID or sticky bit survives either way. A
// copy held to another file's access (`at_most`) is no more open to the
// group and to others than that, and its group no more than others where
// its group is not that file's. In a folder with a default ACL a file of
// the program's is never more open than a file made there at once would
// be (the ACL's bits, whatever the umask), and a new file at a user's path
// gets just that; a user's own file there keeps its mode.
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
        bool other_group = false;  // the old file is the user's own, of another group
        // the old file is a hard link (as another user may make in a folder they may write) to a file
        // of the user's elsewhere, which keeps its bytes and mode
        bool hard_link = false;
        // The group the copy's `at_most` is for: the running user's own
        // (0), another (1), or any (-1).
        int copy_group = -1;
        // The folder's default ACL as the digits of a mode (-1: none), and
        // its mask, with a named user's rw entry, where >= 0.
        int acl = -1;
        int acl_mask = -1;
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
        {"the user's own file of another group", Whose::program, 022, 0664, false, 0777, 0644, false, true},
        {"the user's own private file of another group", Whose::program, 022, 0660, false, 0777, 0600, false, true},
        {"the user's own file of another group all may write", Whose::program, 000, 0666, false, 0777, 0666, false,
         true},
        {"the user's path, their own file of another group", Whose::user, 022, 0664, false, 0777, 0664, true, true},
        {"a hard link to the user's own file all may write", Whose::program, 022, 0666, false, 0777, 0644, false,
         false, true},
        {"a hard link to the user's own private file", Whose::program, 022, 0600, false, 0777, 0644, false, false,
         true},
        {"the user's path, a hard link to their file all may write", Whose::user, 022, 0666, false, 0777, 0644,
         false, false, true},
        {"the user's path, a hard link to their private file", Whose::user, 022, 0600, false, 0777, 0600, false,
         false, true},
        {"a copy of a file the group reads, of the copy's group", Whose::program, 002, 0, false, 0640, 0640, false,
         false, false, 0},
        {"a copy of a file another group reads", Whose::program, 002, 0, false, 0640, 0600, false, false, false, 1},
        {"a copy of a file another group and all read", Whose::program, 002, 0, false, 0644, 0644, false, false,
         false, 1},
        {"a new file, a default ACL giving others nothing", Whose::program, 022, 0, false, 0777, 0640, false, false,
         false, -1, 0750},
        {"a new file, a default ACL wider than the umask", Whose::program, 077, 0, false, 0777, 0664, false, false,
         false, -1, 0775},
        {"a new file, a default ACL's mask", Whose::program, 022, 0, false, 0777, 0624, false, false, false, -1, 0774,
         02},
        {"the user's own file all may read, a default ACL giving others nothing", Whose::program, 022, 0644, false,
         0777, 0640, false, false, false, -1, 0770},
        {"the user's own file, a default ACL without execute bits", Whose::program, 022, 0755, false, 0777, 0644,
         false, false, false, -1, 0666},
        {"a copy of a private file, a default ACL open to all", Whose::program, 022, 0, false, 0600, 0600, false,
         false, false, -1, 0666},
        // The group bits are the mask a named user reads through: a copy of
        // a file only its group reads gives them nothing.
        {"a copy of a file its group reads, a default ACL naming a user", Whose::program, 022, 0, false, 0640, 0600,
         false, false, false, 0, 0770, 07},
        {"the user's path, a new file, a default ACL giving others nothing", Whose::user, 022, 0, false, 0777, 0660,
         false, false, false, -1, 0660},
        {"the user's path, their file all may read, a default ACL giving others nothing", Whose::user, 022, 0644,
         false, 0777, 0644, false, false, false, -1, 0660},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Only root can leave another user's file here, or give a file a
        // group it is not in.
        if ((c.others || c.other_group) && !root) continue;
        const Umask umask(c.umask);
        const std::string dir = nbx::test::make_temp_dir("access");
        const std::string file = dir + "/LastSimState.bcf";
        const std::string linked = dir + "/elsewhere";
        if (c.before) {
            // Made before the folder's default ACL, as the user's own.
            ASSERT_NO_FATAL_FAILURE(leave(c.hard_link ? linked : file, c.before, c.others, c.other_group));
        }
        if (c.acl >= 0 && !nbx::test::set_default_acl(dir, unsigned(c.acl), c.acl_mask,
                                                      c.acl_mask >= 0 ? std::vector<nbx::test::NamedUser>{{65534, 6}}
                                                                      : std::vector<nbx::test::NamedUser>{})) {
            ASSERT_EQ(errno, ENOTSUP) << "the folder's default ACL could not be set";
            continue;  // a file system without ACLs
        }
        if (c.hard_link) {
            ASSERT_EQ(::link(linked.c_str(), file.c_str()), 0);
        }
        const long long group = c.copy_group < 0 ? -1 : static_cast<long long>(::getegid()) + c.copy_group;
        ASSERT_TRUE(replace(dir, "LastSimState.bcf", {c.whose, c.at_most, group}));
        if (c.hard_link) {
            EXPECT_EQ(nbx::test::read_file(linked), "old");
            struct stat left;
            ASSERT_EQ(::lstat(linked.c_str(), &left), 0);
            EXPECT_EQ(left.st_mode & 07777, c.before);
            EXPECT_EQ(left.st_nlink, 1u);
        }
        EXPECT_EQ(nbx::test::read_file(file), "new");
        struct stat st;
        ASSERT_EQ(::lstat(file.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, c.after);
        EXPECT_EQ(st.st_uid, c.kept_owner && c.others ? kOtherUser : ::geteuid());
        if (c.kept_owner) {
            EXPECT_EQ(st.st_gid, kOtherGroup);
        }
    }
}

// The widest permission bits any temporary of `name` in `dir` has had at
// any system call of a child process that runs `write`, and the number of
// calls at which one was there; the child stops at every call, entering it
// and leaving it (ptrace), while its folder is looked at. False where the
// system lets no process trace another, or the child failed.
bool temporaries_seen(const std::string& dir, const std::string& name, const std::function<bool()>& write,
                      mode_t* widest, int* seen, std::string* why) {
    *widest = 0;
    *seen = 0;
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) std::_Exit(3);
        ::raise(SIGSTOP);
        std::_Exit(write() ? 0 : 1);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) {
        *why = "the child could not be traced: the system lets no process trace another";
        return false;
    }
    ::ptrace(PTRACE_SETOPTIONS, child, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
    int deliver = 0;
    for (;;) {
        if (::ptrace(PTRACE_SYSCALL, child, nullptr, reinterpret_cast<void*>(long(deliver))) != 0) break;
        if (::waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) break;
        deliver = 0;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            deliver = WSTOPSIG(status);
            continue;
        }
        bool there = false;
        for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
            struct stat st;
            if (nbx::files::target_of_temporary(e.path().filename()) != name ||
                ::lstat(e.path().c_str(), &st) != 0)
                continue;
            *widest |= st.st_mode & 07777;
            there = true;
        }
        *seen += there ? 1 : 0;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *why = WIFEXITED(status) && WEXITSTATUS(status) == 3 ? "the system lets no process trace another"
                                                              : "the write failed";
        return false;
    }
    return true;
}

// A temporary is private from its making: at no moment of its writer's
// (each system call it makes) is a temporary of the file open to more
// than the file will be, so nobody who may not read the file opens its
// temporary, whatever they watch the folder with. A file of the running
// user's own or of the user's path, a copy of a private file, a new file
// under a private umask; a new file everyone may read gets no more than
// that either.
TEST(Replacement, ATemporaryIsNeverOpenToMoreThanItsFile) {
    struct Case {
        const char* what;
        Whose whose;
        mode_t umask;
        mode_t before;  // 0: no file there
        unsigned int at_most;
        mode_t after;
    };
    const Case cases[] = {
        {"over the user's own private file", Whose::program, 022, 0600, 0777, 0600},
        {"the user's path, a private file", Whose::user, 022, 0600, 0777, 0600},
        {"a copy of a private file", Whose::program, 022, 0, 0600, 0600},
        {"a new file, umask 077", Whose::program, 077, 0, 0777, 0600},
        {"a new file, umask 027", Whose::program, 027, 0, 0777, 0640},
        {"a new file", Whose::program, 022, 0, 0777, 0644},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Umask umask(c.umask);
        const std::string dir = nbx::test::make_temp_dir("born_private");
        const std::string file = dir + "/Autosave.c4d";
        if (c.before) {
            ASSERT_NO_FATAL_FAILURE(leave(file, c.before, false));
        }
        mode_t widest = 0;
        int seen = 0;
        std::string why;
        const bool traced = temporaries_seen(
            dir, "Autosave.c4d", [&] { return replace(dir, "Autosave.c4d", {c.whose, c.at_most}); }, &widest, &seen,
            &why);
        if (!traced && why != "the write failed") GTEST_SKIP() << why;
        ASSERT_TRUE(traced) << why;
        EXPECT_GT(seen, 0) << "no temporary was seen";
        EXPECT_EQ(widest & ~c.after, 0u) << "a temporary was " << std::oct << widest;
        struct stat st;
        ASSERT_EQ(::lstat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.after);
        fs::remove_all(dir);
    }
}

// A file the user named is replaced only as writing it in place would be,
// and only by a file that is the old one's in everything. As an
// unprivileged user, in a folder every user may write (sticky, as /tmp is,
// or not): a file the user may not write is refused with the system's
// reason; one they may write whose owner or group a new file of theirs
// could not have is refused too, saying which. A refused file keeps its
// bytes, owner, group and mode, and no temporary is left beside it; the
// user's own file is replaced keeping its mode.
TEST(Replacement, AnUnprivilegedUserReplacesAUsersFileOnlyAsItsOwnerAndGroup) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can act as another user and leave its files";
    constexpr uid_t kThird = 65534;  // neither the test's user nor the one acting
    struct Case {
        const char* what;
        uid_t uid;
        gid_t gid;
        mode_t mode;
        int refused;  // errno, 0 when replaced
        NotKept not_kept;
    };
    const Case cases[] = {
        {"another user's file it may read", kThird, kThird, 0644, EACCES, NotKept::nothing},
        {"another user's private file", kThird, kThird, 0600, EACCES, NotKept::nothing},
        {"another user's file all may write", kThird, kThird, 0666, EPERM, NotKept::owner},
        {"another user's file its group may write", kThird, kOtherGroup, 0664, EPERM, NotKept::owner},
        {"its own file of a group it is not in", kOtherUser, kThird, 0640, EPERM, NotKept::group},
        {"its own file it may not write", kOtherUser, kOtherGroup, 0444, EACCES, NotKept::nothing},
        {"its own file", kOtherUser, kOtherGroup, 0640, 0, NotKept::nothing},
    };
    for (const mode_t folder_mode : {mode_t(01777), mode_t(0777)}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (folder_mode == 01777 ? ", sticky folder" : ", plain folder"));
            const std::string dir = nbx::test::make_shared_dir("replace", folder_mode);
            ASSERT_FALSE(dir.empty());
            const std::string file = dir + "/alice.json";
            std::ofstream(file) << "old";
            ASSERT_EQ(::chown(file.c_str(), c.uid, c.gid), 0);
            ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);

            const int answer = nbx::test::run_as_other_user([&] {
                nbx::files::Temporary temp;
                if (!replace(dir, "alice.json", {Whose::user}, &temp)) return errno + 100 * int(temp.not_kept);
                return 0;
            });
            EXPECT_EQ(answer, c.refused + 100 * int(c.not_kept));
            struct stat st;
            ASSERT_EQ(::lstat(file.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(nbx::test::read_file(file), c.refused ? "old" : "new");
            EXPECT_EQ(st.st_uid, c.uid);
            EXPECT_EQ(st.st_gid, c.gid);
            EXPECT_EQ(st.st_mode & 07777, c.mode);
            std::vector<std::string> names;
            for (const fs::directory_entry& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
            EXPECT_EQ(names, std::vector<std::string>{"alice.json"});
            fs::remove_all(dir);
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

// A name as long as the folder takes, or near it, is written: its
// temporary is named after a fixed-length stand-in where the name and the
// temporary's ending would not fit, and nothing is left beside the file.
TEST(Replacement, ANameNearTheLongestAFolderTakesIsWrittenWithATemporaryThatFits) {
    const std::string dir = nbx::test::make_temp_dir("long");
    for (const size_t length : {size_t(200), size_t(223), size_t(224), size_t(245), size_t(255)}) {
        SCOPED_TRACE(length);
        const std::string name(length, 'n');
        nbx::files::Temporary temp;
        const int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(folder, 0);
        ASSERT_TRUE(nbx::files::open_temporary(folder, name, {}, 0, &temp)) << std::strerror(errno);
        EXPECT_LE(temp.name.size(), size_t(255));
        EXPECT_EQ(temp.name.compare(0, name.size(), name) == 0, length + 32 <= 255) << temp.name;
        ASSERT_EQ(::write(temp.fd, "new", 3), 3);
        EXPECT_NE(nbx::files::replace_and_close(folder, temp.fd, temp.name, name), nbx::files::Replaced::no);
        ::close(folder);
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{name});
        std::filesystem::remove(dir + "/" + name);
    }
}

// The next write removes the temporaries a killed writer left in either
// form, and answers their names: a temporary whose lock nobody holds, what
// ever its pid names now (no process, this one, its parent, a zombie that
// has not been waited for). One whose lock is held stays (a live writer,
// here or on another machine), and so do a link and a named pipe under a
// temporary's name, a hard link to a file of the user's, another user's
// file, and another target's temporaries. The holder of a folder's lock
// removes, of the same, every temporary of this version's form whatever
// its target (the stand-in of a long name's too), and nothing else.
TEST(Replacement, TheNextWriteRemovesAKilledWritersTemporariesOfEitherForm) {
    const pid_t gone = ::fork();
    if (gone == 0) std::_Exit(0);
    ::waitpid(gone, nullptr, 0);
    const pid_t zombie = ::fork();
    if (zombie == 0) std::_Exit(0);
    const std::string dead = std::to_string(gone), parent = std::to_string(::getppid()),
                      self = std::to_string(::getpid()), undead = std::to_string(zombie);
    const std::string outside = nbx::test::make_temp_dir("stale-outside") + "/precious";
    std::ofstream(outside) << "precious";
    enum Kind { file, held, link, pipe, hard_link, others };
    struct Case {
        std::string name;
        Kind kind;
        bool removed;  // by the next write of state.bcf
        bool swept;    // by the holder of the folder's lock
    };
    const Case cases[] = {
        {"state.bcf.tmp-" + dead + "-9c", file, true, true},
        {"state.bcf." + dead + ".4.tmp", file, true, false},
        {"state.bcf.tmp-" + parent + "-9c", file, true, true},
        {"state.bcf.tmp-" + self + "-9c", file, true, true},
        {"state.bcf.tmp-" + undead + "-9c", file, true, true},
        {"state.bcf." + undead + ".2.tmp", file, true, false},
        {"state.bcf.tmp-" + dead + "-77", held, false, false},
        {"state.bcf.tmp-" + parent + "-78", held, false, false},
        {"state.bcf." + dead + ".5.tmp", held, false, false},
        {"state.bcf.tmp-" + dead + "-79", link, false, false},
        {"state.bcf.tmp-" + dead + "-7a", pipe, false, false},
        {"state.bcf.tmp-" + dead + "-7b", hard_link, false, false},
        {"state.bcf.tmp-" + dead + "-7c", others, false, false},
        {"other.bcf.tmp-" + dead + "-9c", file, false, true},
        {"." + std::string(32, 'a') + ".tmp-" + dead + "-9c", file, false, true},
        {"other.bcf.tmp-" + dead + "-7d", others, false, false},
        {"notes.tmp", file, false, false},
    };
    // Another user's file needs root to be made.
    const auto made = [](const Case& c) { return c.kind != others || nbx::test::can_act_as_other_user(); };
    // Each case's file made afresh in a folder of its own; the locks the
    // held ones keep.
    std::vector<int> locks;
    const auto make_cases = [&](const std::string& dir) {
        for (const Case& c : cases) {
            if (!made(c)) continue;
            const std::string path = dir + "/" + c.name;
            if (c.kind == link) fs::create_symlink(outside, path);
            if (c.kind == pipe) {
                ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
            }
            if (c.kind == hard_link) fs::create_hard_link(outside, path);
            if (c.kind == file || c.kind == held || c.kind == others) std::ofstream(path) << "half";
            if (c.kind == others) {
                ASSERT_EQ(::chown(path.c_str(), kOtherUser, kOtherGroup), 0);
            }
            if (c.kind != held) continue;
            locks.push_back(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_EQ(::flock(locks.back(), LOCK_EX | LOCK_NB), 0);
        }
    };
    const auto left_as = [&](const std::string& dir, bool Case::*gone_by) {
        for (const Case& c : cases) {
            std::error_code ec;
            if (!made(c)) continue;
            EXPECT_EQ(fs::exists(fs::symlink_status(dir + "/" + c.name, ec)), !(c.*gone_by)) << c.name;
        }
    };
    const auto names_of = [&](bool Case::*gone_by) {
        std::vector<std::string> want;
        for (const Case& c : cases)
            if (c.*gone_by) want.push_back(c.name);
        std::sort(want.begin(), want.end());
        return want;
    };

    const std::string dir = nbx::test::make_temp_dir("stale");
    make_cases(dir);
    const int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    nbx::files::Temporary temp;
    ASSERT_TRUE(nbx::files::open_temporary(folder, "state.bcf", {Whose::program}, 0, &temp));
    // Made and locked for its writer, beside the target.
    EXPECT_EQ(nbx::files::target_of_temporary(temp.name), "state.bcf");
    const int other = ::open((dir + "/" + temp.name).c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);
    // A second write meanwhile leaves the first writer's temporary alone.
    EXPECT_TRUE(nbx::files::remove_stale_temporaries(folder, "state.bcf").empty());
    EXPECT_TRUE(fs::exists(dir + "/" + temp.name));
    ASSERT_NE(nbx::files::replace_and_close(folder, temp.fd, temp.name, "state.bcf"), nbx::files::Replaced::no);
    ::close(folder);
    std::vector<std::string> got = temp.removed;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, names_of(&Case::removed));
    left_as(dir, &Case::removed);

    const std::string swept = nbx::test::make_temp_dir("swept");
    make_cases(swept);
    const int held_folder = ::open(swept.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A live writer's temporary, of a name of the form, stays too.
    nbx::files::Temporary live;
    ASSERT_TRUE(nbx::files::open_temporary(held_folder, "live.bcf", {Whose::program}, 0, &live));
    got = nbx::files::remove_killed_writers_temporaries(held_folder);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, names_of(&Case::swept));
    left_as(swept, &Case::swept);
    EXPECT_TRUE(fs::exists(swept + "/" + live.name));
    nbx::files::discard_temporary(held_folder, live.fd, live.name);
    ::close(held_folder);

    for (const int lock : locks) ::close(lock);
    ::waitpid(zombie, nullptr, 0);
    EXPECT_EQ(nbx::test::read_file(outside), "precious");
    EXPECT_EQ(nbx::test::read_file(dir + "/state.bcf"), "");
}

}  // namespace
