// The host layer's whole-file write: at a user's path what the file
// replaced had (its mode, owner and group, the user's link at the path) is
// kept, a name of the host's own is the running user's new file and never
// goes through a link, no set-ID bit survives, and the temporaries of
// writers that were killed go with the next write.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nbxfiles/whole_file.h"
#include "nbxsdk/host.h"
#include "tests/support/other_user.h"
#include "tests/support/test_env.h"
#include "tests/support/umask.h"

namespace {

using nbx::test::Umask;

using nbx::host::WriteTarget;
namespace fs = std::filesystem;

std::string read_text(const std::string& path) { return nbx::test::read_file(path); }

void write_text(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

mode_t mode_of(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::vector<std::string> folder_names(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The pid of a process that has ended.
pid_t gone_pid() {
    const pid_t pid = ::fork();
    if (pid == 0) std::_Exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

const char* kind_name(WriteTarget kind) { return kind == WriteTarget::user_path ? "user's path" : "own name"; }

constexpr WriteTarget kKinds[] = {WriteTarget::own_name, WriteTarget::user_path};

// A file replaced whole keeps its mode whoever names it; a new one gets the
// usual 0666 less the umask.
TEST(WholeFile, TheNewFileTakesTheModeOfTheOneItReplaces) {
    struct Case {
        mode_t umask;
        mode_t before;   // 0: no file there
        mode_t after;
    };
    const Case cases[] = {
        {022, 0600, 0600}, {022, 0640, 0640}, {022, 0664, 0664},   // private, group read, group write
        {077, 0644, 0644}, {022, 0400, 0400}, {022, 0, 0644},      {027, 0, 0640},
    };
    for (WriteTarget kind : kKinds) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(kind_name(kind)) + ", umask " + std::to_string(c.umask) + ", mode " +
                         std::to_string(c.before));
            const Umask umask(c.umask);
            const std::string file = nbx::test::make_temp_dir("mode") + "/scene.json";
            if (c.before) {
                write_text(file, "old");
                ASSERT_EQ(::chmod(file.c_str(), c.before), 0);
            }
            std::string why;
            ASSERT_TRUE(nbx::host::write_file_whole(file, kind, "new", &why)) << why;
            EXPECT_EQ(read_text(file), "new");
            EXPECT_EQ(mode_of(file), c.after);
        }
    }
}

// At a user's path the owner and group stay where the process may set them
// (root may set any; others keep a group they are in, tried here with their
// own). A name of the host's own gets the running user's new file: a file
// another user left there lends it neither owner nor mode (root leaves one
// here; others can only try it with their own).
TEST(WholeFile, TheUsersPathKeepsTheOwnerAndGroupAndTheHostsOwnNameIsTheRunningUsers) {
    const uid_t uid = ::geteuid() == 0 ? 4321 : ::geteuid();
    const gid_t gid = ::geteuid() == 0 ? 4322 : ::getegid();
    const Umask umask(022);
    for (WriteTarget kind : kKinds) {
        SCOPED_TRACE(kind_name(kind));
        const std::string file = nbx::test::make_temp_dir("owner") + "/prefs.json";
        write_text(file, "old");
        ASSERT_EQ(::chown(file.c_str(), uid, gid), 0);
        ASSERT_EQ(::chmod(file.c_str(), 0660), 0);
        std::string why;
        ASSERT_TRUE(nbx::host::write_file_whole(file, kind, "new", &why)) << why;
        struct stat st;
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        const bool kept = kind == WriteTarget::user_path || uid == ::geteuid();
        EXPECT_EQ(st.st_uid, kept ? uid : ::geteuid());
        if (kind == WriteTarget::user_path) {
            EXPECT_EQ(st.st_gid, gid);
        }
        EXPECT_EQ(st.st_mode & 07777, kept ? 0660u : 0644u);
    }
}

// No write keeps a set-user-ID, set-group-ID or sticky bit, at a user's
// path either.
TEST(WholeFile, NoSetIdOrStickyBitIsKept) {
    const Umask umask(022);
    for (WriteTarget kind : kKinds) {
        for (const mode_t before : {mode_t(04755), mode_t(02775), mode_t(01644), mode_t(06711)}) {
            SCOPED_TRACE(std::string(kind_name(kind)) + ", mode " + std::to_string(before));
            const std::string file = nbx::test::make_temp_dir("setid") + "/scene.json";
            write_text(file, "old");
            ASSERT_EQ(::chmod(file.c_str(), before), 0);
            std::string why;
            ASSERT_TRUE(nbx::host::write_file_whole(file, kind, "new", &why)) << why;
            EXPECT_EQ(mode_of(file), before & 0777);
        }
    }
}

// A link at a user's path is the user's: it stays, and the file it names
// (at the end of a chain, made when missing) is written whole, keeping its
// mode. Under a name of the host's own the link is someone else's: the name
// is replaced and what the link names keeps its bytes.
TEST(WholeFile, ALinkAtAUsersPathStaysAndTheFileItNamesIsWritten) {
    struct Case {
        const char* what;
        // Makes the links at `at` in `dir`; answers the file they end at.
        std::string (*make)(const std::string& dir, const std::string& at);
        bool exists;   // whether the file at the end is there before
    };
    const Case cases[] = {
        {"a link to a file elsewhere",
         [](const std::string& dir, const std::string& at) {
             const std::string to = dir + "/elsewhere/scene.json";
             fs::create_directories(dir + "/elsewhere");
             fs::create_symlink(to, at);
             return to;
         },
         true},
        {"relative links in a chain",
         [](const std::string& dir, const std::string& at) {
             fs::create_directories(dir + "/a");
             fs::create_directories(dir + "/b");
             fs::create_symlink("a/middle.json", at);
             fs::create_symlink("../b/end.json", dir + "/a/middle.json");
             return dir + "/b/end.json";
         },
         true},
        {"a link to a file not made yet",
         [](const std::string& dir, const std::string& at) {
             fs::create_symlink("later.json", at);
             return dir + "/later.json";
         },
         false},
    };
    for (WriteTarget kind : kKinds) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(kind_name(kind)) + ": " + c.what);
            const Umask umask(022);
            const std::string dir = nbx::test::make_temp_dir("links");
            const std::string at = dir + "/scene.json";
            const std::string end = c.make(dir, at);
            const std::string link_text = fs::read_symlink(at).string();
            if (c.exists) {
                write_text(end, "the user's own bytes");
                ASSERT_EQ(::chmod(end.c_str(), 0600), 0);
            }
            std::string why;
            ASSERT_TRUE(nbx::host::write_file_whole(at, kind, "new", &why)) << why;
            if (kind == WriteTarget::user_path) {
                ASSERT_TRUE(fs::is_symlink(at));
                EXPECT_EQ(fs::read_symlink(at).string(), link_text);
                EXPECT_EQ(read_text(end), "new");
                EXPECT_EQ(mode_of(end), c.exists ? 0600u : 0644u);
                // Nothing is left beside the file written.
                for (const std::string& name : folder_names(fs::path(end).parent_path().string()))
                    EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
            } else {
                EXPECT_FALSE(fs::is_symlink(at));
                EXPECT_EQ(read_text(at), "new");
                EXPECT_EQ(mode_of(at), 0644u);
                if (c.exists) {
                    EXPECT_EQ(read_text(end), "the user's own bytes");
                } else {
                    EXPECT_FALSE(fs::exists(end));
                }
            }
        }
    }
    // A loop of links at a user's path names no file: nothing is written.
    const std::string dir = nbx::test::make_temp_dir("loop");
    fs::create_symlink("b.json", dir + "/a.json");
    fs::create_symlink("a.json", dir + "/b.json");
    std::string why;
    EXPECT_FALSE(nbx::host::write_file_whole(dir + "/a.json", WriteTarget::user_path, "new", &why));
    EXPECT_NE(why.find(dir + "/a.json: cannot be written"), std::string::npos) << why;
    EXPECT_EQ(folder_names(dir), (std::vector<std::string>{"a.json", "b.json"}));
}

// In a folder other users may write, a link another user planted is not
// written through, at a user's path nor on the way to any name: the
// refusal names the link and its owner, and the file it names keeps its
// bytes. Under a name of the host's own a link is replaced, as ever.
TEST(WholeFile, ALinkAnotherUserPlantedInASharedFolderIsNotWrittenThrough) {
    if (!nbx::test::can_act_as_other_user()) GTEST_SKIP() << "only root can make another user's link";
    struct Case {
        const char* what;
        const char* link;    // in the shared folder, to the user's folder or (at the name) file
        const char* named;   // the path written, in the shared folder
        bool at_name;
    };
    const Case cases[] = {
        {"at the name", "scene.json", "scene.json", true},
        {"a folder on the way", "out", "out/scene.json", false},
    };
    for (WriteTarget kind : kKinds) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(kind_name(kind)) + ", " + c.what);
            const std::string shared = nbx::test::make_temp_dir("shared");
            ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
            const std::string mine = nbx::test::make_temp_dir("mine");
            write_text(mine + "/scene.json", "the user's own bytes");
            const std::string link = shared + "/" + c.link;
            fs::create_symlink(c.at_name ? mine + "/scene.json" : mine, link);
            ASSERT_EQ(::lchown(link.c_str(), nbx::test::kOtherUser, nbx::test::kOtherGroup), 0);
            std::string why;
            const bool written = nbx::host::write_file_whole(shared + "/" + c.named, kind, "new", &why);
            EXPECT_EQ(read_text(mine + "/scene.json"), "the user's own bytes");
            EXPECT_EQ(folder_names(mine), std::vector<std::string>{"scene.json"});
            if (kind == WriteTarget::own_name && c.at_name) {
                ASSERT_TRUE(written) << why;
                EXPECT_FALSE(fs::is_symlink(link));
                continue;
            }
            EXPECT_FALSE(written);
            EXPECT_EQ(why, shared + "/" + c.named + ": cannot be written (Permission denied): \"" + link +
                               "\" is a link of user " + std::to_string(nbx::test::kOtherUser) +
                               " past /tmp, which other users may write: past it only this user's links, root's "
                               "and that folder owner's (user root (0)) are followed, so this one is not");
            EXPECT_TRUE(fs::is_symlink(link));
        }
    }
}

// A user's path that names a folder, a named pipe or a device (through a
// link too) is not written: a rename would put a plain file in its place,
// /dev/null's for one. Nothing is left beside it. The device is one of the
// test's own (a copy of the null device, where the process may make one),
// so a fault here never touches the system's.
TEST(WholeFile, AUsersPathThatIsNoRegularFileIsRefusedAndStays) {
    struct Case {
        const char* what;
        const char* kind;      // in the refusal
        // Makes what is at `at` in `dir`; false when this process may not.
        bool (*make)(const std::string& dir, const std::string& at);
    };
    const Case cases[] = {
        {"a named pipe", "a named pipe",
         [](const std::string&, const std::string& at) { return ::mkfifo(at.c_str(), 0600) == 0; }},
        {"a folder", "a folder",
         [](const std::string&, const std::string& at) { return fs::create_directories(at); }},
        {"a link to a named pipe", "a named pipe",
         [](const std::string& dir, const std::string& at) {
             fs::create_symlink("pipe", at);
             return ::mkfifo((dir + "/pipe").c_str(), 0600) == 0;
         }},
        {"a device", "a device",
         [](const std::string&, const std::string& at) {
             return ::mknod(at.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = nbx::test::make_temp_dir("special");
        const std::string at = dir + "/scene.json";
        if (!c.make(dir, at)) {
            ASSERT_EQ(errno, EPERM) << std::strerror(errno);
            continue;   // no devices of our own without the right to make them
        }
        const std::vector<std::string> names = folder_names(dir);
        struct stat before;
        ASSERT_EQ(::stat(at.c_str(), &before), 0);
        std::string why;
        EXPECT_FALSE(nbx::host::write_file_whole(at, WriteTarget::user_path, "new", &why));
        EXPECT_EQ(why, "\"" + at + "\" is " + c.kind + ", not a file: it is not written");
        struct stat after;
        ASSERT_EQ(::stat(at.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(folder_names(dir), names);
    }
}

// A link that takes the user's name after the walk has followed its links
// there (the name is swapped between a file and a link all the while) is
// refused as the link it is.
TEST(WholeFile, ALinkSwappedInAfterTheWalkIsRefusedAsALink) {
    const std::string dir = nbx::test::make_temp_dir("swapped");
    const std::string at = dir + "/scene.json";
    write_text(dir + "/real.json", "the user's own bytes");
    write_text(at, "old");
    std::atomic<bool> done{false};
    std::thread swapper([&] {
        for (int i = 0; !done; ++i) {
            const std::string next = dir + "/next";
            if (i % 2 == 0)
                ::symlink("real.json", next.c_str());
            else
                write_text(next, "a file");
            ::rename(next.c_str(), at.c_str());
        }
    });
    std::string refusal;
    for (int i = 0; i < 5000 && refusal.empty(); ++i) {
        std::string why;
        if (!nbx::host::write_file_whole(at, WriteTarget::user_path, "new", &why)) refusal = why;
    }
    done = true;
    swapper.join();
    if (refusal.empty()) GTEST_SKIP() << "the name was never swapped between the walk and the write";
    EXPECT_EQ(refusal, "\"" + at + "\" is a link, not a file: it is not written");
}

// A writer killed before its rename leaves "<name>.tmp-<pid>-<hex>"; the
// next write of the name removes it once nobody holds its lock, whatever
// process its pid names now (the system gives pids again). Anything else is
// left alone: a live writer's temporary, whose lock it holds (here or on
// another machine sharing the folder), a link of that form, other names.
TEST(WholeFile, TheNextWriteRemovesTheTemporaryOfAKilledWriter) {
    const pid_t gone = gone_pid();
    const pid_t live = ::fork();
    ASSERT_GE(live, 0);
    if (live == 0) {
        ::pause();
        std::_Exit(0);
    }
    struct Case {
        const char* what;
        std::string name;   // beside "scene.json"
        bool link;
        bool locked;
        bool removed;
    };
    const std::string dead = std::to_string(gone);
    const Case cases[] = {
        {"a killed writer's", "scene.json.tmp-" + dead + "-3fa9c0d2e1", false, false, true},
        {"a live writer's", "scene.json.tmp-" + std::to_string(live) + "-3fa9c0d2e1", false, true, false},
        {"a live process's pid, its lock free", "scene.json.tmp-" + std::to_string(live) + "-3fa9c0d2e2", false,
         false, true},
        {"held by a writer elsewhere", "scene.json.tmp-" + dead + "-77", false, true, false},
        {"a link of that form", "scene.json.tmp-" + dead + "-3fa9", true, false, false},
        {"without the hex part", "scene.json.tmp-" + dead, false, false, false},
        {"not hex", "scene.json.tmp-" + dead + "-xyz", false, false, false},
        {"another name's", "other.json.tmp-" + dead + "-3fa9", false, false, false},
    };
    for (WriteTarget kind : kKinds) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(kind_name(kind)) + ": " + c.what);
            const std::string dir = nbx::test::make_temp_dir("stale");
            const std::string outside = nbx::test::make_temp_dir("outside") + "/kept.json";
            write_text(outside, "someone's bytes");
            const std::string stale = dir + "/" + c.name;
            if (c.link) fs::create_symlink(outside, stale);
            else write_text(stale, "{\"half\":");
            int lock = -1;
            if (c.locked) {
                lock = ::open(stale.c_str(), O_RDONLY | O_CLOEXEC);
                ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
            }
            std::string why;
            ASSERT_TRUE(nbx::host::write_file_whole(dir + "/scene.json", kind, "new", &why)) << why;
            if (lock >= 0) ::close(lock);
            EXPECT_EQ(fs::exists(fs::symlink_status(stale)), !c.removed);
            EXPECT_EQ(read_text(outside), "someone's bytes");
            EXPECT_EQ(read_text(dir + "/scene.json"), "new");
        }
    }
    // At a user's link the temporaries beside the file it names go.
    const std::string dir = nbx::test::make_temp_dir("stale-linked"), there = nbx::test::make_temp_dir("there");
    fs::create_symlink(there + "/scene.json", dir + "/scene.json");
    write_text(there + "/scene.json.tmp-" + dead + "-abc", "{");
    std::string why;
    ASSERT_TRUE(nbx::host::write_file_whole(dir + "/scene.json", WriteTarget::user_path, "new", &why)) << why;
    EXPECT_EQ(folder_names(there), std::vector<std::string>{"scene.json"});
    ::kill(live, SIGKILL);
    ::waitpid(live, nullptr, 0);
}

// A process that ends at once (a second stop request in a render) leaves
// no temporary of the file it was writing: the folder holds the old file,
// whole, and no write starts after the exit began.
TEST(WholeFile, AWriteAbandonedForAnExitLeavesNoTemporary) {
    for (const WriteTarget kind : kKinds) {
        SCOPED_TRACE(kind_name(kind));
        const std::string dir = nbx::test::make_temp_dir("abandoned");
        write_text(dir + "/picture.png", "the old picture");
        EXPECT_EXIT(
            {
                std::atomic<bool> filling{false};
                std::thread writer([&] {
                    nbx::host::write_file_whole(dir + "/picture.png", kind, [&](int fd) {
                        const bool wrote = ::write(fd, "half", 4) == 4;
                        filling = true;
                        std::this_thread::sleep_for(std::chrono::seconds(30));
                        return wrote;
                    }, nullptr);
                });
                writer.detach();
                while (!filling) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                nbx::files::abandon_writes_for_exit();
                const bool kept = folder_names(dir) == std::vector<std::string>{"picture.png"} &&
                                  read_text(dir + "/picture.png") == "the old picture";
                std::_Exit(kept ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
        EXPECT_EQ(folder_names(dir), std::vector<std::string>{"picture.png"});
    }
}

}  // namespace
