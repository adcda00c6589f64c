#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include <boost/filesystem.hpp>

#include "Core/io/folder/folder_lock.h"
#include "tests/support/test_env.h"

using namespace nbx;
using namespace nbx::test;
namespace fs = boost::filesystem;

// One holder at a time, also within one process; the lock leaves nothing in
// the folder and goes with its holder.
TEST(FolderLock, OneHolderAtATimeAndNothingWrittenIntoTheFolder) {
    const fs::path dir = make_temp_dir("locked");
    FolderLock a;
    std::optional<FolderLock> b(std::in_place);
    EXPECT_EQ(a.try_lock(dir), FolderLock::Result::locked);
    EXPECT_EQ(b->try_lock(dir), FolderLock::Result::busy);
    EXPECT_FALSE(b->held());
    a.unlock();
    EXPECT_EQ(b->try_lock(dir), FolderLock::Result::locked);
    EXPECT_EQ(a.try_lock(dir.parent_path()), FolderLock::Result::locked) << "another folder is free";
    b.reset();
    EXPECT_EQ(a.try_lock(dir), FolderLock::Result::locked) << "a destroyed holder kept the folder";
    EXPECT_TRUE(fs::is_empty(dir));

    FolderLock c;
    EXPECT_EQ(c.try_lock(dir / "missing"), FolderLock::Result::unavailable);
    std::ofstream((dir / "file").string()) << "x";
    EXPECT_EQ(c.try_lock(dir / "file"), FolderLock::Result::unavailable);
}
