// The upres half of the domain adaptation: the parameters fitted to the
// source cache, and the fine domain made from each source frame's box.
#include "Core/simulation/upres/upres_domain.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "tests/Core/simulation/upres/upres_source_frames.h"
#include "tests/driver/sim_driver.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_env.h"

using namespace nbx;
using namespace nbx::test;

namespace {

// Ten cells per axis, both corners included.
const IntBox kSourceBox{{0, 0, 0}, {9, 9, 9}};

// Zero velocity everywhere: these tests depend only on the frames' boxes, voxel sizes and numbers.
float still(int, int, int, int) { return 0.0f; }

// Compares whole lines, so a message with anything before or after the expected text does not
// count.
bool has_line(const LogCapture& log, const std::string& line) {
    for (const std::string& l : log.lines())
        if (l == line) return true;
    return false;
}

// A source cache with frames first..last, voxel size 0.5.
std::shared_ptr<SimulationCache> source_with_frames(int first, int last) {
    // Each call gets a directory of its own, so the frames of one source never mix with those of
    // another.
    auto cache = coarse_cache(make_temp_dir("source"));
    for (int f = first; f <= last; ++f) write_velocity_frame(*cache, f, kSourceBox, 0.5, still);
    return cache;
}

SimulationParameters upres_params(std::shared_ptr<SimulationCache> source) {
    SimulationParameters p;
    p.upres = true;
    p.upres_factor = 2;
    p.upres_source_cache = std::move(source);
    // Later than the last frame of every source used here, so a cut to the source's range is
    // visible.
    p.end_time.frame = 40;
    p.end_time.rate = Rational(24, 1);
    return p;
}

}  // namespace

// The voxel size becomes the source's divided by the factor, 0.5 / 2 = 0.25. The run starts at the
// source's first frame, and its end of 40 is cut to the last one, 12.
TEST(UpresDomain, RunIsFittedToTheSourceCache) {
    SimulationParameters p = upres_params(source_with_frames(3, 12));
    LogCapture log;
    ASSERT_TRUE(p.prepareUpres());
    EXPECT_DOUBLE_EQ(p.voxel_size, 0.25);
    EXPECT_TRUE(has_line(log, "upres from 0.5 to 0.25"));
    EXPECT_EQ(p.resume_time.frame, 3);
    EXPECT_EQ(p.end_time.frame, 12);

    // An end before the source's last frame stays.
    SimulationParameters early = upres_params(source_with_frames(0, 9));
    early.end_time.frame = 5;
    ASSERT_TRUE(early.prepareUpres());
    EXPECT_EQ(early.end_time.frame, 5);
}

// A run outside upres and an empty source cache both succeed and change nothing, while a missing
// cache object is a failure.
TEST(UpresDomain, PreparationWithoutSourceFramesOrOutsideUpres) {
    SimulationParameters plain;
    plain.voxel_size = 0.7;
    EXPECT_TRUE(plain.prepareUpres());
    EXPECT_EQ(plain.voxel_size, 0.7);

    SimulationParameters none = upres_params(nullptr);
    EXPECT_FALSE(none.prepareUpres());

    SimulationParameters empty = upres_params(coarse_cache(make_temp_dir("empty")));
    empty.voxel_size = 0.7;
    EXPECT_TRUE(empty.prepareUpres());
    EXPECT_EQ(empty.voxel_size, 0.7);
    EXPECT_EQ(empty.end_time.frame, 40);

    // An unreadable last file: false, with the first file's settings kept.
    auto broken = source_with_frames(0, 4);
    // Cut to three bytes, the file still exists and counts as the last frame but cannot be read.
    // The end time therefore stays 40, although the voxel size was already taken from frame 0.
    boost::filesystem::resize_file(broken->frame_path(4), 3);
    SimulationParameters partial = upres_params(broken);
    EXPECT_FALSE(partial.prepareUpres());
    EXPECT_DOUBLE_EQ(partial.voxel_size, 0.25);
    EXPECT_EQ(partial.end_time.frame, 40);
}

TEST(UpresDomain, FineBoxOfTheSourceFrame) {
    // The minimum becomes factor * min + factor - 1 and the maximum factor * max. For factor 3, -2
    // gives -4 and 4 gives 12. This leaves the fine cells of the inner coarse cells plus one
    // border cell per side, and factor 1 changes nothing.
    EXPECT_EQ(upres_box(kSourceBox, 2), (IntBox{{1, 1, 1}, {18, 18, 18}}));
    EXPECT_EQ(upres_box(IntBox{{-2, 0, 3}, {4, 1, 5}}, 3), (IntBox{{-4, 2, 11}, {12, 3, 15}}));
    EXPECT_EQ(upres_box(kSourceBox, 1), kSourceBox);

    driver::SimulationDriver manager(driver::DriverOptions{.upres = true});
    manager.params.upres_source_cache = source_with_frames(0, 3);
    manager.params.upres_factor = 2;
    manager.params.current_time.frame = 1;  // the source frame is frame 2
    LogCapture log;
    // The box passed in is empty, so the domain checked below can only have come from the source
    // frame.
    manager.adaptDomain(0.1, IntBox::empty_box());
    EXPECT_EQ(manager.params.domain_box, (IntBox{{1, 1, 1}, {18, 18, 18}}));
    EXPECT_TRUE(has_line(log, "upres [0,0,0]->[9,9,9] => [1,1,1]->[18,18,18]"));
    EXPECT_TRUE(has_line(log, "Adapting container: [1,1,1]->[18,18,18] = [18,18,18]"));

    // Without a source frame for the frame the domain stays.
    manager.params.current_time.frame = 7;
    // A fresh capture, because the first one already holds an upres line from the successful
    // adaptation.
    LogCapture later;
    manager.adaptDomain(0.1, IntBox::empty_box());
    EXPECT_EQ(manager.params.domain_box, (IntBox{{1, 1, 1}, {18, 18, 18}}));
    for (const std::string& l : later.lines())
        EXPECT_EQ(l.rfind("upres", 0), std::string::npos) << l;
    // With no cache at all the outcome is the same as for a missing frame: the last domain is
    // kept.
    manager.params.upres_source_cache.reset();
    manager.adaptDomain(0.1, IntBox::empty_box());
    EXPECT_EQ(manager.params.domain_box, (IntBox{{1, 1, 1}, {18, 18, 18}}));
}
