// Whole runs of the smoke scene through the driver: a hot blob in a closed
// box rises, keeps its smoke and leaves a divergence-free velocity, on one
// thread or many, with shared back-traces or without, on the CPU or an
// emulated GPU, and a GPU that runs out of memory mid-run hands the run to
// the CPU.
//
// The box has 32^3 cells here so the suite stays fast; NBX_SMOKE_CELLS runs
// the same checks at another size (64 for the full-size case).
#include <gtest/gtest.h>

#include <cuda_emulation.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Core/simulation/fluid_system.h"
#include "Core/simulation/fluid_tools3d.h"
#include "Core/util/system/system_util.h"
#include "tests/driver/smoke_scene.h"
#include "tests/support/cuda_test_env.h"
#include "tests/support/log_capture.h"

using namespace nbx;
using namespace nbx::driver;

namespace {

int box_cells() {
    const char* s = std::getenv("NBX_SMOKE_CELLS");
    return s && std::atoi(s) >= 8 ? std::atoi(s) : 32;
}

struct FrameStats {
    double height = 0.0;  // centre of mass of the density, in cells
    double total = 0.0;   // sum of the density
    float divergence = 0.0f;  // largest |div u| over the interior, per second
};

FrameStats stats_of(StoredFrame& f, double h) {
    FrameStats s;
    FieldT<float>& rho = f.fields.at("density").cpu();
    double weighted = 0.0;
    for (int k = 0; k < rho.nz(); ++k)
        for (int j = 0; j < rho.ny(); ++j)
            for (int i = 0; i < rho.nx(); ++i) {
                s.total += rho(i, j, k);
                weighted += double(j) * rho(i, j, k);
            }
    s.height = s.total > 0.0 ? weighted / s.total : 0.0;
    FieldT<float> div(rho.dims());
    neg_divergence_cpu(div, f.fields.at("velocity.u").cpu(), f.fields.at("velocity.v").cpu(),
                       f.fields.at("velocity.w").cpu(), nullptr, 1.0 / h);
    s.divergence = div.infnorm();
    return s;
}

struct SceneRun {
    std::unique_ptr<SimulationDriver> driver;
    std::vector<FrameStats> stats;
    // Level-3 log lines of the run.
    std::vector<std::string> errors;
};

SceneRun run_scene(SmokeSceneOptions o, int device = -1) {
    DriverOptions d;
    d.device = device;
    SceneRun r;
    r.driver = std::make_unique<SimulationDriver>(d);
    setup_smoke_scene(*r.driver, o);
    test::LogCapture log;
    EXPECT_TRUE(r.driver->simulate());
    r.errors = log.errors();
    if (std::getenv("NBX_SMOKE_TIMES"))
        for (auto& t : r.driver->frameTimings) printf("%s\n", frame_timing_line(*t).c_str());
    EXPECT_EQ(r.driver->end, SimulationDriver::End::Finished);
    EXPECT_EQ(r.driver->failureReports, 0);
    if (r.driver->failureReports)
        for (const std::string& line : r.errors) ADD_FAILURE() << line;
    for (StoredFrame& f : r.driver->storedFrames) r.stats.push_back(stats_of(f, r.driver->params.voxel_size));
    return r;
}

bool same_bits(MField& a, MField& b) {
    FieldT<float>& x = a.cpu();
    FieldT<float>& y = b.cpu();
    if (x.dims() != y.dims()) return false;
    for (int k = 0; k < x.nz(); ++k)
        for (int j = 0; j < x.ny(); ++j)
            if (std::memcmp(x.row(j, k), y.row(j, k), sizeof(float) * x.nx()) != 0) return false;
    return true;
}

float largest_difference(MField& a, MField& b) {
    FieldT<float>& x = a.cpu();
    FieldT<float>& y = b.cpu();
    float m = 0.0f;
    for (int k = 0; k < x.nz(); ++k)
        for (int j = 0; j < x.ny(); ++j)
            for (int i = 0; i < x.nx(); ++i) m = std::max(m, std::fabs(x(i, j, k) - y(i, j, k)));
    return m;
}

TEST(SmokeRun, HotBlobRisesKeepsItsSmokeAndStaysDivergenceFree) {
    SmokeSceneOptions o;
    o.cells = box_cells();
    SceneRun r = run_scene(o);
    ASSERT_EQ(r.stats.size(), size_t(o.frames + 1));
    const double initial = r.stats[0].total;
    ASSERT_GT(initial, 0.0);
    for (size_t f = 1; f < r.stats.size(); ++f) {
        SCOPED_TRACE(f);
        // The first frame starts still: its forces move the smoke from the
        // second frame on.
        if (f >= 2) {
            EXPECT_GT(r.stats[f].height, r.stats[f - 1].height);
        }
        // Nothing dissipates and the box is closed: only the advection's
        // interpolation changes the total.
        EXPECT_NEAR(r.stats[f].total / initial, 1.0, 0.05);
        EXPECT_LE(r.stats[f].divergence, 2.0 * o.solver_tolerance);
    }
}

void expect_same_frames(SceneRun& a, SceneRun& b) {
    ASSERT_EQ(a.driver->storedFrames.size(), b.driver->storedFrames.size());
    for (size_t f = 0; f < a.driver->storedFrames.size(); ++f)
        for (auto& [name, field] : a.driver->storedFrames[f].fields)
            EXPECT_TRUE(same_bits(field, b.driver->storedFrames[f].fields.at(name))) << name << " frame " << f;
}

// 32^3 cells: at the size from which the loops share their rows out.
SmokeSceneOptions small_scene(bool plume) {
    SmokeSceneOptions o = plume ? plume_scene(32) : SmokeSceneOptions();
    o.cells = 32;
    o.frames = 3;
    return o;
}

TEST(SmokeRun, ThreadCountChangesNoBit) {
    // The default scene (semi-Lagrangian, four channels) and the measured
    // plume (MacCormack, two channels, vorticity).
    for (bool plume : {false, true}) {
        SCOPED_TRACE(plume ? "plume" : "default scene");
        SmokeSceneOptions o = small_scene(plume);
        o.threads = 1;
        SceneRun one = run_scene(o);
        o.threads = 8;
        SceneRun eight = run_scene(o);
        expect_same_frames(one, eight);
    }
}

// The traces that the advections share through their buffers are the ones
// each would have traced itself.
TEST(SmokeRun, TraceBuffersChangeNoBit) {
    for (int threads : {1, 8}) {
        SCOPED_TRACE(threads);
        SmokeSceneOptions o = small_scene(true);
        o.threads = threads;
        SceneRun buffered = run_scene(o);
        o.no_trace_buffers = true;
        SceneRun traced = run_scene(o);
        expect_same_frames(buffered, traced);
    }
}

// The velocity's damping and the smoke's dissipation at the edges of their
// ranges and between (a dissipation of 0.999999 is the container's half-life
// of 0), under time scales backward and forward, over two seconds of the
// plume: every run ends whole, and the smoke the plume holds at 1 is never
// more than 1 anywhere, whichever way the time runs. Backward, a half-life
// of 0 used to multiply what it should take away (a damping of 0.9 too,
// which the velocity's own table shows), and the run failed within the
// shot.
TEST(SmokeRun, DecaysOverTheirRangesRunWholeUnderEveryTimeScale) {
    const struct {
        double damping, dissipation, time_scale;
    } cases[] = {
        {0.9, 0.0, -1.0},      {0.99, 0.0, -1.7}, {1.0, 0.0, -0.01}, {0.0, 0.999999, -1.0},
        {0.0, 0.999999, -1.7}, {0.0, 1.0, -0.01}, {0.5, 0.5, -1.0},  {0.99, 0.999999, 2.0},
        {0.9, 0.02, 1.0},      {0.0, 0.0, -1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("damping " + std::to_string(c.damping) + ", dissipation " + std::to_string(c.dissipation) +
                     ", time scale " + std::to_string(c.time_scale));
        SmokeSceneOptions o = plume_scene(12);
        o.frames = 48;
        o.damping = c.damping;
        o.dissipation = c.dissipation;
        o.time_scale = c.time_scale;
        SceneRun run = run_scene(o);
        ASSERT_EQ(run.driver->storedFrames.size(), size_t(o.frames + 1));
        for (StoredFrame& f : run.driver->storedFrames)
            for (const char* name : {"density", "temperature"})
                EXPECT_LE(f.fields.at(name).cpu().largest_magnitude(), 1.0f) << name;
    }
}

class SmokeRunOnDevice : public test::EmulatedDevices {
protected:
    cudaemu::Config machine() const override {
        cudaemu::Config c;
        c.devices.resize(1);
        return c;
    }
};

// Both scenes, and the plume with the velocity's damping and the smoke's
// dissipation over their ranges at time scales forward, still and backward
// (of no power of two): each run ends whole, alike on both sides.
TEST_F(SmokeRunOnDevice, MatchesTheCpuRun) {
    const struct {
        bool plume;
        double damping = 0.0, time_scale = 1.0, dissipation = 0.0;
    } cases[] = {
        {false}, {true}, {true, 1.0, -1.7}, {true, 1.0, -0.3}, {true, 1.0, 0.0}, {true, 1.0, 0.3},
        {true, 0.5, -0.3}, {true, 0.25, 1.7}, {true, 0.99, -1.0, 0.999999}, {true, 0.9, -1.7, 0.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.plume ? "plume" : "default scene") + ", damping " + std::to_string(c.damping) +
                     ", time scale " + std::to_string(c.time_scale) + ", dissipation " +
                     std::to_string(c.dissipation));
        SmokeSceneOptions o = c.plume ? plume_scene(16) : SmokeSceneOptions();
        o.cells = 16;
        o.frames = 4;
        o.damping = c.damping;
        o.time_scale = c.time_scale;
        o.dissipation = c.dissipation;
        SceneRun cpu = run_scene(o);
        SceneRun gpu = run_scene(o, 0);
        EXPECT_NE(gpu.driver->frameTimings.back()->device, cpu.driver->frameTimings.back()->device);
        ASSERT_EQ(cpu.driver->storedFrames.size(), gpu.driver->storedFrames.size());
        for (size_t f = 0; f < cpu.driver->storedFrames.size(); ++f)
            for (auto& [name, field] : cpu.driver->storedFrames[f].fields)
                EXPECT_LE(largest_difference(field, gpu.driver->storedFrames[f].fields.at(name)), 1e-3f)
                    << name << " frame " << f;
    }
}

TEST_F(SmokeRunOnDevice, OutOfMemoryInFrameFiveFinishesOnTheCpu) {
    SmokeSceneOptions o;
    o.cells = 16;
    o.frames = 8;
    o.onFrameBegin = [](int64_t frame) {
        if (frame == 5) cudaemu::fail_call("cudaLaunchKernel", cudaErrorMemoryAllocation);
    };
    SceneRun gpu = run_scene(o, 0);
    ASSERT_EQ(gpu.driver->storedFrames.size(), size_t(o.frames + 1));
    int out_of_memory = 0;
    for (const std::string& line : gpu.errors)
        if (line.find("out of memory") != std::string::npos) ++out_of_memory;
    EXPECT_EQ(out_of_memory, 1);
    const auto& timings = gpu.driver->frameTimings;
    EXPECT_EQ(timings.front()->device, cuda_device_names().at(0));
    EXPECT_EQ(timings.back()->device, cpu_label());
    for (size_t f = 2; f < gpu.stats.size(); ++f) EXPECT_GT(gpu.stats[f].height, gpu.stats[f - 1].height);
}

}  // namespace
