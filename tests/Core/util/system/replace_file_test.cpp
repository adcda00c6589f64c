// Files the plug-in replaces whole are the running user's: they keep the
// mode of the file they replace only when it was the running user's own,
// and a link under the name is replaced, never followed.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "Core/util/system/replace_file.h"
#include "tests/support/test_env.h"
#include "tests/support/umask.h"

namespace {

using nbx::test::Umask;

namespace fs = boost::filesystem;

void write_text(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

mode_t mode_of(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Replaces `name` in `dir` with "new" through the path's form (walked to
// the folder) or the folder's (`at`, step by step); false when any step
// fails.
bool replace(const std::string& dir, const std::string& name, bool at) {
    if (!at) return nbx::write_replacement(fs::path(dir) / name, "new");
    fs::path temp;
    const int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int fd = nbx::open_replacement_at(folder, name, 0, temp);
    bool ok = fd >= 0 && ::write(fd, "new", 3) == 3;
    if (fd >= 0) ok = ok && nbx::replace_with_at(folder, fd, temp, name);
    ::close(folder);
    return ok;
}

TEST(ReplaceFile, TheNewFileTakesTheModeOfTheOneItReplaces) {
    struct Case {
        mode_t umask;
        mode_t before;   // 0: no file there
        mode_t after;
    };
    const Case cases[] = {
        {022, 0600, 0600}, {022, 0640, 0640}, {022, 0664, 0664},   // private, group read, group write
        {077, 0644, 0644}, {022, 0400, 0400}, {022, 0, 0644},      {027, 0, 0640},
    };
    for (bool at : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(at ? "in a folder" : "by name") + ", umask " + std::to_string(c.umask) +
                         ", mode " + std::to_string(c.before));
            const Umask umask(c.umask);
            const std::string dir = nbx::test::make_temp_dir("mode");
            const std::string file = dir + "/nimbrel.settings";
            if (c.before) {
                write_text(file, "old");
                ASSERT_EQ(::chmod(file.c_str(), c.before), 0);
            }
            ASSERT_TRUE(replace(dir, "nimbrel.settings", at));
            EXPECT_EQ(nbx::test::read_file(file), "new");
            EXPECT_EQ(mode_of(file), c.after);
        }
    }
}

// The names are the plug-in's own, in folders others may write: a file
// another user left under one (root runs here, so one is made) lends the
// new file neither its owner nor its mode; the new file is the running
// user's, of the mode a new file gets.
TEST(ReplaceFile, AFileAnotherUserLeftLendsTheNewFileNeitherOwnerNorMode) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can leave another user's file here";
    const Umask umask(022);
    const std::string dir = nbx::test::make_temp_dir("owner");
    const std::string file = dir + "/LastSimState.bcf";
    write_text(file, "old");
    ASSERT_EQ(::chown(file.c_str(), 65533, 65533), 0);
    ASSERT_EQ(::chmod(file.c_str(), 04666), 0);
    ASSERT_TRUE(replace(dir, "LastSimState.bcf", true));
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// The names are the plug-in's own, in folders others may write: a link
// under one is replaced by a file of the new mode, and neither the file it
// names nor that file's mode is taken.
TEST(ReplaceFile, ALinkUnderTheNameIsReplacedAndWhatItNamesKeptAsItWas) {
    const Umask umask(022);
    const std::string dir = nbx::test::make_temp_dir("linked");
    const std::string outside = nbx::test::make_temp_dir("outside") + "/theirs";
    write_text(outside, "someone's bytes");
    ASSERT_EQ(::chmod(outside.c_str(), 0600), 0);
    fs::create_symlink(outside, dir + "/LastSimState.bcf");
    ASSERT_TRUE(replace(dir, "LastSimState.bcf", true));
    EXPECT_FALSE(fs::is_symlink(dir + "/LastSimState.bcf"));
    EXPECT_EQ(mode_of(dir + "/LastSimState.bcf"), 0644u);
    EXPECT_EQ(nbx::test::read_file(outside), "someone's bytes");
    EXPECT_EQ(mode_of(outside), 0600u);
}

}  // namespace
