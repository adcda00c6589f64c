#include <gtest/gtest.h>

#include <algorithm>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "Core/io/folder/cache_folder_claim.h"
#include "Core/io/simulation_cache.h"
#include "tests/Core/io/frame_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_env.h"

using namespace nbx;
using namespace nbx::test;
namespace fs = boost::filesystem;

namespace {

const Int3 kSize{6, 5, 4};

SimulationCache::Timings fast_timings() {
    SimulationCache::Timings t;
    t.sequence.period_ms = 20;
    t.sequence.timeout_ms = 50;
    return t;
}

void write_frame(const fs::path& p, uint32_t seed) {
    SimulationCacheFrame f(p, codec::rle_pitched);
    f.set_field(pattern_field(kSize, seed), "density", Int3{0, 0, 0}, scale_transform(0.1));
    ASSERT_GT(f.write(), 0);
}

// Fills the frame through the cache, as a run's frame store does.
void fill(SimulationCache& cache, int32_t n, uint32_t seed) {
    seqcache::Handle h = cache.sequence_cache().get_for_write(n);
    h.get<CacheFrameGuard>()->frame()->set_field(pattern_field(kSize, seed), "density", Int3{0, 0, 0},
                                                 scale_transform(0.1));
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (fs::directory_iterator it(dir), end; it != end; ++it) out.push_back(it->path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// A run's cache folder is renamed or removed and another is made under its
// path, which another run may then take: the run's cache reads, writes,
// lists and clears only the folder it claimed (a removed one takes nothing),
// and the folder now at the path keeps what the other run put there. Once
// the claim goes, the cache is the path's again.
TEST(CacheFolderClaim, TheCacheReachesOnlyTheClaimedFolderWhateverItsPathNames) {
    const struct {
        const char* what;
        bool renamed;  // else removed
    } cases[] = {{"renamed", true}, {"removed", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        const fs::path base = make_temp_dir("claimed");
        const fs::path dir = base / "Cache 001";
        const fs::path moved = base / "moved";
        fs::create_directory(dir);
        auto cache = std::make_shared<SimulationCache>(fast_timings());
        ASSERT_TRUE(cache->set_cache_dir(dir));
        write_frame(cache->frame_path(0), 1);

        CacheFolderClaim claim;
        ASSERT_EQ(claim.claim(cache), FolderLock::Result::locked);
        ASSERT_TRUE(cache->held_folder() && cache->held_folder()->at_path());
        if (c.renamed)
            fs::rename(dir, moved);
        else
            fs::remove_all(dir);
        fs::create_directory(dir);
        EXPECT_FALSE(cache->held_folder()->at_path());
        FolderLock other;
        EXPECT_EQ(other.try_lock(dir), FolderLock::Result::locked) << "the new folder is free for another run";
        const std::string others = cache->frame_path(7).filename().string();
        write_frame(dir / others, 7);

        const std::set<int32_t> kept = c.renamed ? std::set<int32_t>{0} : std::set<int32_t>{};
        EXPECT_EQ(cache->frame_numbers(), kept);
        fill(*cache, 1, 2);
        EXPECT_EQ(cache->sequence_cache().save_unsaved(), c.renamed ? 0 : 1);
        {
            seqcache::Handle h = cache->sequence_cache().get(0);
            EXPECT_EQ(h.get<CacheFrameGuard>()->is_loaded(), c.renamed);
        }
        if (c.renamed) {
            EXPECT_EQ(cache->frame_numbers(), (std::set<int32_t>{0, 1}));
            SimulationCacheFrame written(moved / cache->frame_path(1).filename(), 4);
            ASSERT_TRUE(written.read());
            EXPECT_TRUE(holds_pattern(written.get_field("density"), kSize, 2));
        }
        EXPECT_TRUE(cache->remove_frame_files().empty());
        // Each folder holds the lock file of the claim on it.
        const std::string lock = FolderLock::kFileName;
        if (c.renamed) {
            EXPECT_EQ(names_in(moved), std::vector<std::string>{lock});
        }
        EXPECT_EQ(names_in(dir), (std::vector<std::string>{lock, others}));

        claim.release();
        if (c.renamed) {
            EXPECT_TRUE(names_in(moved).empty()) << "the released lock file stayed in the folder claimed";
        }
        EXPECT_EQ(names_in(dir), (std::vector<std::string>{lock, others})) << "another run's lock file went";
        other.unlock();
        EXPECT_FALSE(cache->held_folder());
        EXPECT_EQ(cache->frame_numbers(), std::set<int32_t>{7}) << "released, the cache lists the path's folder";
        cache.reset();  // a frame that could not be saved tries again as it goes
        EXPECT_EQ(names_in(dir), std::vector<std::string>{others});
        SimulationCacheFrame theirs(dir / others, 4);
        ASSERT_TRUE(theirs.read());
        EXPECT_TRUE(holds_pattern(theirs.get_field("density"), kSize, 7));
    }
}

// A second run of the same process is refused the folder, and its giving up
// leaves the first run's hold as it was.
TEST(CacheFolderClaim, ARefusedClaimLeavesTheHolderAlone) {
    const fs::path dir = make_temp_dir("busy");
    auto cache = std::make_shared<SimulationCache>(fast_timings());
    ASSERT_TRUE(cache->set_cache_dir(dir));
    CacheFolderClaim first, second;
    ASSERT_EQ(first.claim(cache), FolderLock::Result::locked);
    const std::shared_ptr<const HeldFolder> held = cache->held_folder();
    ASSERT_TRUE(held);
    EXPECT_EQ(second.claim(cache), FolderLock::Result::busy);
    second.release();
    EXPECT_EQ(cache->held_folder(), held);
    first.release();
    EXPECT_FALSE(cache->held_folder());
    EXPECT_EQ(second.claim(cache), FolderLock::Result::locked);
}

// A folder renamed or removed after it was tested, before a run claims it,
// cannot be held: the claim is refused with the system's reason, the cache
// holds nothing, and a folder made under the path afterwards (another
// shot's, or a link planted there) is not cleared by path.
TEST(CacheFolderClaim, AFolderThatCannotBeHeldIsNotClaimed) {
    for (const bool renamed : {true, false}) {
        SCOPED_TRACE(renamed ? "renamed" : "removed");
        const fs::path base = make_temp_dir("unheld");
        const fs::path dir = base / "Cache 001";
        fs::create_directory(dir);
        auto cache = std::make_shared<SimulationCache>(fast_timings());
        ASSERT_TRUE(cache->set_cache_dir(dir));
        if (renamed)
            fs::rename(dir, base / "moved");
        else
            fs::remove_all(dir);

        CacheFolderClaim claim;
        std::string why;
        EXPECT_EQ(claim.claim(cache, &why), FolderLock::Result::refused);
        EXPECT_EQ(why, "it cannot be opened (No such file or directory)");
        EXPECT_FALSE(cache->held_folder());
        fs::create_directory(dir);
        const std::string others = cache->frame_path(7).filename().string();
        write_frame(dir / others, 7);
        EXPECT_THROW(cache->remove_frame_files(), fs::filesystem_error);
        EXPECT_EQ(names_in(dir), std::vector<std::string>{others});
    }
}
