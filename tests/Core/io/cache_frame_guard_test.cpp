/*
 * Tests the guard that stands for one frame file: what it answers with no frame loaded, what it
 * answers once load() succeeds, and when it turns to a render server. Frames go into temporary
 * folders holding a pattern made from a seed, so a check of the seed tells which file was really
 * read. The server is a folder-to-folder copier that records every request, which lets a test show
 * that it was asked once or not at all.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "Core/io/binary_container_file.h"
#include "Core/io/cache_file.h"
#include "Core/io/cache_frame_guard.h"
#include "Core/util/common/exception.h"
#include "tests/Core/io/frame_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_env.h"

using namespace nbx;
using namespace nbx::test;
namespace fs = boost::filesystem;

namespace {

// With the origin {1, 2, 3} used below, the box is inclusive at both ends: 1+9-1, 2+4-1 and 3+3-1
// give the upper corner {9, 5, 5}.
const Int3 kSize{9, 4, 3};

// A render server that hands out copies of files in its own folder.
class FolderServer : public CacheFileServer {
public:
    FolderServer(fs::path remote_dir, fs::path local_dir, bool available = true)
        : remote_(std::move(remote_dir)), local_(std::move(local_dir)), available_(available) {}
    // Only the file name of the request counts: local/f.bcf is answered from f.bcf in the remote
    // folder. A missing remote file makes copy_file throw instead of returning false.
    bool fetch(const fs::path& remote, fs::path& local) override {
        // Recorded before the availability check, so a refused request is counted as well.
        requests.push_back(remote);
        if (!available_) return false;
        // The prefix keeps the copy apart from the local file of the same name, so the guard's
        // path shows which of the two it loaded.
        local = local_ / ("fetched_" + remote.filename().string());
        fs::copy_file(remote_ / remote.filename(), local, fs::copy_options::overwrite_existing);
        return true;
    }
    std::vector<fs::path> requests;

private:
    fs::path remote_, local_;
    bool available_;
};

// Returns void because ASSERT_GT needs it; a failure there ends this helper but not the test that
// called it.
void write_frame(const fs::path& p, uint32_t seed) {
    SimulationCacheFrame f(p, codec::rle_pitched);
    f.set_field(pattern_field(kSize, seed), "density", Int3{1, 2, 3}, scale_transform(0.25));
    ASSERT_GT(f.write(), 0);
}

}  // namespace

TEST(CacheFrameGuard, UnloadedGuardAnswersNeutrally) {
    const fs::path p = fs::path(make_temp_dir()) / "missing.bcf";
    CacheFrameGuard g(4, p, codec::rle_pitched, nullptr);
    LogCapture log;
    g.load();
    EXPECT_TRUE(log.errors().empty());  // only the reader's own line, below level 3
    EXPECT_FALSE(g.is_loaded());
    EXPECT_EQ(g.number(), 4);
    EXPECT_FALSE(g.get_field("density").valid());
    EXPECT_FALSE(g.has_field("density"));
    EXPECT_EQ(g.bbox(), IntBox::empty_box());
    EXPECT_EQ(g.voxel_size(), 0.0);
    EXPECT_EQ(g.time_seconds(), 0.0);
    EXPECT_EQ(g.frame_duration(), 0.0);
    EXPECT_EQ(g.frame_time().frame, 0);
    EXPECT_EQ(g.frame_time().rate, Rational(1, 1));
    // Both start at 1, so the zeros expected below prove that value_range() wrote them.
    float lo = 1, hi = 1;
    g.value_range(lo, hi, "density");
    EXPECT_EQ(lo, 0.0f);
    EXPECT_EQ(hi, 0.0f);
    EXPECT_EQ(g.memory_bytes(), 0);
    EXPECT_TRUE(g.evictable());

    CacheFrameGuard no_path(0, "", codec::rle_pitched, nullptr);
    try {
        no_path.save();
        FAIL() << "no exception";
    } catch (const Exception& e) {
        const std::string text = e.what();
        // The expected ending is 16 characters long, its last one a space, and nothing follows it
        // because the path is empty.
        EXPECT_EQ(text.substr(text.size() - 16), "Failed to write ");
    }
}

TEST(CacheFrameGuard, LoadsAndAnswersForItsFrame) {
    const fs::path p = fs::path(make_temp_dir()) / "frame.bcf";
    write_frame(p, 7);
    CacheFrameGuard g(1, p, codec::rle_pitched, nullptr);
    g.load();
    ASSERT_TRUE(g.is_loaded());
    EXPECT_TRUE(g.has_field("density"));
    EXPECT_TRUE(holds_pattern(g.get_field("density"), kSize, 7));
    EXPECT_EQ(g.bbox(), (IntBox{{1, 2, 3}, {9, 5, 5}}));
    EXPECT_DOUBLE_EQ(g.voxel_size(), 0.25);
    EXPECT_GT(g.memory_bytes(), 0);
    float lo, hi;
    g.value_range(lo, hi, "density");
    const FieldT<float>& c = g.get_field("density").cpu();
    EXPECT_EQ(lo, c.min());
    EXPECT_EQ(hi, c.max());
    // Bounds on either side of zero can't be mistaken for the 0 and 0 that a guard without a frame
    // gives.
    EXPECT_LT(lo, 0.0f);  // the pattern has both signs
    EXPECT_GT(hi, 0.0f);
}

// With a server the local file is tried first; only a missing or empty one
// is fetched, and the fetched copy becomes the frame's file.
TEST(CacheFrameGuard, FetchesFromTheServerWhatIsNotOnTheLocalDisk) {
    const fs::path remote = make_temp_dir("remote");
    const fs::path local = make_temp_dir("local");
    write_frame(remote / "f.bcf", 3);
    write_frame(local / "have.bcf", 5);

    auto server = std::make_shared<FolderServer>(remote, local);
    CacheFrameGuard present(1, local / "have.bcf", codec::rle_pitched, server);
    present.load();
    EXPECT_TRUE(present.is_loaded());
    EXPECT_TRUE(server->requests.empty());

    // A local file of the 12 header bytes holds no record: fetched.
    {
        // Cut from a real frame, so the header itself is genuine and the file is neither missing
        // nor zero bytes long.
        std::string header = read_file((local / "have.bcf").string()).substr(0, 12);
        std::ofstream((local / "f.bcf").string(), std::ios::binary) << header;
    }
    CacheFrameGuard fetched(2, local / "f.bcf", codec::rle_pitched, server);
    fetched.load();
    ASSERT_EQ(server->requests.size(), 1u);
    EXPECT_EQ(server->requests[0], local / "f.bcf");
    ASSERT_TRUE(fetched.is_loaded());
    EXPECT_EQ(fetched.frame()->path(), local / "fetched_f.bcf");
    EXPECT_TRUE(holds_pattern(fetched.get_field("density"), kSize, 3));

    // Here fetch() returns false before it sets the local path, so the guard has no file to read.
    auto down = std::make_shared<FolderServer>(remote, local, false);
    CacheFrameGuard failed(3, local / "gone.bcf", codec::rle_pitched, down);
    LogCapture log;
    failed.load();
    EXPECT_FALSE(failed.is_loaded());
    // Comparing the whole list also checks that the failure is reported in exactly one error line.
    EXPECT_EQ(log.errors(), std::vector<std::string>{
                                "CacheFrameGuard::load(): render server request failed for " +
                                quoted_path(local / "gone.bcf")});
}
