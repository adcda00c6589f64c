// A lock file's holders within one process: whatever the file system does
// with a second flock of the process (over NFS it is a lock of the whole
// process, which a second take gets too), a second take is busy, and only
// the holder removes the file.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "nbxfiles/lock_file.h"
#include "tests/support/test_env.h"

namespace {

using nbx::files::LockTaken;

struct Inode {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const Inode&) const = default;
};

Inode inode_of(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return {};
    return {st.st_dev, st.st_ino};
}

// A second take of a lock file in the process that holds it: busy, with
// the file system keeping the two apart or not (its flock given up on the
// holder's descriptor stands for a file system whose flock is the
// process's, as NFS's is). Neither the second take nor a release by a
// descriptor that holds nothing (one the second take would have had)
// removes the holder's file; the holder's own release does, after which
// the folder is free.
TEST(LockFile, ASecondTakeInTheHoldingProcessIsBusyAndOnlyTheHolderRemovesTheFile) {
    const struct {
        const char* what;
        bool process_wide;  // the file system gives the process's second flock too
    } cases[] = {
        {"locks of open files", false},
        {"a lock of the whole process", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = nbx::test::make_temp_dir("lockfile");
        const std::string file = dir + "/.nimbrel_run.lck";
        const int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(folder, 0);
        int first = -1;
        std::string why;
        ASSERT_EQ(nbx::files::take_lock_file(folder, ".nimbrel_run.lck", &first, &why), LockTaken::held) << why;
        const Inode held = inode_of(file);
        if (c.process_wide) {
            ASSERT_EQ(::flock(first, LOCK_UN), 0);
        }

        int second = -1;
        EXPECT_EQ(nbx::files::take_lock_file(folder, ".nimbrel_run.lck", &second, &why), LockTaken::busy);
        EXPECT_EQ(second, -1);
        EXPECT_EQ(inode_of(file), held) << "the holder's file went";

        const int stranger = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(stranger, 0);
        nbx::files::release_lock_file(folder, stranger, ".nimbrel_run.lck");
        EXPECT_EQ(inode_of(file), held) << "a descriptor that held nothing removed the holder's file";
        EXPECT_TRUE(nbx::files::lock_file_named(folder, first, ".nimbrel_run.lck"));

        nbx::files::release_lock_file(folder, first, ".nimbrel_run.lck");
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(file)));
        ASSERT_EQ(nbx::files::take_lock_file(folder, ".nimbrel_run.lck", &second, &why), LockTaken::held) << why;
        nbx::files::release_lock_file(folder, second, ".nimbrel_run.lck");
        ::close(folder);
    }
}

}  // namespace
