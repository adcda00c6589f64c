// Files opened by path to be read: the descriptor reads and never writes,
// a link in the last name is followed or refused as asked, and a named
// pipe with no writer does not hold an open that says it will not wait.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "nbxfiles/read_only.h"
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

}  // namespace
