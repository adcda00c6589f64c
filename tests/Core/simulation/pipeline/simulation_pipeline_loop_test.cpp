#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "Core/simulation/fluid_system.h"
#include "Core/simulation/pipeline/pipeline_field_operations.h"
#include "Core/simulation/pipeline/simulation_pipeline_manager.h"
#include "Core/simulation/modules/velocity_field.h"
#include "Core/util/field_pool.h"
#include "Core/util/system/system_util.h"
#include "tests/Core/simulation/pipeline_test_modules.h"
#include "tests/driver/sim_driver.h"
#include "tests/support/cuda_test_env.h"
#include "tests/support/log_capture.h"

using namespace nbx;
using nbx::driver::SimulationDriver;
using nbx::test::EventLog;
using nbx::test::RecordingChannel;
using nbx::test::RecordingModule;
using nbx::test::Trigger;

namespace {

// A driver over frames [start, end) at 24 frames per second with a
// recording module, whose frameBegin can set the velocity's largest speed.
struct LoopRun {
    struct StepProbe : SimulationModule {
        explicit StepProbe(LoopRun* r) : run(r) {}
        void frameBegin() override {
            if (speed >= 0.0) run->driver.velocityField->maxSpeedCache = speed;
        }
        void substepBegin() override { run->substepTimes.push_back(run->driver.params.time_step); }
        LoopRun* run;
        double speed = -1.0;
    };

    std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
    std::shared_ptr<RecordingModule> module = std::make_shared<RecordingModule>("m", events);
    std::vector<double> substepTimes;  // the time step seen at each substepBegin
    std::shared_ptr<StepProbe> probe = std::make_shared<StepProbe>(this);
    // Last, so that its thread has ended before the members above go.
    SimulationDriver driver;

    LoopRun(int64_t start, int64_t end) {
        driver.container->setFrameRange(start, end);
        driver.extraModules.push_back(module);
        driver.extraModules.push_back(probe);
        driver.trace = [this](const std::string& call) { events->push_back(call); };
    }
    void setSpeed(double speed) { probe->speed = speed; }
};

std::vector<int> steps_per_frame(const SimulationDriver& d) {
    std::vector<int> steps;
    for (auto& t : d.frameTimings) steps.push_back(t->steps);
    return steps;
}

// ---- the time-step rule ---------------------------------------------------------------

struct CflCase {
    int32_t maxSubsteps;
    double speed;  // voxel size 0.1, 24 frames per second
    std::vector<double> stepsInFrames;  // sub-step lengths in frame steps
};

class CflSubsteps : public ::testing::TestWithParam<CflCase> {};

TEST_P(CflSubsteps, SubstepsSplitTheFrame) {
    const CflCase& k = GetParam();
    LoopRun r(0, 2);
    r.driver.container->settings.max_substeps = k.maxSubsteps;
    r.setSpeed(k.speed);
    ASSERT_TRUE(r.driver.simulate());

    const double frame = 1.0 / 24.0;
    // The initialisation runs with a zero step; then two frames alike.
    ASSERT_EQ(r.substepTimes.size(), 1 + 2 * k.stepsInFrames.size());
    EXPECT_EQ(r.substepTimes[0], 0.0);
    for (size_t i = 0; i < 2 * k.stepsInFrames.size(); ++i) {
        EXPECT_NEAR(r.substepTimes[1 + i], k.stepsInFrames[i % k.stepsInFrames.size()] * frame, 1e-15);
    }
    const int n = static_cast<int>(k.stepsInFrames.size());
    EXPECT_EQ(steps_per_frame(r.driver), (std::vector<int>{n, n}));
    // The sub-steps add up to whole frames: the scene reached frames 1 and
    // 2 exactly, and the frame start time grew by one frame step each.
    ASSERT_EQ(r.driver.storedFrames.size(), 3u);
    for (int f = 1; f <= 2; ++f) {
        EXPECT_EQ(r.driver.storedFrames[f].time.frame, f);
        EXPECT_EQ(r.driver.storedFrames[f].time.fraction, Rational(0, 1));
        EXPECT_NEAR(r.driver.storedFrames[f].frameStartTime, f * frame, 1e-15);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CflSubsteps,
    ::testing::Values(
        // one sub-step allowed: the whole frame, whatever the speed
        CflCase{1, 1000.0, {1.0}},
        // a limit of 0.4 frame steps: ceil(2.5) = 3 thirds
        CflCase{4, 6.0, {1.0 / 3, 1.0 / 3, 1.0 / 3}},
        // the cap: ten wanted, four allowed
        CflCase{4, 60.0, {0.25, 0.25, 0.25, 0.25}},
        // still fluid: an infinite limit, one sub-step
        CflCase{4, 0.0, {1.0}},
        // a maximum below 1 counts as 1
        CflCase{0, 1000.0, {1.0}},
        CflCase{-3, 1000.0, {1.0}}));

TEST(CflRule, LowerMaximumMidFrameStillEndsTheFrame) {
    // The settings are re-read at every object update; a maximum that drops
    // below the sub-steps already taken leaves one sub-step for the rest.
    LoopRun r(0, 1);
    r.driver.container->settings.max_substeps = 8;
    r.setSpeed(60.0);  // plans 8 sub-steps of an eighth
    r.driver.container->onSettings = [&r](const SimulationParameters&, SimulationParameters& out) {
        if (r.driver.params.substep_index >= 2) out.max_substeps = 2;
    };
    ASSERT_TRUE(r.driver.simulate());
    ASSERT_EQ(r.driver.frameTimings.size(), 1u);
    EXPECT_EQ(r.driver.frameTimings[0]->steps, 4);
    EXPECT_EQ(r.driver.storedFrames.back().time.frame, 1);
    EXPECT_EQ(r.driver.storedFrames.back().time.fraction, Rational(0, 1));
}

// ---- frame range -------------------------------------------------------------------------

TEST(FrameLoop, EndAtTheStartFrameSimulatesNothing) {
    // Such a run is refused at its start, before anything is made.
    LoopRun refused(5, 5);
    EXPECT_FALSE(refused.driver.simulate());
    EXPECT_TRUE(refused.driver.storedFrames.empty());
    EXPECT_TRUE(refused.events->empty());  // not even initialised
    ASSERT_EQ(refused.driver.messages->messages().size(), 1u);
    EXPECT_NE(refused.driver.messages->messages()[0].second.find("ends at frame 5, the frame where it starts"),
              std::string::npos);

    // The loop's own test: at the end frame it stops before the first frame.
    LoopRun r(5, 6);
    ASSERT_TRUE(r.driver.prepare());
    r.driver.params.end_time.frame = 5;
    EXPECT_FALSE(r.driver.simulateFrame());
    EXPECT_TRUE(r.driver.storedFrames.empty());
    EXPECT_TRUE(r.events->empty());
    r.driver.finish();
}

TEST(FrameLoop, OneFrameAfterTheStartStoresTheInitialStateAndOneFrame) {
    LoopRun r(5, 6);
    ASSERT_TRUE(r.driver.simulate());
    ASSERT_EQ(r.driver.storedFrames.size(), 2u);
    EXPECT_EQ(r.driver.storedFrames[0].time.frame, 5);
    EXPECT_EQ(r.driver.storedFrames[1].time.frame, 6);
    EXPECT_EQ(r.driver.frameTimings.size(), 1u);
    EXPECT_EQ(r.driver.end, SimulationDriver::End::Finished);
    EXPECT_TRUE(r.driver.restartStateDueAtFinish);
    // Set to 5 once (its settings are read there, for the checks and the
    // run alike), then advanced to 6 once.
    const auto& evaluations = r.driver.scene.evaluations;
    ASSERT_EQ(evaluations.size(), 2u);
    EXPECT_EQ(evaluations[0].frame, 5);
    EXPECT_EQ(evaluations[1].frame, 6);
}

TEST(FrameLoop, TimeScaleZeroMovesTheSceneWithoutSubsteps) {
    LoopRun r(0, 2);
    r.driver.container->settings.time_scale = 0.0;
    ASSERT_TRUE(r.driver.simulate());
    EXPECT_EQ(steps_per_frame(r.driver), (std::vector<int>{0, 0}));
    ASSERT_EQ(r.driver.storedFrames.size(), 3u);
    EXPECT_EQ(r.driver.storedFrames[2].time.frame, 2);
    EXPECT_EQ(r.substepTimes.size(), 1u);  // the initialisation's only
}

// ---- the order of calls --------------------------------------------------------------------

TEST(FrameLoop, CallOrderOfTheInitialisationAndOfAFrame) {
    auto events = std::make_shared<EventLog>();
    SimulationDriver d;
    d.container->setFrameRange(0, 2);
    d.extraModules.push_back(std::make_shared<RecordingChannel>("c", events));
    d.extraModules.push_back(std::make_shared<RecordingModule>("m", events));
    d.trace = [events](const std::string& call) { events->push_back(call); };
    ASSERT_TRUE(d.simulate());

    const std::vector<std::string> init = {
        "c.domainChanged(0,0,0)", "m.domainChanged(0,0,0)", "substepDone",
        "c.reset", "m.reset", "c.frameBegin", "m.frameBegin", "c.substepBegin", "m.substepBegin",
        "updateObjects", "c.afterObjects", "m.afterObjects", "c.diffuse",
        "c.finishSources", "c.afterEmission", "m.afterEmission", "substepDone",
        "c.substepEnd", "m.substepEnd", "c.frameEnd", "m.frameEnd", "storeFrame"};
    auto frame = [](bool beforeEnd) {
        std::vector<std::string> f = {
            "c.frameBegin", "m.frameBegin", "c.substepBegin", "m.substepBegin",
            "c.beforeAdvection", "m.beforeAdvection", "c.advect", "c.afterAdvection", "m.afterAdvection",
            "updateObjects", "c.afterObjects", "m.afterObjects", "c.diffuse",
            "c.finishSources", "c.afterEmission", "m.afterEmission"};
        // After the last frame's object update the scene stands at the end.
        if (beforeEnd) f.push_back("substepDone");
        for (const char* s : {"c.substepEnd", "m.substepEnd", "storeFrame", "c.frameEnd", "m.frameEnd"}) {
            f.push_back(s);
        }
        return f;
    };
    std::vector<std::string> expected = init;
    for (const auto& f : {frame(true), frame(false)}) expected.insert(expected.end(), f.begin(), f.end());
    EXPECT_EQ(*events, expected);
}

// ---- stop and abort ------------------------------------------------------------------------

TEST(FrameLoop, StopCompletesAndStoresTheFrame) {
    test::LogCapture log;
    LoopRun r(0, 10);
    // During the second simulated frame.
    r.module->triggers.push_back(Trigger{"afterObjects", 3, [&r] { r.driver.requestStop(); }});
    int finished = 0, stopped = 0;
    r.driver.finishedListeners.push_back([&] { ++finished; });
    r.driver.stoppedListeners.push_back([&] { ++stopped; });
    ASSERT_TRUE(r.driver.simulate());
    EXPECT_EQ(r.driver.storedFrames.size(), 3u);
    EXPECT_EQ(r.driver.frameTimings.size(), 2u);
    EXPECT_EQ(finished, 0);
    EXPECT_EQ(stopped, 1);
    EXPECT_TRUE(r.driver.restartStateDueAtFinish);
    EXPECT_EQ(r.module->triggers.back().seen, 3);
    const auto lines = log.lines();
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.rfind("2F #1 ", 0) == 0; }),
              lines.end());
}

TEST(FrameLoop, AbortAbandonsTheFrameAndKeepsNoRestartState) {
    LoopRun r(0, 10);
    r.module->triggers.push_back(Trigger{"afterObjects", 3, [&r] { r.driver.requestAbort(); }});
    int finished = 0, stopped = 0;
    r.driver.finishedListeners.push_back([&] { ++finished; });
    r.driver.stoppedListeners.push_back([&] { ++stopped; });
    ASSERT_TRUE(r.driver.simulate());
    EXPECT_EQ(r.driver.storedFrames.size(), 2u);  // initial state and frame 1
    EXPECT_EQ(r.driver.frameTimings.size(), 1u);
    EXPECT_EQ(finished, 0);
    EXPECT_EQ(stopped, 1);
    EXPECT_FALSE(r.driver.restartStateDueAtFinish);
    // Nothing after the phase that saw the abort.
    EXPECT_EQ(r.events->back(), "m.afterObjects");
}

// ---- reports -------------------------------------------------------------------------------

TEST(FrameTimingLine, FormatOfThePhaseTimes) {
    FrameTiming t;
    t.frame = 12;
    t.steps = 3;
    t.times = {{"obj", 0.0012}, {"src", 0.0451},    {"sol", 0.0},   {"res", 0.000311}, {"beg", 0.0002},
               {"cad", 0.012},  {"cna", 0.0031},    {"vad", 0.018}, {"vna", 0.0021},   {"prj", 0.21},
               {"sav", 0.043},  {"tot", 0.41234567}, {"out", 0.0009}};
    EXPECT_EQ(frame_timing_line(t),
              "12F #3 obj(0.0012) src(0.0451) sol(0) res(0.000311) beg(0.0002) cad(0.012) cna(0.0031) "
              "vad(0.018) vna(0.0021) prj(0.21) sav(0.043) tot(0.412) out(0.0009)");
}

TEST(FrameLoop, EachFrameLogsTransfersDeviceAndTimes) {
    test::LogCapture log;
    LoopRun r(0, 2);
    ASSERT_TRUE(r.driver.simulate());
    const auto lines = log.lines();
    const std::string device = device_display_name(current_thread_id());  // the driver's CPU thread
    std::vector<size_t> at;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind("CPU->GPU ", 0) == 0) at.push_back(i);
    }
    ASSERT_EQ(at.size(), 2u);
    const std::regex timing(
        R"(\dF #1 obj\(\S+\) src\(\S+\) sol\(\S+\) res\(\S+\) beg\(\S+\) cad\(\S+\) cna\(\S+\) )"
        R"(vad\(\S+\) vna\(\S+\) prj\(\S+\) sav\(\S+\) tot\(\S+\) out\(\S+\))");
    for (size_t k = 0; k < 2; ++k) {
        ASSERT_LT(at[k] + 2, lines.size());
        EXPECT_EQ(lines[at[k]], "CPU->GPU 0, GPU->CPU 0");
        EXPECT_EQ(lines[at[k] + 1], "Sim using " + device);
        EXPECT_TRUE(std::regex_match(lines[at[k] + 2], timing)) << lines[at[k] + 2];
        EXPECT_EQ(lines[at[k] + 2][0], char('1' + k));
    }

    // The phases lie inside the frame: their sum never exceeds its total.
    for (const auto& t : r.driver.frameTimings) {
        double phases = 0.0;
        for (const char* key : {"obj", "src", "sol", "res", "beg", "cad", "cna", "vad", "sav"}) {
            phases += t->times.at(key);
        }
        EXPECT_LE(phases, t->times.at("tot") * (1.0 + 1e-9));
        EXPECT_EQ(t->times.size(), 13u);
        EXPECT_EQ(t->device, device);
        EXPECT_TRUE(t->box.empty());
    }
}

TEST(FrameLoop, ProgressReachesListenersWithinEachSubstep) {
    LoopRun r(0, 1);
    r.driver.container->settings.max_substeps = 4;
    r.setSpeed(6.0);  // three sub-steps
    std::vector<std::pair<int, int>> positions;  // (step, steps) of the frame
    r.driver.progressListeners.push_back([&](std::shared_ptr<SimProgressMonitor> p) {
        positions.emplace_back(p->current_frame, p->done_frame);
    });
    ASSERT_TRUE(r.driver.simulate());
    // 9 reports per sub-step and one at the end of the frame; the first
    // frame reports none.
    ASSERT_EQ(positions.size(), 3u * 9u + 1u);
    EXPECT_EQ(positions.back(), std::make_pair(0, 1));  // the frame is done
}

// ---- the adaptive domain's expansion box -----------------------------------------------------

TEST(ExpansionBox, GrowsTheContentByTheExpansionAndShiftsByOne) {
    IntBox content;
    content.min = Int3{2, 2, 2};
    content.max = Int3{4, 4, 4};  // 27 cells
    // 27 cells of sum 27 over one second double the volume: f = 2,
    // d = sqrt(3) * 2 - 1, h' = 1 + d on every axis.
    const IntBox b = expansion_box(content, 27.0, 1.0, Int3{10, 0, -5});
    EXPECT_EQ(b.min, (Int3{-1 + 11, -1 + 1, -1 - 4}));
    EXPECT_EQ(b.max, (Int3{7 + 11, 7 + 1, 7 - 4}));
    EXPECT_TRUE(expansion_box(content, 0.0, 1.0, Int3{0, 0, 0}).empty());
    EXPECT_TRUE(expansion_box(content, -5.0, 1.0, Int3{0, 0, 0}).empty());
}

// An enormous or infinite expansion gives a box around the content whose
// bounds leave room for the arithmetic done on boxes (extents, margins).
TEST(ExpansionBox, EnormousExpansionStaysInRange) {
    const double inf = std::numeric_limits<double>::infinity();
    IntBox cube;
    cube.min = Int3{2, 2, 2};
    cube.max = Int3{4, 4, 4};
    IntBox cell;
    cell.min = cell.max = Int3{3, 3, 3};
    const struct {
        IntBox content;
        double sum, time_step;
    } cases[] = {{cube, 1e30, 1.0}, {cube, inf, 1.0}, {cube, 27.0, 1e300}, {cube, 1e300, 1e300},
                 {cell, inf, 1.0}, {cell, 1e30, 1e30}};
    const Int3 origin{-10, 0, 5};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "content " << c.content.min << c.content.max << " sum " << c.sum
                                        << " time step " << c.time_step);
        const IntBox b = expansion_box(c.content, c.sum, c.time_step, origin);
        ASSERT_FALSE(b.empty());
        EXPECT_LE(b.min.x, c.content.min.x + origin.x + 1);
        EXPECT_GE(b.max.z, c.content.max.z + origin.z + 1);
        for (int32_t bound : {b.min.x, b.max.x, b.min.y, b.max.y, b.min.z, b.max.z}) {
            EXPECT_GT(bound, std::numeric_limits<int32_t>::min() / 2);
            EXPECT_LT(bound, std::numeric_limits<int32_t>::max() / 2);
        }
    }
}

// The sources gathered on the thread's side give the same box there as on
// the CPU, from the content box and the sum of the divergence.
class ExpansionBoxOnEitherSide : public test::EmulatedDevices {
protected:
    void TearDown() override {
        set_thread_device(-1);
        clear_field_pool_registries();
        EmulatedDevices::TearDown();
    }
};

TEST_F(ExpansionBoxOnEitherSide, ComesFromTheDivergenceSources) {
    for (int device : {-1, 0}) {
        set_thread_device(device);
        SimulationDriver d;
        d.params.domain_box = IntBox{{10, 0, -5}, {18, 7, 2}};
        d.params.time_step = 1.0;
        auto sources = std::make_shared<FieldT<float>>(9, 8, 8);
        sources->fill(0.0f);
        for (int k = 2; k <= 4; ++k)
            for (int j = 2; j <= 4; ++j)
                for (int i = 2; i <= 4; ++i) (*sources)(i, j, k) = 1.0f;
        d.divergence = MField(sources);
        // As ExpansionBox above: 27 cells of sum 27 double their volume.
        const IntBox b = d.expansionBox();
        EXPECT_EQ(b.min, (Int3{-1 + 11, -1 + 1, -1 - 4})) << device;
        EXPECT_EQ(b.max, (Int3{7 + 11, 7 + 1, 7 - 4})) << device;
        EXPECT_EQ(d.divergence.memory_type(),
                  device < 0 ? FieldMemoryType::CPU : FieldMemoryType::CUDA);
        // Sources that take volume away do not expand it.
        mfield_scal_into(d.divergence, -1.0f, d.divergence);
        EXPECT_TRUE(d.expansionBox().empty()) << device;
        d.divergence.clear();
        EXPECT_TRUE(d.expansionBox().empty()) << device;
    }
}

}  // namespace
