// Upres runs through the driver: the run follows the source cache's frames
// and each frame's domain is the fine box of its source frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "Core/io/simulation_cache.h"
#include "Core/io/simulation_cache_frame.h"
#include "tests/Core/simulation/upres/upres_source_frames.h"
#include "tests/driver/sim_driver.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_env.h"

using namespace nbx;
using namespace nbx::driver;

namespace {

float swirl(int c, int i, int j, int k) {
    return c == 0 ? 0.1f * float(j - 5) : c == 1 ? -0.1f * float(i - 5) : 0.01f * float(k);
}

}  // namespace

TEST(UpresRun, FollowsTheSourceFramesAndNeverRunsPastTheLast) {
    auto source = test::coarse_cache(test::make_temp_dir("coarse"));
    const IntBox box{{0, 0, 0}, {9, 9, 9}};
    for (int f = 0; f < 10; ++f) test::write_velocity_frame(*source, f, box, 0.5, swirl);

    SimulationDriver d(DriverOptions{.upres = true});
    d.container->setFrameRange(0, 30);
    d.container->upresSource = source;
    d.container->settings.voxel_size = 0.5;
    ASSERT_TRUE(d.simulate());
    EXPECT_EQ(d.end, SimulationDriver::End::Finished);
    ASSERT_EQ(d.storedFrames.size(), 10u);
    EXPECT_EQ(d.storedFrames.back().time.frame, 9);
    EXPECT_DOUBLE_EQ(d.params.voxel_size, 0.25);
    for (const StoredFrame& f : d.storedFrames)
        EXPECT_EQ(f.domain, (IntBox{{1, 1, 1}, {18, 18, 18}})) << f.time.frame;
}

// Without a source of its own the run refines the container's own cache,
// which holds no frames here: every frame keeps the (empty) domain and says
// why.
TEST(UpresRun, WithoutSourceFramesTheRunGoesOnAndKeepsItsDomain) {
    SimulationDriver d(DriverOptions{.upres = true});
    d.container->setFrameRange(0, 2);
    test::LogCapture log;
    ASSERT_TRUE(d.simulate());
    ASSERT_FALSE(log.errors().empty());
    EXPECT_EQ(log.errors().front(), "Missing velocity cache in upres mode");
    for (const StoredFrame& f : d.storedFrames) EXPECT_TRUE(f.domain.empty());
}

TEST(UpresRun, AMissingSourceFrameIsReportedOnceForItsFrame) {
    auto source = test::coarse_cache(test::make_temp_dir("gappy"));
    const IntBox box{{0, 0, 0}, {9, 9, 9}};
    for (int f = 0; f < 8; ++f)
        if (f != 4) test::write_velocity_frame(*source, f, box, 0.5, swirl);

    SimulationDriver d(DriverOptions{.upres = true});
    d.container->setFrameRange(0, 30);
    d.container->upresSource = source;
    d.container->settings.max_substeps = 3;
    test::LogCapture log;
    ASSERT_TRUE(d.simulate());
    EXPECT_EQ(d.end, SimulationDriver::End::Finished);
    const std::vector<std::string> errors = log.errors();
    EXPECT_EQ(std::count(errors.begin(), errors.end(), "Missing velocity cache in upres mode"),
              1);
    ASSERT_EQ(d.storedFrames.size(), 8u);
    for (const StoredFrame& f : d.storedFrames)
        EXPECT_EQ(f.domain, (IntBox{{1, 1, 1}, {18, 18, 18}})) << f.time.frame;
}

namespace {

// The frame numbers of the frame files in a directory, in ascending order.
std::vector<int32_t> frame_numbers_on_disk(const boost::filesystem::path& dir) {
    SimulationCache listing;
    listing.set_cache_dir(dir);
    std::vector<int32_t> numbers;
    for (const auto& [path, number] : listing.list_frame_files()) numbers.push_back(number);
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

}  // namespace

// The frames reach disk through the run cache's in-memory frame cache; by
// the time the run reports that it finished, every one of them is written,
// and none lies past the last source frame.
TEST(UpresRun, WritesOneFileForEachSourceFrameBeforeItReportsFinished) {
    auto source = test::coarse_cache(test::make_temp_dir("source10"));
    const IntBox box{{0, 0, 0}, {9, 9, 9}};
    for (int f = 0; f < 10; ++f) test::write_velocity_frame(*source, f, box, 0.5, swirl);

    std::vector<int32_t> atFinish;
    boost::filesystem::path upresDir;
    {
        SimulationDriver d(DriverOptions{.upres = true, .storeInMemory = false});
        d.container->setFrameRange(0, 30);
        d.container->upresSource = source;
        d.container->settings.voxel_size = 0.5;
        d.finishedListeners.push_back([&] {
            upresDir = d.params.cache->cache_dir();
            atFinish = frame_numbers_on_disk(upresDir);
        });
        ASSERT_TRUE(d.simulate());
        EXPECT_EQ(d.end, SimulationDriver::End::Finished);
    }
    const std::vector<int32_t> expected{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    const std::string name = upresDir.filename().string();
    ASSERT_GT(name.size(), 6u);
    EXPECT_EQ(name.substr(name.size() - 6), "_upres");
    EXPECT_EQ(atFinish, expected);
    EXPECT_EQ(frame_numbers_on_disk(upresDir), expected);
    // Whole frames, each under its own frame time.
    SimulationCache cache;
    cache.set_cache_dir(upresDir);
    for (int32_t f : expected) {
        SimulationCacheFrame frame(cache.frame_path(f), 4);
        ASSERT_TRUE(frame.read()) << f;
        EXPECT_EQ(frame.frame_time().frame, f);
        EXPECT_TRUE(frame.has_field("density")) << f;
    }
    boost::system::error_code ignored;
    boost::filesystem::remove_all(upresDir, ignored);
}

// Source frames whose files are there but cannot be read whole (one cut
// short, one whose payload no longer decodes): the run goes on through them
// from the velocity it had, says for each the source frame, its file and
// what is wrong once, and at its end how many it could not read.
TEST(UpresRun, SourceFramesThatCannotBeReadAreNamedOnceAndCountedAtTheEnd) {
    auto source = test::coarse_cache(test::make_temp_dir("unreadable"));
    const IntBox box{{0, 0, 0}, {9, 9, 9}};
    for (int f = 0; f < 10; ++f) test::write_velocity_frame(*source, f, box, 0.5, swirl);
    const std::string cut = source->frame_path(4).string(), damaged = source->frame_path(6).string();
    boost::filesystem::resize_file(cut, boost::filesystem::file_size(cut) / 2);
    {
        // Every byte of the first payload flipped: its header and the
        // records after it stay whole, so the file lists whole and fails
        // only when the payload is decoded.
        SimulationCacheFrame index(damaged, 4);
        ASSERT_TRUE(index.read());
        ASSERT_TRUE(index.listed_whole());
        const CacheChannel& first = index.channels().at("velocity.u");
        std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
        for (int64_t at = first.payload_offset; at < first.payload_offset + first.header.payload_size; ++at) {
            f.seekg(at);
            const int c = f.get();
            f.seekp(at);
            f.put(static_cast<char>(c ^ 0x5a));
        }
    }

    SimulationDriver d(DriverOptions{.upres = true});
    d.container->setFrameRange(0, 30);
    d.container->upresSource = source;
    d.container->settings.voxel_size = 0.5;
    d.container->settings.max_substeps = 3;
    test::LogCapture log;
    ASSERT_TRUE(d.simulate());
    EXPECT_EQ(d.end, SimulationDriver::End::Finished);
    EXPECT_EQ(d.storedFrames.size(), 10u);
    const std::vector<std::string> shown = log.shown();
    const std::string what = " cannot be read (its refined frame goes on from the velocity before it): the file \"";
    const std::string cut_line = "The upres source frame 4" + what + cut + "\" is cut short";
    const std::string damaged_line = "The upres source frame 6" + what + damaged + "\" is damaged: ";
    EXPECT_EQ(std::count(shown.begin(), shown.end(), cut_line), 1) << ::testing::PrintToString(shown);
    EXPECT_EQ(std::count_if(shown.begin(), shown.end(),
                            [&](const std::string& l) { return l.rfind(damaged_line, 0) == 0; }),
              1)
        << ::testing::PrintToString(shown);
    EXPECT_EQ(std::count(shown.begin(), shown.end(), "Missing velocity cache in upres mode"), 0);
    // The log keeps where each failed.
    for (const std::string& e : log.errors()) {
        if (e.rfind("The upres source frame 4", 0) == 0) {
            EXPECT_NE(e.find("(EndOfFileException in Core/io/"), std::string::npos) << e;
        }
    }
    // The log keeps them together at the end; the host's summary counts them.
    const std::vector<std::string> lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "The upres could not read 2 of its source frames (frame 4 first, frame 6 last): the refined "
                         "frames go on from the velocity of the source frame before."),
              1)
        << ::testing::PrintToString(lines);
    for (const std::string& notice : log.notices())
        EXPECT_EQ(notice.find("could not read"), std::string::npos) << notice;
}
