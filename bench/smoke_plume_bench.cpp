// Seconds per sub-step of the smoke plume on 8 threads: a closed box of n^3
// cells whose "temperature" and "density" are held at 1 in a sphere near
// the floor every sub-step, buoyancy on temperature, all four channels
// simulated, one sub-step per frame, a projection of at most 10 multigrid
// cycles down to a residual of 1e-3 (the driver's smoke scene). Arguments:
// cells per axis, frames, interpolation of the advections (1 monotone
// cubic, the settings' default; 0 trilinear). "fuel" and "burn" hold no
// content, so their advection costs one read each.
//
// Counters, each the median over the measured frames (the first two frames,
// while the plume starts, are left out):
//   s_per_substep  the frame's total time less its storage, per sub-step
//   prj_share      the projection's share of it ("prj")
//   adv_share      the advection's share: the channels' ("cad") and the
//                  velocity's own ("vad")
//   triad_ms       one threaded triad sweep a = b + s*c over as many floats
//                  as one field of the grid holds, from main memory, on the
//                  simulation thread's team between two frames of the same
//                  run (memory_triad.h)
//   substep_in_triads  s_per_substep over the triad sweep: how many sweeps
//                  of one field's memory a sub-step costs
// The machine is shared with other builds and runs; figures taken while it
// is loaded are slower and noisier than on an idle machine.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "Core/math/field.h"
#include "bench/memory_triad.h"
#include "tests/driver/smoke_scene.h"

namespace {

// The log goes to a fresh folder, not to the user's configuration.
const bool kHomeSet = [] {
    char folder[] = "/tmp/nbx-bench-XXXXXX";
    if (mkdtemp(folder)) setenv("HOME", folder, 1);
    return true;
}();

void BM_SmokePlume(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const int frames = static_cast<int>(state.range(1));
    const int interpolation = static_cast<int>(state.range(2));
    nbx::bench::MemoryTriad triad(int64_t(nbx::FieldT<float>::pitch_for(n)) * n * n);
    std::vector<double> substep, prj, adv, sweeps;
    for (auto _ : state) {
        nbx::driver::DriverOptions o;
        o.storeInMemory = false;
        nbx::driver::SimulationDriver d(o);
        d.storeHook = [](nbx::SimulationPipelineManager&) {};
        nbx::driver::SmokeSceneOptions scene;
        scene.cells = n;
        scene.frames = frames;
        scene.plume = true;
        scene.threads = 8;
        scene.multigrid_cycles = 10;
        scene.interpolation = interpolation;
        scene.onFrameBegin = [&](int64_t) { sweeps.push_back(triad.sweep_seconds()); };
        nbx::driver::setup_smoke_scene(d, scene);
        if (!d.simulate() || d.failureReports) {
            state.SkipWithError("the run failed");
            return;
        }
        for (size_t f = 2; f < d.frameTimings.size(); ++f) {
            auto& t = d.frameTimings[f]->times;
            const double steps = std::max(d.frameTimings[f]->steps, 1);
            const double s = (t["tot"] - t["sav"]) / steps;
            substep.push_back(s);
            prj.push_back(t["prj"] / steps / s);
            adv.push_back((t["cad"] + t["vad"]) / steps / s);
        }
    }
    const double s = nbx::bench::median(substep);
    const double sweep = nbx::bench::median(sweeps);
    state.counters["s_per_substep"] = s;
    state.counters["prj_share"] = nbx::bench::median(prj);
    state.counters["adv_share"] = nbx::bench::median(adv);
    state.counters["triad_ms"] = sweep * 1e3;
    state.counters["substep_in_triads"] = sweep > 0.0 ? s / sweep : 0.0;
}

BENCHMARK(BM_SmokePlume)
    ->Args({64, 12, 1})
    ->Args({128, 6, 1})
    ->Args({128, 6, 0})
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
