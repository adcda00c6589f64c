#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "Core/io/binary_container_file.h"
#include "Core/io/cache_file.h"
#include "Core/io/simulation_cache.h"
#include "Core/io/stored_file_hooks.h"
#include "nbxtext/escape.h"
#include "tests/Core/io/frame_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_env.h"

using namespace nbx;
using namespace nbx::test;
namespace fs = boost::filesystem;
using namespace std::chrono_literals;

namespace {

const Int3 kSize{8, 5, 4};

void touch(const fs::path& p) { std::ofstream(p.string()) << "x"; }

void write_frame(const fs::path& p, const std::vector<std::string>& channels) {
    SimulationCacheFrame f(p, codec::rle_pitched);
    uint32_t seed = 1;
    for (const auto& name : channels)
        f.set_field(pattern_field(kSize, seed++), name, Int3{0, 0, 0}, scale_transform(0.1));
    ASSERT_GT(f.write(), 0);
}

// Fast timers for everything but the test of the product's own timing.
SimulationCache::Timings fast_timings() {
    SimulationCache::Timings t;
    t.sequence.period_ms = 20;
    t.sequence.timeout_ms = 50;
    t.disk_size_interval = 0.2;
    return t;
}

}  // namespace

TEST(SimulationCache, PrefixIsTheDigestOfTheDirectory) {
    const struct {
        const char* dir;
        const char* prefix;
    } cases[] = {
        {"D:\\Sim\\Cache", "3d96af6edf03316994f3b566298a4ea1"},
        {"D:/Sim/Cache", "3d96af6edf03316994f3b566298a4ea1"},
        {"\\\\server\\share\\c", "5fecb634c60255340737e48a07bc333c"},    // as /server/share/c
        {"/nonexistent/sim/cache", "892afa57853ab55004f1a8853d3ed720"},  // as nonexistent/sim/cache
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir);
        SimulationCache cache;
        LogCapture log;
        EXPECT_FALSE(cache.set_cache_dir(c.dir));
        EXPECT_EQ(cache.file_prefix(), c.prefix);
        // As the log's line holds it: a backslash doubled.
        EXPECT_EQ(log.lines().back(), nbx::text::escape_control_characters("Invalid cache directory " +
                                                                           quoted_path(c.dir) + " prefix '" +
                                                                           c.prefix + "'"));
    }
}

TEST(SimulationCache, FrameFileNames) {
    SimulationCache cache;
    cache.set_cache_dir("/nonexistent/sim/cache");
    const std::string dir = "/nonexistent/sim/cache/892afa57853ab55004f1a8853d3ed720nbx_sim_cache_";
    EXPECT_EQ(cache.frame_path(7).string(), dir + "0000000007.bcf");
    EXPECT_EQ(cache.frame_path(-5).string(), dir + "00000000-5.bcf");
    EXPECT_EQ(cache.frame_path(0).string(), dir + "0000000000.bcf");
    EXPECT_EQ(cache.frame_path(-123456789).string(), dir + "-123456789.bcf");
    EXPECT_EQ(cache.frame_path(2147483647).string(), dir + "2147483647.bcf");
}

// Frame files already in the directory lend their prefix, whatever its path;
// a frame file without prefix does not.
TEST(SimulationCache, ExistingFrameFilesKeepTheirPrefix) {
    const fs::path moved = make_temp_dir();
    touch(moved / "0123456789abcdef0123456789abcdefnbx_sim_cache_0000000001.bcf");
    SimulationCache a;
    LogCapture log;
    EXPECT_TRUE(a.set_cache_dir(moved));
    EXPECT_EQ(a.file_prefix(), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(log.lines().back(), "Using cache directory " + quoted_path(moved) +
                                      " prefix '0123456789abcdef0123456789abcdef'");
    EXPECT_FALSE(fs::exists(moved / "write_test.tmp"));

    const fs::path plain = make_temp_dir();
    touch(plain / "nbx_sim_cache_0000000001.bcf");
    SimulationCache b;
    EXPECT_TRUE(b.set_cache_dir(plain));
    EXPECT_EQ(b.file_prefix(), cache_file_prefix(plain));
}

TEST(SimulationCache, FrameRangeListsEveryFrameFileNegativeOnesIncluded) {
    const fs::path dir = make_temp_dir();
    SimulationCache cache;
    ASSERT_TRUE(cache.set_cache_dir(dir));
    int32_t lo, hi;
    fs::path lo_path, hi_path;
    EXPECT_TRUE(cache.find_frame_range(lo, lo_path, hi, hi_path));
    EXPECT_EQ(lo, 2147483647);
    EXPECT_EQ(hi, -2147483647 - 1);
    EXPECT_TRUE(lo_path.empty() && hi_path.empty());

    touch(cache.frame_path(12));
    touch(dir / "LastSimState.bcf");
    touch(fs::path(cache.frame_path(40).string() + ".1234.0.tmp"));  // a write in progress
    EXPECT_TRUE(cache.find_frame_range(lo, lo_path, hi, hi_path));
    EXPECT_EQ(lo, 12);
    EXPECT_EQ(hi, 12);
    EXPECT_EQ(lo_path, cache.frame_path(12));
    EXPECT_EQ(hi_path, lo_path);

    touch(cache.frame_path(-5));
    touch(cache.frame_path(-123456789));
    touch(dir / "ffffffffffffffffffffffffffffffffnbx_sim_cache_0000000030.bcf");  // another prefix: no frame of the folder's
    cache.find_frame_range(lo, lo_path, hi, hi_path);
    EXPECT_EQ(lo, -123456789);
    EXPECT_EQ(hi, 12);
    EXPECT_EQ(cache.list_frame_files().size(), 3u);
    EXPECT_EQ(cache.list_frame_files(true).size(), 4u);


    // Numbers that do not fit a frame number are stray files, left out of every listing.
    for (const char* stray : {"99999999999", "2147483648", "00-2147483649", "-99999999999999999999999"})
        touch(dir / (std::string("nbx_sim_cache_") + stray + ".bcf"));
    touch(cache.frame_path(2147483647));
    touch(cache.frame_path(-2147483647 - 1));
    EXPECT_TRUE(cache.find_frame_range(lo, lo_path, hi, hi_path));
    EXPECT_EQ(lo, -2147483647 - 1);
    EXPECT_EQ(hi, 2147483647);
    EXPECT_EQ(lo_path, cache.frame_path(-2147483647 - 1));
    EXPECT_EQ(hi_path, cache.frame_path(2147483647));
    EXPECT_EQ(cache.list_frame_files().size(), 5u);
}

// Frames copied in from other shots' folders (other prefixes) beside the
// frames of a moved folder: whichever the folder lists first, its own
// frames are found, listed, counted and read under their prefix, and the
// copies are none of them. A new run's clearing leaves no frame file of
// any prefix. In the folder they were written into, the frames are found
// by its path's prefix, however many copies lie beside them.
TEST(SimulationCache, FramesOfAnotherPrefixHideNoneOfTheFolders) {
    const std::string moved = "0123456789abcdef0123456789abcdef";
    const fs::path dir = make_temp_dir();
    for (int i = 0; i < 8; ++i) touch(dir / frame_file_name(std::string(31, 'f') + char('0' + i), 30 + i));
    for (int32_t frame : {4, 5, 6}) touch(dir / frame_file_name(moved, frame));
    for (int i = 0; i < 8; ++i) touch(dir / frame_file_name(std::string(31, 'e') + char('0' + i), 40 + i));
    SimulationCache::Timings recount = fast_timings();
    recount.disk_size_interval = 0.0;
    SimulationCache cache(recount);
    ASSERT_TRUE(cache.set_cache_dir(dir));
    EXPECT_EQ(cache.file_prefix(), moved);
    EXPECT_EQ(cache.frame_path(5), dir / (moved + "nbx_sim_cache_0000000005.bcf"));
    EXPECT_EQ(cache.frame_numbers(), (std::set<int32_t>{4, 5, 6}));
    int32_t lo, hi;
    fs::path lo_path, hi_path;
    cache.find_frame_range(lo, lo_path, hi, hi_path);
    EXPECT_EQ(lo, 4);
    EXPECT_EQ(hi, 6);
    EXPECT_EQ(cache.cache_disk_size(), 3);
    cache.hold_folder(HeldFolder::open(cache.cache_dir()));  // as a run holds it
    EXPECT_TRUE(cache.remove_frame_files().empty());
    EXPECT_TRUE(cache.list_frame_files(true).empty());

    // A folder where its frames were written keeps them however many
    // copied frames outnumber them.
    const fs::path own = make_temp_dir();
    SimulationCache first(recount);
    ASSERT_TRUE(first.set_cache_dir(own));
    for (int32_t frame : {0, 1}) touch(first.frame_path(frame));
    for (int i = 0; i < 3; ++i)
        for (int32_t frame : {0, 1, 2}) touch(own / frame_file_name(std::string(31, '0') + char('0' + i), frame));
    SimulationCache again(recount);
    ASSERT_TRUE(again.set_cache_dir(own));
    EXPECT_EQ(again.file_prefix(), cache_file_prefix(own));
    EXPECT_EQ(again.frame_numbers(), (std::set<int32_t>{0, 1}));
}

// A file whose name the frame writer does not make is no frame, whatever it
// is called and wherever the listing puts it: alone in a folder it lends
// no prefix, beside the frames of a moved folder it hides none of them, and
// it is neither listed nor counted nor cleared.
TEST(SimulationCache, AFileOfAnotherNameIsNoFrameAndHidesNone) {
    const std::string moved = "0123456789abcdef0123456789abcdef";
    const std::string strays[] = {
        "backup_of_frame_5_before_the_change_97.bcf",
        "copy of " + moved + "nbx_sim_cache_0000000005.bcf",
        moved + "nbx_sim_cache_0000000005 (2).bcf",
        "ffffffffffffffffffffffffffffffffnbx_sim_cache_5.bcf",
        "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFnbx_sim_cache_0000000005.bcf",
        "nbx_sim_cache_0000000005.bcf",
    };
    SimulationCache::Timings recount = fast_timings();
    recount.disk_size_interval = 0.0;
    for (const std::string& stray : strays) {
        SCOPED_TRACE(stray);
        const fs::path dir = make_temp_dir();
        touch(dir / stray);
        {
            SimulationCache alone(recount);
            ASSERT_TRUE(alone.set_cache_dir(dir));
            EXPECT_EQ(alone.file_prefix(), cache_file_prefix(dir));
            EXPECT_TRUE(alone.frame_numbers().empty());
        }
        for (int32_t frame : {4, 5}) touch(dir / frame_file_name(moved, frame));
        SimulationCache cache(recount);
        ASSERT_TRUE(cache.set_cache_dir(dir));
        EXPECT_EQ(cache.file_prefix(), moved);
        EXPECT_EQ(cache.frame_path(5), dir / (moved + "nbx_sim_cache_0000000005.bcf"));
        EXPECT_EQ(cache.frame_numbers(), (std::set<int32_t>{4, 5}));
        EXPECT_EQ(cache.cache_disk_size(), 2);
        cache.hold_folder(HeldFolder::open(cache.cache_dir()));  // as a run holds it
        EXPECT_TRUE(cache.remove_frame_files().empty());
        EXPECT_TRUE(cache.frame_numbers().empty());
        EXPECT_TRUE(fs::exists(dir / stray)) << "the clearing removed a file that is no frame";
    }
}

TEST(SimulationCache, VelocityCacheLockFileAndDiskSize) {
    const fs::path dir = make_temp_dir();
    SimulationCache cache(fast_timings());
    ASSERT_TRUE(cache.set_cache_dir(dir));
    EXPECT_FALSE(cache.has_velocity_cache());
    write_frame(cache.frame_path(-1), {"density", "velocity.u", "velocity.v"});
    EXPECT_FALSE(cache.has_velocity_cache());
    write_frame(cache.frame_path(-2), {"density", "velocity.u", "velocity.v", "velocity.w"});
    EXPECT_TRUE(cache.has_velocity_cache());  // a negative frame counts

    EXPECT_FALSE(cache.is_locked());
    cache.set_lock(true);
    EXPECT_TRUE(cache.is_locked());
    EXPECT_EQ(fs::file_size(dir / "CacheLock.lck"), 0u);
    cache.set_lock(false);
    EXPECT_FALSE(cache.is_locked());
    {
        LogCapture log;
        cache.set_lock(false);  // a missing lock is no error
        EXPECT_TRUE(log.errors().empty());
        SimulationCache missing;
        missing.set_cache_dir(dir / "missing");
        missing.set_lock(true);
        EXPECT_EQ(log.errors(),
                  std::vector<std::string>{"Failed to create cache lock " +
                                           quoted_path(dir / "missing" / "CacheLock.lck")});
    }

    // Recounted at most once per interval, 0 before the first; frames only.
    SimulationCache::Timings t = fast_timings();
    t.disk_size_interval = 0.5;
    SimulationCache fresh(t);
    fresh.set_cache_dir(dir);
    EXPECT_EQ(fresh.cache_disk_size(), 0);
    std::this_thread::sleep_for(550ms);
    touch(dir / "LastSimState.bcf");
    const int64_t both =
        int64_t(fs::file_size(cache.frame_path(-1)) + fs::file_size(cache.frame_path(-2)));
    const auto recounted = std::chrono::steady_clock::now();
    EXPECT_EQ(fresh.cache_disk_size(), both);
    write_frame(cache.frame_path(3), {"density"});
    // Still the old count, unless a loaded machine took the whole interval
    // to write the frame.
    if (std::chrono::steady_clock::now() - recounted < 450ms) {
        EXPECT_EQ(fresh.cache_disk_size(), both);
    }
    std::this_thread::sleep_for(550ms);
    EXPECT_EQ(fresh.cache_disk_size(), both + int64_t(fs::file_size(cache.frame_path(3))));
}

// A frame filled through the sequence cache reaches its file through the
// eviction thread, or at once when everything is saved now, and a frame filled just
// before the cache goes is saved by the cache's end.
TEST(SimulationCache, FramesFilledForWritingReachTheirFiles) {
    const fs::path dir = make_temp_dir();
    auto fill = [](SimulationCache& cache, int32_t n, uint32_t seed) {
        seqcache::Handle h = cache.sequence_cache().get_for_write(n);
        auto guard = h.get<CacheFrameGuard>();
        ASSERT_TRUE(guard);
        guard->frame()->set_field(pattern_field(kSize, seed), "density", Int3{0, 0, 0},
                                  scale_transform(0.1));
    };
    {
        SimulationCache cache(fast_timings());
        ASSERT_TRUE(cache.set_cache_dir(dir));
        fill(cache, -3, 1);
        EXPECT_TRUE(wait_until([&] { return fs::exists(cache.frame_path(-3)); }, 3000ms));
        fill(cache, 7, 3);
        EXPECT_EQ(cache.sequence_cache().save_unsaved(), 0);  // on disk when it returns
        EXPECT_TRUE(fs::exists(cache.frame_path(7)));
        fill(cache, 4, 2);  // the cache goes before its thread's next pass
    }
    SimulationCache again(fast_timings());
    ASSERT_TRUE(again.set_cache_dir(dir));
    for (auto [n, seed] : {std::pair{-3, 1u}, std::pair{4, 2u}, std::pair{7, 3u}}) {
        seqcache::Handle h = again.sequence_cache().get(n);
        auto guard = h.get<CacheFrameGuard>();
        ASSERT_TRUE(guard->is_loaded()) << n;
        EXPECT_TRUE(holds_pattern(guard->get_field("density"), kSize, seed)) << n;
    }
}

// The product's own timing: the eviction thread wakes every second to write
// frames back in the directory's codec and drops a frame five seconds after
// its last use. How soon a loaded machine runs that thread is not the
// cache's to promise, so only the settings and the earliest eviction are
// checked on the real clock.
TEST(SimulationCache, WriteBackAndIdleEvictionOnTheRealClock) {
    const SimulationCache::Timings product;
    EXPECT_EQ(product.sequence.period_ms, 1000);
    EXPECT_EQ(product.sequence.timeout_ms, 5000);

    const fs::path dir = make_temp_dir();
    SimulationCache cache;
    ASSERT_TRUE(cache.set_cache_dir(dir));
    const auto released = std::chrono::steady_clock::now();
    {
        seqcache::Handle h = cache.sequence_cache().get_for_write(7);
        h.get<CacheFrameGuard>()->frame()->set_field(pattern_field(kSize, 9), "density",
                                                     Int3{0, 0, 0}, scale_transform(0.1));
    }
    ASSERT_TRUE(wait_until([&] { return fs::exists(cache.frame_path(7)); }, 60s));

    BCF file;
    ASSERT_TRUE(file.openInput(cache.frame_path(7)));
    GridHeader h;
    ASSERT_TRUE(file.readFloatGrid(h));
    EXPECT_EQ(h.codec, codec::rle_pitched);
    file.close();

    // Saving counts as a use, and both come after `released`.
    ASSERT_TRUE(wait_until([&] { return !cache.sequence_cache().contains(7); }, 60s));
    EXPECT_GE(std::chrono::steady_clock::now() - released, 5000ms);
}

// Clearing a folder for a new run removes every frame file, whatever its
// prefix, and nothing else (a folder named like a frame stays); frames held
// in memory are not served afterwards.
TEST(SimulationCache, RemovingTheFramesLeavesTheOtherFilesAndForgetsTheMemory) {
    const fs::path dir = make_temp_dir();
    SimulationCache cache(fast_timings());
    ASSERT_TRUE(cache.set_cache_dir(dir));
    for (int32_t n : {-2, 0, 5}) write_frame(cache.frame_path(n), {"density"});
    // Only a folder a run holds is cleared, never one reached by its path.
    EXPECT_THROW(cache.remove_frame_files(), fs::filesystem_error);
    EXPECT_EQ(cache.frame_numbers(), (std::set<int32_t>{-2, 0, 5}));
    cache.hold_folder(HeldFolder::open(dir));
    write_frame(dir / "0123456789abcdef0123456789abcdefnbx_sim_cache_0000000009.bcf", {"density"});
    for (const char* other : {"LastSimState.bcf", "Autosave.c4d", "CacheLock.lck", "notes.bcf.txt"})
        touch(dir / other);
    const std::string folder = cache.frame_path(3).filename().string();
    fs::create_directory(dir / folder);
    {
        seqcache::Handle h = cache.sequence_cache().get(5);
        ASSERT_TRUE(h.get<CacheFrameGuard>()->is_loaded());
    }
    ASSERT_TRUE(cache.sequence_cache().contains(5));

    EXPECT_TRUE(cache.remove_frame_files().empty());
    std::vector<std::string> left;
    for (fs::directory_iterator it(dir), end; it != end; ++it) left.push_back(it->path().filename().string());
    std::sort(left.begin(), left.end());
    std::vector<std::string> others{"Autosave.c4d", "CacheLock.lck", "LastSimState.bcf", folder, "notes.bcf.txt"};
    std::sort(others.begin(), others.end());
    EXPECT_EQ(left, others);
    EXPECT_FALSE(cache.sequence_cache().contains(5));
    seqcache::Handle h = cache.sequence_cache().get(5);
    EXPECT_FALSE(h.get<CacheFrameGuard>()->is_loaded());
}

namespace {

// What the hooks were told, in order.
struct Told {
    std::string what, folder, name;
    FileIdentity identity;
};
std::vector<Told>& told() {
    static std::vector<Told> t;
    return t;
}
void tell_stored(const std::string& folder, const std::string& name, const FileIdentity& identity) {
    told().push_back({"stored", folder, name, identity});
}
void tell_removed(const std::string& folder, const std::string& name) {
    told().push_back({"removed", folder, name, FileIdentity{}});
}

}  // namespace

// Whoever installed hooks hears of each frame file as a complete file
// takes its name, with what it is on the disk then (what the folder shows
// under the name), and of what a run's clearings remove: each frame after
// a restart state by its name, a whole folder at once.
TEST(SimulationCache, EachFileStoredOrRemovedIsToldToTheHooks) {
    const fs::path dir = make_temp_dir();
    SimulationCache cache(fast_timings());
    ASSERT_TRUE(cache.set_cache_dir(dir));
    cache.hold_folder(HeldFolder::open(dir));
    told().clear();
    set_stored_file_hooks(StoredFileHooks{&tell_stored, &tell_removed});
    for (int32_t n : {0, 1, 2}) write_frame(cache.frame_path(n), {"density"});
    ASSERT_EQ(told().size(), 3u);
    for (int32_t n : {0, 1, 2}) {
        const Told& t = told()[size_t(n)];
        EXPECT_EQ(t.what, "stored");
        EXPECT_EQ(fs::path(t.folder), dir);
        EXPECT_EQ(t.name, cache.frame_path(n).filename().string());
        struct stat st {};
        ASSERT_EQ(::lstat(cache.frame_path(n).c_str(), &st), 0);
        const FileIdentity now = file_identity(st);
        EXPECT_EQ(t.identity.device, now.device);
        EXPECT_EQ(t.identity.inode, now.inode);
        EXPECT_EQ(t.identity.size, now.size);
        EXPECT_EQ(t.identity.mtime_seconds, now.mtime_seconds);
        EXPECT_EQ(t.identity.mtime_nanoseconds, now.mtime_nanoseconds);
    }

    told().clear();
    EXPECT_TRUE(cache.remove_frames_after(0).empty());
    std::set<std::string> removed;
    for (const Told& t : told()) {
        EXPECT_EQ(t.what, "removed");
        EXPECT_EQ(fs::path(t.folder), dir);
        removed.insert(t.name);
    }
    EXPECT_EQ(removed, (std::set<std::string>{cache.frame_path(1).filename().string(),
                                              cache.frame_path(2).filename().string()}));

    told().clear();
    EXPECT_TRUE(cache.remove_frame_files().empty());
    ASSERT_EQ(told().size(), 1u);
    EXPECT_EQ(told()[0].what, "removed");
    EXPECT_EQ(told()[0].name, "");
    set_stored_file_hooks(StoredFileHooks{});
}

// A run killed while it wrote a frame leaves "<frame file>.<pid>.<n>.tmp".
// In a folder moved from another path the next runs write under another
// prefix, and a shorter run never writes the frame again: the clearing
// removes those temporaries, of any prefix, once their writer is gone (its
// lock is free, whatever process its pid names now), and leaves those a
// live writer still has (it holds its lock, here or from another machine),
// and every other name.
TEST(SimulationCache, RemovingTheFramesRemovesTheTemporariesOfWritersThatAreGone) {
    const pid_t gone = ::fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) std::_Exit(0);
    int status = 0;
    ASSERT_EQ(::waitpid(gone, &status, 0), gone);
    const std::string dead = "." + std::to_string(gone);

    const fs::path dir = make_temp_dir();
    const std::string moved = "0123456789abcdef0123456789abcdefnbx_sim_cache_";
    write_frame(dir / (moved + "0000000000.bcf"), {"density"});
    SimulationCache cache(fast_timings());
    ASSERT_TRUE(cache.set_cache_dir(dir));
    ASSERT_EQ(cache.file_prefix() + "nbx_sim_cache_", moved);
    const std::string own = cache_file_prefix(dir) + "nbx_sim_cache_";
    const fs::path outside = fs::path(make_temp_dir()) / "elsewhere";
    touch(outside);

    const struct {
        std::string name;
        bool removed;
        const char* kind;  // "file", "locked", "folder" or "link"
    } cases[] = {
        {moved + "0000000000.bcf" + dead + ".7.tmp", true, "file"},      // killed at the first frame's rename
        {own + "0000000040.bcf" + dead + ".0.tmp", true, "file"},        // a frame a shorter run never writes
        {own + "00000000-3.bcf" + dead + ".1.tmp", true, "file"},        // a negative frame
        {"nbx_sim_cache_00000000-3.bcf" + dead + ".1.tmp", false, "file"},  // no frame's: no prefix
        {moved + "0000000001.bcf.1.2.tmp", true, "file"},                 // pid 1 runs, but holds no lock
        {moved + "0000000002.bcf" + dead + ".3.tmp", false, "locked"},   // a writer on another machine
        {moved + "0000000003.bcf" + dead + ".4.tmp", false, "folder"},
        {moved + "0000000004.bcf" + dead + ".5.tmp", false, "link"},
        {moved + "0000000005.bcf" + dead + ".tmp", false, "file"},       // not a temporary's name
        {"LastSimState.bcf" + dead + ".0.tmp", false, "file"},
        {"notes.bcf" + dead + ".0.tmp", false, "file"},
    };
    int lock = -1;
    for (const auto& c : cases) {
        const fs::path p = dir / c.name;
        if (std::string(c.kind) == "folder") {
            fs::create_directory(p);
        } else if (std::string(c.kind) == "link") {
            fs::create_symlink(outside, p);
        } else {
            touch(p);
            if (std::string(c.kind) == "locked") {
                lock = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
                ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
            }
        }
    }

    cache.hold_folder(HeldFolder::open(cache.cache_dir()));  // as a run holds it
    EXPECT_TRUE(cache.remove_frame_files().empty());
    ::close(lock);
    for (const auto& c : cases)
        EXPECT_EQ(fs::exists(fs::symlink_status(dir / c.name)), !c.removed) << c.name;
    EXPECT_FALSE(fs::exists(dir / (moved + "0000000000.bcf")));
    EXPECT_TRUE(fs::is_regular_file(outside));
}
