/*
 * Tests how SimulationPipelineManager combines its modules and how it ends a run that is refused
 * or fails. The field, force, channel and transform tests drive a TestManager directly and feed it
 * uniform fields, so the value of one cell shows which contributions arrived. The start and run
 * tests plant an error, a refusal or a thread that does not start, then follow it through the log,
 * the failure report and the finish. Runs that need settings or frames use SimulationDriver, the
 * others TestManager. A test makes its own manager or driver, so no state passes from one to the
 * next.
 */
#include "Core/simulation/pipeline/simulation_pipeline_manager.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "Core/simulation/modules/scalar_fluid_channel.h"
#include "Core/simulation/modules/velocity_field.h"
#include "Core/util/common/exception.h"
#include "tests/Core/simulation/pipeline_test_modules.h"
#include "tests/driver/sim_driver.h"
#include "tests/support/log_capture.h"

using namespace nbx;
using nbx::driver::DriverContainer;
using nbx::driver::SimulationDriver;

namespace {

// The manager with the host's operations answered in place, no thread.
class TestManager : public SimulationPipelineManager {
public:
    // When set, its answer replaces the base preparation altogether; when empty, the base class
    // prepares as usual.
    std::function<bool()> onPrepare;
    // Runs before the base class's finish, so a hook that throws also keeps the base finish from
    // running.
    std::function<void()> onFinish;
    bool threadStarts = true;
    int finishes = 0;
    int failures = 0;
    DriverContainer container;

    // Only gives the answer; no thread is made, so run() happens only where a test calls it.
    bool startThread() override { return threadStarts; }
    // The host's clock is reduced to plain assignment: the target time is reached at once, with no
    // scene to evaluate.
    void setTime(FrameTime& current, const FrameTime& target) override { current = target; }
    void advanceTime(FrameTime& current, const Rational& step) override {
        current = driver::advance_frame_time(current, step);
    }
    // Agrees to any warning, so that none can turn a start into a refusal.
    bool confirmWarning(const std::string&) override { return true; }
    void reportFailure() override { ++failures; }
    FluidContainer& fluidContainer() override { return container; }
    bool prepare() override { return onPrepare ? onPrepare() : SimulationPipelineManager::prepare(); }
    // Counts first, so that a finish whose hook throws is still counted.
    void finish() override {
        ++finishes;
        if (onFinish) onFinish();
        SimulationPipelineManager::finish();
    }
};

// Gives a field with CPU storage and one value in all its cells. The tests rely on that uniformity
// when they read a single cell back.
MField cpu_field(Int3 size, float value) {
    MField f;
    f.allocate(FieldMemoryType::CPU, size);
    f.cpu().fill(value);
    return f;
}

// Reads only the first stored value, which stands for the whole field as long as only uniform
// fields and scalars were added to it.
float first_cell(MField& f) { return f.cpu().data()[0]; }

// A module that offers one field under one name. The remaining FieldSet answers are fixed fillers,
// since the lookup tests ask for fields only.
class NamedField : public SimulationModule, public FieldSet {
public:
    NamedField(std::string name, MField field) : name_(std::move(name)), field_(field) {}
    // Any other name gives an MField without storage, which the lookup passes over just as it does
    // a matching name without storage.
    MField get_field(const std::string& name) override { return name == name_ ? field_ : MField(); }
    double voxel_size() override { return 1.0; }
    IntBox bbox() override { return IntBox(); }
    double time_seconds() override { return 0.0; }
    double frame_duration() override { return 0.0; }
    FrameTime frame_time() override { return FrameTime(); }

private:
    std::string name_;
    MField field_;
};

// A velocity emitter that counts how often it is asked and, if told to, raises the divergence by 1
// in every cell.
class DivergenceSource : public SimulationModule, public VelocityEmitter {
public:
    explicit DivergenceSource(bool adds) : adds_(adds) {}
    void addForces(VelocityField&) override { ++forceCalls; }
    // The result says whether anything was added. The call is counted either way, so a test can
    // tell an emitter that had nothing to add from one that was never asked.
    bool addDivergence(MField& d) override {
        ++calls;
        if (adds_) d.cpu().add_scalar(d.cpu(), 1.0f);
        return adds_;
    }
    int calls = 0;
    int forceCalls = 0;

private:
    bool adds_;
};

// ---- field set and forces ---------------------------------------------------------

TEST(PipelineManager, FieldLookupTakesTheFirstModuleHoldingStorage) {
    // Three modules share one name. The first has no storage and must be skipped; reading 1 rather
    // than 2 from the result then shows that the order of adding decides between the other two.
    TestManager m;
    m.addModule(std::make_shared<NamedField>("density", MField()));  // no storage
    m.addModule(std::make_shared<NamedField>("density", cpu_field({2, 2, 2}, 1.0f)));
    m.addModule(std::make_shared<NamedField>("density", cpu_field({2, 2, 2}, 2.0f)));
    MField f = m.field("density");
    ASSERT_TRUE(f.valid());
    EXPECT_EQ(first_cell(f), 1.0f);
    EXPECT_FALSE(m.field("").valid());
    // No module answers to this name, so the result is a field without storage rather than an
    // error.
    EXPECT_FALSE(m.field("fuel").valid());
}

TEST(PipelineManager, DivergenceGathersEveryEmitterAndTheWorkField) {
    TestManager m;
    MField d = cpu_field({4, 4, 4}, 0.0f);
    // With no emitter and no work field the answer is false and the field keeps its zeros.
    EXPECT_FALSE(m.addDivergence(d));
    EXPECT_EQ(first_cell(d), 0.0f);

    auto quiet = std::make_shared<DivergenceSource>(false);
    auto source = std::make_shared<DivergenceSource>(true);
    // The emitter that adds goes in first on purpose: a gathering that stopped at the first true
    // would leave quiet->calls at 0.
    m.addModule(source);
    m.addModule(quiet);
    EXPECT_TRUE(m.addDivergence(d));
    EXPECT_EQ(quiet->calls, 1);  // a later emitter is asked too
    EXPECT_EQ(first_cell(d), 1.0f);

    // The field d is not cleared between the calls: it holds 1.0 from the first, then gains 1.0
    // from the source and 0.5 from this work field, which makes 2.5.
    m.divergence = cpu_field({4, 4, 4}, 0.5f);
    EXPECT_TRUE(m.addDivergence(d));
    EXPECT_EQ(first_cell(d), 2.5f);
    EXPECT_TRUE(m.divergence.valid());  // serves every call of the sub-step
}

// Sizes follow the staggered grid: for 4 x 4 x 4 cells each component has one more layer of faces
// along its own axis, and a force field has the size of the component it acts on.
TEST(PipelineManager, ForcesReachTheVelocityAndTheForceFieldsAreReleased) {
    TestManager m;
    auto emitter = std::make_shared<DivergenceSource>(false);
    m.addModule(emitter);
    VelocityField velocity(&m);
    velocity.u = cpu_field({5, 4, 4}, 1.0f);
    velocity.v = cpu_field({4, 5, 4}, 1.0f);
    velocity.w = cpu_field({4, 4, 5}, 1.0f);
    // forceV is left without storage, so the v component also shows that a missing force field is
    // skipped.
    m.forceU = cpu_field({5, 4, 4}, 0.5f);
    m.forceW = cpu_field({4, 4, 5}, -1.0f);

    m.params.upres = true;  // the velocity comes from the cache: nothing
    m.addForces(velocity);
    EXPECT_EQ(emitter->forceCalls, 0);
    EXPECT_EQ(first_cell(velocity.u), 1.0f);
    EXPECT_TRUE(m.forceU.valid());

    // Now the emitters are asked and the forces added: u becomes 1 + 0.5 = 1.5, w becomes 1 - 1 =
    // 0, and v stays 1. The force fields are released afterwards, so another call cannot add them
    // twice.
    m.params.upres = false;
    m.addForces(velocity);
    EXPECT_EQ(emitter->forceCalls, 1);
    EXPECT_EQ(first_cell(velocity.u), 1.5f);
    EXPECT_EQ(first_cell(velocity.v), 1.0f);
    EXPECT_EQ(first_cell(velocity.w), 0.0f);
    EXPECT_FALSE(m.forceU.valid());
    EXPECT_FALSE(m.forceW.valid());
}

// ---- modules ---------------------------------------------------------------------------

TEST(PipelineManager, ChannelJoinsEveryRoleAndGetsAFreshRecord) {
    // The buoyancy of 3 set before the channel joins must be gone afterwards, because joining
    // replaces the record of that name by a default one. Parameters therefore have to be set after
    // addModule to last.
    TestManager m;
    m.params.channel_parameters["density"].buoyancy = 3.0;
    auto density = std::make_shared<ScalarFluidChannel>(&m, "density");
    m.addModule(density);
    EXPECT_EQ(m.modules.size(), 1u);
    EXPECT_EQ(m.fieldSets.size(), 1u);
    EXPECT_EQ(m.channels.size(), 1u);
    EXPECT_EQ(m.persistents.size(), 1u);
    EXPECT_EQ(m.emitters.size(), 1u);
    EXPECT_EQ(m.params.channel_parameters["density"].buoyancy, 0.0);

    // Set after joining, this value survives clearModules, which empties the module lists but
    // leaves the parameter records alone.
    m.params.channel_parameters["density"].buoyancy = 2.0;
    m.clearModules();
    EXPECT_TRUE(m.modules.empty() && m.channels.empty() && m.emitters.empty());
    EXPECT_EQ(m.params.channel_parameters["density"].buoyancy, 2.0);
}

struct OrderCase {
    std::vector<std::string> names;  // in the order added
    // Pairs of source and target channel; a target need not be among the names.
    std::vector<std::pair<std::string, std::string>> conversions;
    std::vector<std::string> expected;
};

class ChannelOrder : public ::testing::TestWithParam<OrderCase> {};

// The channels go straight to sort_channels and not through addModule, which would replace their
// parameter records. The conversions are written after the channels are made, so the sort has to
// see the records as they stand when it is called.
TEST_P(ChannelOrder, ConvertingChannelsComeFirstThenNames) {
    const OrderCase& k = GetParam();
    TestManager m;
    std::vector<std::shared_ptr<FluidChannel>> channels;
    for (const auto& n : k.names) channels.push_back(std::make_shared<ScalarFluidChannel>(&m, n));
    for (const auto& [from, to] : k.conversions) {
        m.params.channel_parameters[from].conversions[to] = ChannelConversion{1.0, false};
    }
    sort_channels(channels);
    std::vector<std::string> order;
    for (auto& c : channels) order.push_back(c->name());
    EXPECT_EQ(order, k.expected);
}

// In the first row nothing converts into fuel, so it leads; burn waits for fuel alone and follows.
// Density and temperature are then both free, and the name decides. The target "divergence" is no
// channel in the list and imposes nothing. In the fourth row b and c are free at first, so b goes
// first by name, then c, and a only after c.
INSTANTIATE_TEST_SUITE_P(
    Table, ChannelOrder,
    ::testing::Values(
        // the host's four channels as the container converts them
        OrderCase{{"temperature", "density", "fuel", "burn"},
                  {{"fuel", "burn"}, {"fuel", "temperature"}, {"burn", "temperature"},
                   {"burn", "density"}, {"temperature", "divergence"}},
                  {"fuel", "burn", "density", "temperature"}},
        // no conversions: by name
        OrderCase{{"temperature", "density", "fuel", "burn"}, {}, {"burn", "density", "fuel", "temperature"}},
        // mutual conversions impose nothing
        OrderCase{{"b", "a"}, {{"a", "b"}, {"b", "a"}}, {"a", "b"}},
        // "c" converts into "a" while "b" is unrelated: a pairwise ordering
        // would be cyclic; c still precedes a
        OrderCase{{"a", "b", "c"}, {{"c", "a"}}, {"b", "c", "a"}},
        // a three-cycle is broken at the smallest name
        OrderCase{{"x", "y", "z"}, {{"x", "y"}, {"y", "z"}, {"z", "x"}}, {"x", "y", "z"}}));

// ---- transforms ---------------------------------------------------------------------------

TEST(PipelineManager, WorldToGridAndDomain) {
    // The cell size in world units is the grid's scale times the voxel size, 2 * 0.5 = 1. The
    // point (13, 2, -4) less the translation (10, 0, -4) is (3, 2, 0), and dividing by 1 leaves
    // those cell coordinates.
    TestManager m;
    m.container.gridToWorld.m = Matrix3d{Vec3d{2, 0, 0}, Vec3d{0, 2, 0}, Vec3d{0, 0, 2}};
    m.container.gridToWorld.t = Vec3d{10, 0, -4};
    m.params.voxel_size = 0.5;  // one cell is one world unit
    const Vec3d cell = transform_point(m.worldToGrid(), Vec3d{13, 2, -4});
    EXPECT_DOUBLE_EQ(cell.x(), 3.0);
    EXPECT_DOUBLE_EQ(cell.y(), 2.0);
    EXPECT_DOUBLE_EQ(cell.z(), 0.0);

    // Without a domain the two agree; with one, its minimum is the origin.
    const Transform3d d0 = m.worldToDomain();
    EXPECT_EQ(d0.t.x(), m.worldToGrid().t.x());
    // Domain coordinates are the grid coordinates less the box minimum: (3, 2, 0) - (1, 2, -3) =
    // (2, 0, 3).
    m.params.domain_box.min = Int3{1, 2, -3};
    m.params.domain_box.max = Int3{9, 9, 9};
    const Vec3d local = transform_point(m.worldToDomain(), Vec3d{13, 2, -4});
    EXPECT_DOUBLE_EQ(local.x(), 2.0);
    EXPECT_DOUBLE_EQ(local.y(), 0.0);
    EXPECT_DOUBLE_EQ(local.z(), 3.0);
}

// ---- start and run --------------------------------------------------------------------------

TEST(PipelineStart, RefusedPreparationEndsWithoutReportOrFinish) {
    // A preparation that returns false is a refusal and not a failure, unlike one that throws:
    // start() gives false, but neither the failure report nor the finish runs.
    TestManager m;
    m.onPrepare = [] { return false; };
    EXPECT_FALSE(m.start());
    EXPECT_EQ(m.failures, 0);
    EXPECT_EQ(m.finishes, 0);
}

// An error, the log's line for it in the texts the support staff know, and
// what the user is told (logged beside it): what failed, and the error
// without the class name or the source line.
struct ThrowCase {
    // Throws when called. StartFailure plants it where the settings are read, RunFailure in a
    // module's substepBegin.
    std::function<void()> raise;
    std::string line;
    std::string told;
};

class StartFailure : public ::testing::TestWithParam<ThrowCase> {};

// The error is raised while the run is being prepared, so start() itself must catch it and return
// false. The log's technical line comes first and the user's text second.
TEST_P(StartFailure, LogsReportsOnceAndFinishes) {
    test::LogCapture log;
    SimulationDriver d;
    const auto raise = GetParam().raise;
    d.container->onSettings = [raise](const SimulationParameters&, SimulationParameters&) { raise(); };
    int finished = 0;
    d.finishedListeners.push_back([&] { ++finished; });
    EXPECT_FALSE(d.start());
    EXPECT_EQ(d.failureReports, 1);
    EXPECT_EQ(finished, 1);  // the host's finish ran
    EXPECT_FALSE(d.running);
    EXPECT_EQ(log.errors(), (std::vector<std::string>{GetParam().line, "Simulation failed: " + GetParam().told}));
    EXPECT_EQ(d.failureText, GetParam().told);
    // The console hears of it once, from the host's failure report.
    EXPECT_EQ(log.shown(), std::vector<std::string>{});
}

// The rows cover three kinds of error: an Exception with its message, file and line, a standard
// exception with only its what() text, and a thrown int with no text at all, which needs the fixed
// wording.
INSTANTIATE_TEST_SUITE_P(
    Errors, StartFailure,
    ::testing::Values(
        ThrowCase{[] { throw Exception("no settings", "Core/x.cpp", 7, "Exception"); },
                  "Exception during simulation: Exception in Core/x.cpp:7: no settings",
                  "the run could not be prepared: no settings"},
        ThrowCase{[] { throw std::runtime_error("bad"); }, "std::exception during simulation bad",
                  "the run could not be prepared: bad"},
        ThrowCase{[] { throw 42; }, "Unknown exception during simulation",
                  "the run could not be prepared: an unknown error"}));

// Here preparation succeeds and nothing is thrown, so the log holds a single line, without the
// "Simulation failed" line that a thrown error adds.
TEST(PipelineStart, ThreadThatDoesNotStartFailsTheRunOnce) {
    test::LogCapture log;
    driver::DriverOptions o;
    o.threadStarts = false;
    SimulationDriver d(o);
    EXPECT_FALSE(d.start());
    EXPECT_EQ(d.failureReports, 1);
    EXPECT_FALSE(d.running);
    // The run never ran: no restart state may replace an earlier one.
    EXPECT_FALSE(d.restartStateDueAtFinish);
    EXPECT_EQ(log.errors(), std::vector<std::string>{"Failed to start the simulation thread"});
}

// Two things go wrong, but the failure count stays at 1: the error from the finish is caught
// inside start() and adds a log line after the first one, not a second report.
TEST(PipelineStart, FinishErrorOfAFailedStartIsOnlyLogged) {
    test::LogCapture log;
    TestManager m;
    m.threadStarts = false;
    m.onFinish = [] { throw std::logic_error("cleanup"); };
    EXPECT_FALSE(m.start());
    EXPECT_EQ(m.failures, 1);
    EXPECT_EQ(log.errors(), (std::vector<std::string>{"Failed to start the simulation thread",
                                                       "Exception during simulation cleanup: cleanup"}));
}

// run() is called without a start. It must return before it records a thread id or reaches the
// finish, as there is no run to clean up.
TEST(PipelineRun, NotRunningReturnsWithoutFinish) {
    TestManager m;
    m.run();
    EXPECT_EQ(m.finishes, 0);
    EXPECT_EQ(m.simulationThreadId, 0);
}

class RunFailure : public ::testing::TestWithParam<ThrowCase> {};

// The first substepBegin belongs to the initialisation, so a trigger on the second one fires in
// the first simulated frame. That is why one stored frame is left and the texts name frame 1.
// simulate() still returns true; the failure shows in the report count and the failure text.
TEST_P(RunFailure, FrameErrorIsLoggedReportedOnceAndFinished) {
    test::LogCapture log;
    auto events = std::make_shared<test::EventLog>();
    auto module = std::make_shared<test::RecordingModule>("m", events);
    module->triggers.push_back(test::Trigger{"substepBegin", 2, GetParam().raise});
    SimulationDriver d;
    d.extraModules.push_back(module);
    EXPECT_TRUE(d.simulate());
    EXPECT_EQ(d.failureReports, 1);
    EXPECT_EQ(d.storedFrames.size(), 1u);  // the initial state only
    EXPECT_FALSE(d.running);
    EXPECT_EQ(log.errors(), (std::vector<std::string>{GetParam().line, "Simulation failed: " + GetParam().told}));
    EXPECT_EQ(d.failureText, GetParam().told);
    EXPECT_EQ(log.shown(), std::vector<std::string>{});
}

// The frame that failed is the one after the initial state (frame 0).
INSTANTIATE_TEST_SUITE_P(
    Errors, RunFailure,
    ::testing::Values(
        ThrowCase{[] { throw Exception("broken", "Core/y.cpp", 3, "Exception"); },
                  "Exception during simulation: Exception in Core/y.cpp:3: broken",
                  "frame 1 could not be simulated: broken"},
        // A fault of the program says so, not its class or source line.
        ThrowCase{[] { throw FieldDimensionMismatchException("Core/math/field.h", 744); },
                  "Exception during simulation: FieldDimensionMismatchException in Core/math/field.h:744: ",
                  "frame 1 could not be simulated: an internal error"},
        ThrowCase{[] { throw std::out_of_range("vector::_M_range_check"); },
                  "Exception during simulation vector::_M_range_check",
                  "frame 1 could not be simulated: an internal error"},
        ThrowCase{[] { throw std::bad_alloc(); }, "Exception during simulation std::bad_alloc",
                  "frame 1 could not be simulated: not enough memory"},
        ThrowCase{[] { throw std::runtime_error("bad"); }, "Exception during simulation bad",
                  "frame 1 could not be simulated: bad"},
        ThrowCase{[] { throw 7; }, "Unknown exception during simulation",
                  "frame 1 could not be simulated: an unknown error"}));

}  // namespace
