/*
 * Checks the driver's bookkeeping around a run without simulating a frame: frame-time arithmetic,
 * what prepare() fills in from the container, the live clock of interactive runs, message
 * recording and the break flag. Each driver test builds a driver of its own and reads its public
 * state directly after one or two calls.
 */
#include "tests/driver/sim_driver.h"

#include <gtest/gtest.h>

#include "Core/util/system/message_sink.h"

using namespace nbx;
using namespace nbx::driver;

namespace {

TEST(SimDriver, AdvanceCarriesWholeFramesOutOfTheFraction) {
    FrameTime t;
    t.frame = 10;
    t.fraction = Rational(3, 4);
    // 3/4 + 1/2 = 5/4: one whole frame moves into the frame number and 1/4 stays behind.
    const FrameTime u = advance_frame_time(t, Rational(1, 2));
    EXPECT_EQ(u.frame, 11);
    EXPECT_EQ(u.fraction, Rational(1, 4));
    // 3/4 + 9/4 = 3 exactly, so the fraction must end at zero rather than at a full frame.
    const FrameTime w = advance_frame_time(t, Rational(9, 4));
    EXPECT_EQ(w.frame, 13);
    EXPECT_EQ(w.fraction, Rational(0, 1));
}

TEST(SimDriver, PrepareAddsTheHostChannelsAndTheRunSetup) {
    SimulationDriver d;
    d.container->setFrameRange(3, 7, Rational(25, 1));
    d.container->settings.container_label = "Fluid";
    bool groupsMade = false;
    d.scene.makeGroups = [&](SimulationPipelineManager&) {
        groupsMade = true;
        // A null group set is accepted: prepare() still succeeds.
        return std::shared_ptr<SimObjGroupSet>();
    };
    ASSERT_TRUE(d.prepare());
    std::vector<std::string> names;
    for (auto& c : d.channels) names.push_back(c->name());
    EXPECT_EQ(names, (std::vector<std::string>{"temperature", "density", "fuel", "burn"}));
    EXPECT_EQ(d.params.channel_parameters.size(), 4u);
    EXPECT_TRUE(groupsMade);
    EXPECT_TRUE(d.running);
    EXPECT_TRUE(d.firstFrame);
    EXPECT_EQ(d.params.current_time.frame, 3);
    EXPECT_EQ(d.params.end_time.frame, 7);
    EXPECT_EQ(d.params.container_label, "Fluid");
    // At 25 frames per second frame 3 starts at 0.12 s, and each step lasts 0.04 s.
    EXPECT_DOUBLE_EQ(d.params.frame_start_time, 3.0 / 25.0);
    EXPECT_DOUBLE_EQ(d.params.frame_step, 1.0 / 25.0);
    EXPECT_EQ(d.frameCounter, 3);
}

TEST(SimDriver, InteractiveRunsTakeTheLiveTime) {
    DriverOptions o;
    o.interactive = true;
    SimulationDriver d(o);
    EXPECT_EQ(d.runMode, 2);
    EXPECT_EQ(d.interactive, 1);
    d.scene.liveTime.frame = 42;
    FrameTime t;
    d.setTime(t, FrameTime());
    EXPECT_EQ(t.frame, 42);
    // Half a frame is asked for, yet the time stays at the live frame 42 and no scene evaluation
    // is recorded.
    d.advanceTime(t, Rational(1, 2));
    EXPECT_EQ(t.frame, 42);
    EXPECT_TRUE(d.scene.evaluations.empty());
}

TEST(SimDriver, MessagesForTheUserAreRecorded) {
    SimulationDriver d;
    show_message("ERROR", "Cache directory is not writable");
    ASSERT_EQ(d.messages->messages().size(), 1u);
    EXPECT_EQ(d.messages->messages()[0].first, "ERROR");
}

TEST(SimDriver, BreakTestRequestsAnAbort) {
    SimulationDriver d;
    EXPECT_FALSE(d.testBreak());
    d.breakRequested = true;
    // The call that sees the flag also raises both stop flags.
    EXPECT_TRUE(d.testBreak());
    EXPECT_TRUE(d.abortNow.load());
    EXPECT_TRUE(d.stopAfterFrame.load());
}

}  // namespace
