// Files opened by path to be read: the descriptor reads and never writes,
// a link in the last name is followed or refused as asked, and a named
// pipe with no writer does not hold an open that says it will not wait.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "nbxfiles/folder_tree.h"
#include "nbxfiles/frame_file_name.h"
#include "nbxfiles/lock_file.h"
#include "nbxfiles/read_only.h"
#include "nbxfiles/replacement.h"
#include "tests/support/test_env.h"

namespace {

using nbx::files::LastName;
using nbx::files::Wait;

TEST(ReadOnly, OpensToReadOnlyAndFollowsTheLastLinkOnlyWhereAsked) {
    const std::string dir = nbx::test::make_temp_dir("read");
    const std::string file = dir + "/file", link = dir + "/link", pipe = dir + "/pipe";
    {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "bytes", 5), 5);
        ::close(fd);
    }
    ASSERT_EQ(::symlink("file", link.c_str()), 0);
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);

    struct Case {
        std::string path;
        LastName last;
        Wait wait;
        int error;  // 0: opened
        std::string bytes;
    };
    const Case cases[] = {
        {file, LastName::follow, Wait::may, 0, "bytes"},
        {file, LastName::keep, Wait::may, 0, "bytes"},
        {link, LastName::follow, Wait::may, 0, "bytes"},
        {link, LastName::keep, Wait::may, ELOOP, ""},
        {dir + "/missing", LastName::follow, Wait::may, ENOENT, ""},
        // No writer: an open that waited would never come back.
        {pipe, LastName::keep, Wait::never, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + (c.last == LastName::keep ? " (last name kept)" : ""));
        errno = 0;
        const int fd = nbx::files::open_to_read(c.path, c.last, c.wait);
        if (c.error) {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(errno, c.error);
            continue;
        }
        ASSERT_GE(fd, 0) << std::strerror(errno);
        EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        EXPECT_EQ(::write(fd, "x", 1), -1);
        std::string bytes;
        EXPECT_TRUE(nbx::files::read_rest(fd, &bytes) || errno == EAGAIN);
        EXPECT_EQ(bytes, c.bytes);
        ::close(fd);
    }

    // Only a regular file under the name itself is opened as one, and its
    // reads wait: a link, a folder, a pipe or nothing there is ENOENT.
    for (const auto& [path, regular] : std::vector<std::pair<std::string, bool>>{
             {file, true}, {link, false}, {dir, false}, {pipe, false}, {dir + "/missing", false}}) {
        SCOPED_TRACE(path + " as a regular file");
        struct stat st;
        errno = 0;
        const int fd = nbx::files::open_regular_to_read(path, &st);
        if (!regular) {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(errno, ENOENT);
            continue;
        }
        ASSERT_GE(fd, 0) << std::strerror(errno);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(::fcntl(fd, F_GETFL) & (O_ACCMODE | O_NONBLOCK), O_RDONLY);
        ::close(fd);
    }

    std::string bytes = "old";
    EXPECT_TRUE(nbx::files::read_whole(link, &bytes));
    EXPECT_EQ(bytes, "bytes");
    EXPECT_FALSE(nbx::files::read_whole(dir, &bytes));
    EXPECT_EQ(errno, EISDIR);

    std::vector<std::string> names;
    ASSERT_TRUE(nbx::files::list_names(dir, &names));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"file", "link", "pipe"}));
    names.clear();
    EXPECT_FALSE(nbx::files::list_names(file, &names));
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_TRUE(names.empty());
}

// Every entry point of the files library that takes a folder takes one
// held open: given AT_FDCWD (the working folder, reached by its path
// through whatever links lie on the way, by no walk) it refuses with
// EBADF and neither makes, opens nor removes anything there.
TEST(FilesLibrary, AnEntryPointThatTakesAFolderRefusesTheWorkingFolderByPath) {
    const std::string dir = nbx::test::make_temp_dir("fdcwd");
    const std::string before = std::filesystem::current_path().string();
    ASSERT_EQ(::chdir(dir.c_str()), 0);
    for (const char* name : {"kept", "kept.tmp-1-a"}) {
        const int fd = ::open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    const struct {
        const char* what;
        std::function<bool()> call;  // true where the call was refused with EBADF
    } cases[] = {
        {"open_to_read_at",
         [] { return nbx::files::open_to_read_at(AT_FDCWD, "kept", LastName::keep) < 0 && errno == EBADF; }},
        {"open_temporary",
         [] {
             nbx::files::Temporary temp;
             return !nbx::files::open_temporary(AT_FDCWD, "made", {}, 0, &temp) && errno == EBADF;
         }},
        {"remove_stale_temporaries", [] { return nbx::files::remove_stale_temporaries(AT_FDCWD, "kept").empty(); }},
        {"replace_and_close",
         [] {
             return nbx::files::replace_and_close(AT_FDCWD, -1, "kept", "made") == nbx::files::Replaced::no &&
                    errno == EBADF;
         }},
        {"discard_temporary",
         [] {
             nbx::files::discard_temporary(AT_FDCWD, -1, "kept");
             return true;
         }},
        {"take_lock_file",
         [] {
             int fd = -1;
             return nbx::files::take_lock_file(AT_FDCWD, "made", &fd, nullptr) ==
                        nbx::files::LockTaken::unavailable &&
                    errno == EBADF;
         }},
        {"names_in",
         [] {
             std::vector<std::string> names;
             return !nbx::files::names_in(AT_FDCWD, names) && errno == EBADF;
         }},
        {"empty_folder_at", [] { return !nbx::files::empty_folder_at(AT_FDCWD) && errno == EBADF; }},
        {"regular_file_names",
         [] {
             std::vector<std::string> names;
             return !nbx::files::regular_file_names(AT_FDCWD, names) && errno == EBADF;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        errno = 0;
        EXPECT_TRUE(c.call());
        std::vector<std::string> left;
        for (const auto& e : std::filesystem::directory_iterator(dir)) left.push_back(e.path().filename());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"kept", "kept.tmp-1-a"}));
    }
    ASSERT_EQ(::chdir(before.c_str()), 0);
}

}  // namespace
