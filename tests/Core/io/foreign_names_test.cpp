// Names in a cache folder the cache did not make. Anyone who can write into
// the folder, or who handed over an archive of it, may have put a link to a
// file elsewhere, or a named pipe, under a name the cache uses. None is
// followed or waited on: readers refuse it and say which file it is;
// writes, the writability test, the lock and the clearing of the folder
// replace, pass over or remove the name itself; the file a link names keeps
// its bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "Core/io/cache_file.h"
#include "Core/io/folder/held_folder.h"
#include "Core/io/simulation_cache.h"
#include "Core/io/simulation_cache_frame.h"
#include "Core/util/common/exception.h"
#include "tests/Core/io/frame_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/named_pipes.h"
#include "tests/support/test_env.h"

using namespace nbx;
using namespace nbx::test;
namespace fs = boost::filesystem;

namespace {

const Int3 kSize{6, 5, 4};
const std::string kPrecious = "the user's own bytes";

void write_frame(const fs::path& p, const std::vector<std::string>& channels,
                 std::shared_ptr<const HeldFolder> folder = nullptr) {
    SimulationCacheFrame f(p, codec::rle_pitched, std::move(folder));
    uint32_t seed = 1;
    for (const auto& name : channels)
        f.set_field(pattern_field(kSize, seed++), name, Int3{0, 0, 0}, scale_transform(0.1));
    ASSERT_GT(f.write(), 0);
}

// A cache folder, and a file elsewhere that links in it may name.
struct Planted {
    fs::path dir = make_temp_dir("cache");
    fs::path outside = fs::path(make_temp_dir("elsewhere")) / "scene.json";
    Planted() { std::ofstream(outside.string()) << kPrecious; }

    fs::path at(const std::string& name) const { return dir / name; }
    void link(const std::string& name, const fs::path& to) const { fs::create_symlink(to, at(name)); }
    bool is_link(const std::string& name) const { return fs::is_symlink(at(name)); }
    bool is_file(const std::string& name) const {
        return fs::symlink_status(at(name)).type() == fs::regular_file;
    }
    std::string outside_bytes() const { return read_file(outside.string()); }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (fs::directory_iterator it(dir), end; it != end; ++it) out.push_back(it->path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string frame_name(int n) { return "nbx_sim_cache_000000000" + std::to_string(n) + ".bcf"; }

}  // namespace

// A link to a good frame elsewhere, a named pipe and a folder under a
// frame's name are no frame, through the folder a run holds or by path; the
// reader says which file and what it is, and never waits.
TEST(ForeignNames, ReadersRefuseWhatIsNotARegularFileAndSayWhatItIs) {
    const struct {
        const char* what;
        const char* is;
    } kinds[] = {{"link", "a link"}, {"pipe", "a named pipe"}, {"folder", "a folder"}};
    int n = 0;
    for (const bool held : {false, true}) {
        for (const auto& kind : kinds) {
            SCOPED_TRACE(std::string(kind.what) + (held ? " in a held folder" : " by path"));
            const Planted p;
            const std::string name = frame_name(n++);
            const std::string kind_name = kind.what;
            if (kind_name == "link") {
                const fs::path good = p.outside.parent_path() / "good.bcf";
                write_frame(good, {"density"});
                p.link(name, good);
            } else if (kind_name == "pipe") {
                ASSERT_TRUE(make_pipe(p.at(name).string()));
            } else {
                fs::create_directory(p.at(name));
            }
            const std::shared_ptr<const HeldFolder> folder = held ? HeldFolder::open(p.dir) : nullptr;

            LogCapture log;
            bool read = true;
            EXPECT_TRUE(ends_without_waiting(p.dir.string(), [&] {
                SimulationCacheFrame frame(p.at(name), codec::rle_pitched, folder);
                read = frame.read();
            })) << "the reader waited on the name";
            EXPECT_FALSE(read);
            const std::string says = quoted_path(p.at(name)) + " is " + kind.is + ", not a file: it is not read";
            EXPECT_TRUE(contains(log.errors(), says)) << says;

            CacheFile file;
            EXPECT_TRUE(ends_without_waiting(p.dir.string(), [&] {
                EXPECT_THROW(file.open_read(p.at(name), folder), IOException);
            }));
            EXPECT_FALSE(file.is_open());
        }
    }
}

// A frame written where a link or a named pipe has its name replaces the
// name: the file a link names, or would name, is never written.
TEST(ForeignNames, AWriteReplacesTheNameNeverTheFileItNames) {
    for (const bool held : {false, true}) {
        for (const std::string kind : {"link", "dangling link", "pipe"}) {
            SCOPED_TRACE(kind + (held ? " in a held folder" : " by path"));
            const Planted p;
            const std::string name = frame_name(1);
            const fs::path missing = p.outside.parent_path() / "never.bcf";
            if (kind == "link") p.link(name, p.outside);
            if (kind == "dangling link") p.link(name, missing);
            if (kind == "pipe") {
                ASSERT_TRUE(make_pipe(p.at(name).string()));
            }
            const std::shared_ptr<const HeldFolder> folder = held ? HeldFolder::open(p.dir) : nullptr;

            EXPECT_TRUE(ends_without_waiting(p.dir.string(), [&] { write_frame(p.at(name), {"density"}, folder); }))
                << "the writer waited on the name";
            EXPECT_TRUE(p.is_file(name));
            SimulationCacheFrame back(p.at(name), codec::rle_pitched);
            EXPECT_TRUE(back.read() && back.has_field("density"));
            EXPECT_EQ(p.outside_bytes(), kPrecious);
            EXPECT_FALSE(fs::exists(fs::symlink_status(missing)));
            EXPECT_EQ(p.names(), std::vector<std::string>{name});  // no temporary left
        }
    }
}

// The writability test makes a file of its own: a link or a named pipe
// named as the test's file once was is neither opened nor removed, by path
// or through the held folder, and nothing of the test stays.
TEST(ForeignNames, TheWritabilityTestNeverOpensAPlantedName) {
    const Planted p;
    p.link("write_test.tmp", p.outside);
    SimulationCache cache;
    ASSERT_TRUE(cache.set_cache_dir(p.dir));
    cache.hold_folder(HeldFolder::open(p.dir));
    EXPECT_TRUE(cache.have_valid_cache_dir());
    cache.hold_folder(nullptr);
    EXPECT_EQ(p.outside_bytes(), kPrecious);
    EXPECT_TRUE(p.is_link("write_test.tmp"));
    EXPECT_EQ(p.names(), std::vector<std::string>{"write_test.tmp"});

    fs::remove(p.at("write_test.tmp"));
    ASSERT_TRUE(make_pipe(p.at("write_test.tmp").string()));
    bool usable = false;
    EXPECT_TRUE(ends_without_waiting(p.dir.string(), [&] { usable = cache.have_valid_cache_dir(); }));
    EXPECT_TRUE(usable);
    EXPECT_EQ(p.names(), std::vector<std::string>{"write_test.tmp"});
}

// A link named as the lock file locks the folder as any file of the name
// does; locking leaves the file it names alone, unlocking removes the link.
TEST(ForeignNames, TheLockFileIsNeverOpenedThroughALink) {
    const Planted p;
    p.link("CacheLock.lck", p.outside);
    SimulationCache cache;
    ASSERT_TRUE(cache.set_cache_dir(p.dir));
    EXPECT_TRUE(cache.is_locked());
    LogCapture log;
    cache.set_lock(true);
    EXPECT_TRUE(log.errors().empty());
    EXPECT_EQ(p.outside_bytes(), kPrecious);
    EXPECT_TRUE(p.is_link("CacheLock.lck"));
    cache.set_lock(false);
    EXPECT_FALSE(cache.is_locked());
    EXPECT_EQ(p.outside_bytes(), kPrecious);
}

// Links named as frames: the folder's size counts the folder's own files,
// the velocity question reads no frame elsewhere, and clearing the folder
// for a new run removes the links, never the files they name.
TEST(ForeignNames, SizingAndClearingTheFolderTakeALinkForWhatItIs) {
    const Planted p;
    SimulationCache::Timings t;
    t.disk_size_interval = 0.0;
    SimulationCache cache(t);
    ASSERT_TRUE(cache.set_cache_dir(p.dir));
    write_frame(cache.frame_path(1), {"density"});
    const int64_t own = static_cast<int64_t>(fs::file_size(cache.frame_path(1)));
    const fs::path velocity = p.outside.parent_path() / "velocity.bcf";
    write_frame(velocity, {"density", "velocity.u", "velocity.v", "velocity.w"});
    fs::create_symlink(velocity, cache.frame_path(2));
    fs::create_symlink(p.outside, cache.frame_path(3));

    EXPECT_EQ(cache.cache_disk_size(), own);
    EXPECT_FALSE(cache.has_velocity_cache());
    cache.hold_folder(HeldFolder::open(p.dir));  // as a run holds it
    EXPECT_TRUE(cache.remove_frame_files().empty());
    EXPECT_TRUE(p.names().empty());
    EXPECT_EQ(p.outside_bytes(), kPrecious);
    SimulationCacheFrame still(velocity, codec::rle_pitched);
    EXPECT_TRUE(still.read() && still.has_field("velocity.w"));
}
