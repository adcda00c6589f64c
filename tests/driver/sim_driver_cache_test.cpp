// Runs through the driver into a cache directory: every frame and the
// restart state on disk, a continued run that matches an uninterrupted one,
// the restart state kept by an aborted run, a bad restart state refused,
// and low-memory runs that write their frames at once.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include <boost/filesystem.hpp>

#include "Core/io/simulation_cache.h"
#include "Core/io/simulation_cache_frame.h"
#include "Core/util/system/system_util.h"
#include "tests/driver/scene_objects.h"
#include "tests/driver/sim_driver.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_env.h"

using namespace nbx;
using namespace nbx::driver;
using namespace nbx::test;
namespace fs = boost::filesystem;

namespace {

constexpr int kCells = 20;

// A particle fountain in the lower middle of a closed box of kCells^3
// cells: a ring of particles rising at one cell per frame, emitting density
// and heat.
SceneEmitter fountain() {
    SceneEmitter e;
    e.thickness = 2.0;
    e.channelValues["density"] = {1.0, false};
    e.channelValues["temperature"] = {1.0, false};
    e.particles.push_back({[](double t) {
        std::vector<SceneParticle> list;
        for (int i = 0; i < 8; ++i) {
            SceneParticle p;
            const float a = float(i) * 0.785398f + float(t);
            p.position = Vec3f{1.0f + 0.3f * std::cos(a), 0.4f + 0.1f * float(i % 3), 1.0f + 0.3f * std::sin(a)};
            p.velocity = Vec3f{0.0f, 2.4f, 0.0f};
            list.push_back(p);
        }
        return list;
    }});
    return e;
}

struct RunPlan {
    fs::path dir;
    int64_t start = 0, end = 0;
    bool continueRun = false;
    bool lowMemory = false;
    // Called on the driver before it starts.
    std::function<void(SimulationDriver&)> setup = {};
};

struct RunResult {
    bool started = false;
    SimulationDriver::End end = SimulationDriver::End::None;
    int failureReports = 0;
    // The frame files in the directory when the run reported its end.
    size_t framesAtEnd = 0;
};

std::vector<fs::path> frame_files(const fs::path& dir);

// One run in a driver of its own; the run writes every frame it stored
// before it reports its end, so they are on disk when this returns.
RunResult run_into(const RunPlan& plan) {
    DriverOptions o;
    o.continueRun = plan.continueRun;
    o.storeInMemory = false;
    SimulationDriver d(o);
    DriverContainer& c = *d.container;
    c.cacheDirectory = plan.dir;
    c.setFrameRange(plan.start, plan.end);
    c.settings.container_box = IntBox{{0, 0, 0}, {kCells - 1, kCells - 1, kCells - 1}};
    c.settings.open_y_min = c.settings.open_y_max = 0;
    c.settings.no_trace_buffers = plan.lowMemory;
    c.settings.max_substeps = 3;
    d.scene.makeGroups = scene_groups({fountain()});
    RunResult r;
    for (auto* listeners : {&d.finishedListeners, &d.stoppedListeners})
        listeners->push_back([&r, dir = plan.dir] { r.framesAtEnd = frame_files(dir).size(); });
    if (plan.setup) plan.setup(d);
    r.started = d.simulate();
    r.end = d.end;
    r.failureReports = d.failureReports;
    return r;
}

std::vector<fs::path> frame_files(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        // Complete files only: a write in progress is a temporary beside them.
        if (name.find("nbx_sim_cache_") != std::string::npos && e.path().extension() == ".bcf")
            out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Two stored frames hold the same channels at the same cells with the same
// bits, and the same two times.
void expect_same_frame(const fs::path& a, const fs::path& b) {
    SimulationCacheFrame x(a, 3), y(b, 3);
    ASSERT_TRUE(x.read()) << a;
    ASSERT_TRUE(y.read()) << b;
    EXPECT_EQ(x.time().frame, y.time().frame);
    EXPECT_EQ(x.time().fraction, y.time().fraction);
    EXPECT_EQ(x.frame_time().frame, y.frame_time().frame);
    std::vector<std::string> names, others;
    for (const auto& entry : x.channels()) names.push_back(entry.first);
    for (const auto& entry : y.channels()) others.push_back(entry.first);
    ASSERT_EQ(names, others) << a;
    for (const std::string& name : names) {
        const CacheChannel &cx = x.channels().at(name), &cy = y.channels().at(name);
        EXPECT_EQ(cx.origin, cy.origin) << name;
        // A record without cells (the wind a restart state's velocity holds)
        // is its matrix.
        EXPECT_EQ(std::memcmp(cx.matrix.data(), cy.matrix.data(), sizeof cx.matrix), 0) << name;
        MField p = x.get_field(name), q = y.get_field(name);
        ASSERT_EQ(p.valid(), q.valid()) << name;
        if (!p.valid()) continue;
        ASSERT_EQ(p.dims(), q.dims()) << name;
        const FieldT<float>& f = p.cpu();
        const FieldT<float>& g = q.cpu();
        int64_t differing = 0;
        for (int k = 0; k < f.nz(); ++k)
            for (int j = 0; j < f.ny(); ++j)
                differing += std::memcmp(&f(0, j, k), &g(0, j, k), sizeof(float) * f.nx()) != 0;
        EXPECT_EQ(differing, 0) << name << " of " << a.filename() << ": rows that differ";
    }
}

fs::path frame_file(const fs::path& dir, int32_t frame) {
    SimulationCache cache;
    cache.set_cache_dir(dir);
    return cache.frame_path(frame);
}

std::string fraction_text(const Rational& r) { return std::to_string(r.num) + "/" + std::to_string(r.den); }

}  // namespace

TEST(DriverCacheRun, EveryFrameAndTheRestartStateAreWrittenAndAContinuedRunMatches) {
    const fs::path whole = make_temp_dir("whole"), parts = make_temp_dir("parts");
    const RunResult first = run_into({whole, 0, 8});
    ASSERT_TRUE(first.started);
    // The initial state and 8 frames, all of them on disk when the run says
    // it finished, not only once its cache lets go of them.
    EXPECT_EQ(first.framesAtEnd, 9u);
    EXPECT_EQ(frame_files(whole).size(), 9u);
    EXPECT_TRUE(fs::exists(whole / "LastSimState.bcf"));

    ASSERT_TRUE(run_into({parts, 0, 4}).started);
    RunPlan rest{parts, 0, 8, true};
    const RunResult r = run_into(rest);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.end, SimulationDriver::End::Finished);
    for (int32_t f = 5; f <= 8; ++f) expect_same_frame(frame_file(whole, f), frame_file(parts, f));
    // The two restart states also hold the velocity.
    expect_same_frame(whole / "LastSimState.bcf", parts / "LastSimState.bcf");
}

// Every stored frame holds its exact time: frame n at 24 frames per second
// and time scale s is n / 24 x s seconds of simulated time, one frame every
// s / 24 seconds, however the doubles of the steps summed. At time scale 0
// no time passes; those frames hold the scene's time, and read back.
TEST(DriverCacheRun, EveryFrameStoresItsExactTime) {
    const struct {
        double scale;
        Rational frame_length;
    } cases[] = {{1.0, Rational(1, 24)}, {0.5, Rational(1, 48)}, {3.0, Rational(1, 8)}, {0.0, Rational(1, 24)}};
    for (const auto& c : cases) {
        SCOPED_TRACE("time scale " + std::to_string(c.scale));
        const fs::path dir = make_temp_dir("times");
        RunPlan plan{dir, 0, 6};
        plan.setup = [&](SimulationDriver& d) { d.container->settings.time_scale = c.scale; };
        ASSERT_TRUE(run_into(plan).started);
        for (int32_t n = 0; n <= 6; ++n) {
            SimulationCacheFrame f(frame_file(dir, n), 3);
            ASSERT_TRUE(f.read()) << "frame " << n;
            EXPECT_EQ(fraction_text(f.time().to_rational()), fraction_text(Rational(n, 1) * c.frame_length))
                << "frame " << n;
            EXPECT_EQ(fraction_text(f.time().rate), fraction_text(reciprocal(c.frame_length))) << "frame " << n;
        }
    }
}

// The frame files of two identical runs are the same bytes, whatever the
// heap held before: no heap contents may reach a cell or a stored padding.
TEST(DriverCacheRun, IdenticalRunsWriteIdenticalFiles) {
    const fs::path first = make_temp_dir("first"), second = make_temp_dir("second");
    ASSERT_TRUE(run_into({first, 0, 3}).started);
    // Heap blocks freed by the first run hold its values and pointers; fill
    // some more with a pattern so reused storage cannot pass for zero.
    for (int i = 0; i < 64; ++i) {
        std::vector<uint32_t> junk(size_t(4096) << (i % 6), 0xA5A5A5A5u);
        volatile uint32_t last = junk.back();
        (void)last;
    }
    ASSERT_TRUE(run_into({second, 0, 3}).started);
    const std::vector<fs::path> a = frame_files(first), b = frame_files(second);
    ASSERT_EQ(a.size(), 4u);
    ASSERT_EQ(b.size(), a.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_TRUE(read_file(a[i].string()) == read_file(b[i].string())) << a[i].filename();
    }
    EXPECT_TRUE(read_file((first / "LastSimState.bcf").string()) ==
                read_file((second / "LastSimState.bcf").string()));
}

TEST(DriverCacheRun, AnAbortedRunKeepsThePreviousRestartState) {
    const fs::path dir = make_temp_dir("abort");
    ASSERT_TRUE(run_into({dir, 0, 2}).started);
    const std::string before = read_file((dir / "LastSimState.bcf").string());
    ASSERT_FALSE(before.empty());
    RunPlan plan{dir, 0, 6, true};
    plan.setup = [](SimulationDriver& d) {
        d.trace = [&d, n = 0](const std::string& call) mutable {
            if (call == "updateObjects" && ++n == 2) d.requestAbort();
        };
    };
    const RunResult r = run_into(plan);
    EXPECT_EQ(r.end, SimulationDriver::End::Stopped);
    EXPECT_TRUE(read_file((dir / "LastSimState.bcf").string()) == before);
}

// Frames held by readers cannot leave the frame cache, so the next frame
// waits for room; an abort then abandons that frame and ends the run as
// aborted, never as a failed run. The readers let go once the frame is
// abandoned, as a renderer does when it is done.
TEST(DriverCacheRun, AnAbortWhileTheFrameCacheIsFullEndsTheRunAsStopped) {
    const fs::path dir = make_temp_dir("full");
    RunPlan plan{dir, 0, 8};
    plan.setup = [](SimulationDriver& d) {
        auto held = std::make_shared<std::vector<seqcache::Handle>>();
        d.storeHook = [&d, held](SimulationPipelineManager& m) {
            std::vector<seqcache::Handle>& readers = *held;
            SequenceCache& cache = d.params.cache->sequence_cache();
            if (!readers.empty() || m.params.current_time.frame > 0)
                readers.push_back(cache.get(int32_t(m.params.current_time.frame) - 1));
            if (readers.size() == cache.limits().capacity) d.requestAbort();
            m.SimulationPipelineManager::storeFrame();
            if (readers.size() == cache.limits().capacity) readers.clear();
        };
    };
    LogCapture log;
    const RunResult r = run_into(plan);
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.end, SimulationDriver::End::Stopped);
    EXPECT_EQ(r.failureReports, 0);
    int abandoned = 0;
    for (const std::string& l : log.lines()) abandoned += l.find("abandoned: the run was aborted") != std::string::npos;
    EXPECT_EQ(abandoned, 1);
}

TEST(DriverCacheRun, ARestartStateWithWrongChannelSizesFailsTheRunClearly) {
    const fs::path dir = make_temp_dir("bad");
    ASSERT_TRUE(run_into({dir, 0, 2}).started);
    {
        SimulationCacheFrame state(dir / "LastSimState.bcf", 3);
        ASSERT_TRUE(state.read());
        // Every channel in memory, so the rewritten file keeps them all.
        std::vector<std::string> names;
        for (const auto& entry : state.channels())
            if (entry.second.size.x > 0) names.push_back(entry.first);
        for (const std::string& name : names) ASSERT_TRUE(state.get_field(name).valid()) << name;
        const CacheChannel& density = state.channels().at("density");
        MField shorter;
        shorter.allocate(FieldMemoryType::CPU, Int3{density.size.x, density.size.y, density.size.z - 1});
        shorter.zero();
        Transform3d t = transform_identity();
        state.set_field(shorter, "density", density.origin, t);
        ASSERT_GT(state.write(), 0);
    }
    LogCapture log;
    const RunResult r = run_into({dir, 0, 6, true});
    EXPECT_FALSE(r.started);
    EXPECT_EQ(r.failureReports, 1);
    bool named = false;
    for (const std::string& e : log.errors())
        named = named || (e.rfind("Exception during simulation: ", 0) == 0 && e.find("\"density\"") != std::string::npos);
    EXPECT_TRUE(named);
}

// A grid far beyond memory, run anyway after the user's yes to the warning:
// the failed allocation fails the run with its message, and nothing
// afterwards touches the fields that were never made (no restart state is
// written from them: the state stays the empty one the run made as it
// started). The run stands in a machine whose memory and swap
// could hold the fields, as one that cannot refuses the run before it asks.
TEST(DriverCacheRun, AFailedAllocationFailsTheRunWithItsMessage) {
    struct LargeMachine {
        LargeMachine() { set_machine_memory_for_tests({uint64_t(1) << 62, 0}); }
        ~LargeMachine() { set_machine_memory_for_tests({}); }
    } large;
    RunPlan plan;
    plan.dir = make_temp_dir("huge");
    plan.end = 2;
    plan.setup = [](SimulationDriver& d) {
        // Each field needs more address space than any machine has.
        d.container->settings.container_box = IntBox{{0, 0, 0}, {49999, 49999, 49999}};
        d.container->settings.adaptive_domain = false;
    };
    LogCapture log;
    const RunResult r = run_into(plan);
    EXPECT_EQ(r.failureReports, 1);
    ASSERT_TRUE(fs::exists(plan.dir / "LastSimState.bcf"));
    EXPECT_EQ(fs::file_size(plan.dir / "LastSimState.bcf"), 0u);
    int said = 0;
    for (const std::string& e : log.errors()) said += e.find("std::bad_alloc") != std::string::npos;
    EXPECT_EQ(said, 1) << ::testing::PrintToString(log.errors());
}

TEST(DriverCacheRun, LowMemoryRunsWriteEachFrameAtOnce) {
    const fs::path dir = make_temp_dir("low");
    LogCapture log;
    ASSERT_TRUE(run_into({dir, 10, 12, false, true}).started);
    EXPECT_TRUE(fs::exists(frame_file(dir, 12)));
    int wrote = 0;
    for (const std::string& l : log.lines()) wrote += l.rfind("wrote frame 12(", 0) == 0;
    EXPECT_EQ(wrote, 1);
}

TEST(DriverCacheRun, AFrameThatCannotBeWrittenFailsTheRun) {
    const fs::path dir = make_temp_dir("gone");
    RunPlan plan{dir, 0, 3, false, true};
    // A folder takes the place of the second frame's file before it is
    // stored. (A directory that disappears fails the run with its own
    // message, before any write.)
    plan.setup = [](SimulationDriver& d) {
        d.trace = [&d, n = 0](const std::string& call) mutable {
            if (call == "storeFrame" && ++n == 2) fs::create_directories(d.params.cache->frame_path(1));
        };
    };
    LogCapture log;
    const RunResult r = run_into(plan);
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.failureReports, 1);
    int failed = 0;
    for (const std::string& e : log.errors()) failed += e.rfind("IOW: Failed to write file ", 0) == 0;
    EXPECT_GE(failed, 1);
    for (const std::string& l : log.lines()) EXPECT_EQ(l.rfind("wrote frame 1(", 0), std::string::npos) << l;
}
