// The velocity forces of one sub-step as the force phase runs them:
// vorticity confinement (curl, confinement force, transfer to the faces,
// with its four pooled temporaries), curl noise (the noise of every
// cell, its transfer to the faces; the tile blend of the animation
// included) and buoyancy (a channel's cells, clamped to 0..1, added to the
// faces beside them). Arguments: cells per axis, OpenMP threads (0 = all), and for
// the curl noise the octave count.
//
// Counters: force_ms (median) and force_min_ms (fastest sample, the least
// disturbed when other work loads the machine); Mcells_per_s from the
// median. Confinement streams about 20 field sweeps of memory per call, so
// it is compared with triad_ms, the median of a threaded memory-resident
// triad over one field's element count measured in the same iterations
// (memory_triad.h): sweeps_per_call is their ratio. Curl noise is bound by
// arithmetic (27 tile taps for each of three potentials per octave), so its
// figure is ns_per_cell_octave per thread.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <chrono>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "Core/math/mfield.h"
#include "Core/simulation/modules/curl_noise.h"
#include "Core/simulation/modules/velocity_field.h"
#include "Core/simulation/modules/vorticity_confinement.h"
#include "bench/memory_triad.h"
#include "tests/driver/sim_driver.h"

namespace {

using nbx::FieldMemoryType;
using nbx::Int3;
using nbx::MField;

MField random_field(Int3 size, unsigned seed) {
    MField m;
    m.allocate(FieldMemoryType::CPU, size);
    nbx::FieldT<float>& f = m.cpu();
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    for (int k = 0; k < f.nz(); ++k)
        for (int j = 0; j < f.ny(); ++j)
            for (int i = 0; i < f.nx(); ++i) f(i, j, k) = d(rng);
    return m;
}

struct Run {
    nbx::driver::SimulationDriver manager;
    nbx::VelocityField velocity{&manager};

    explicit Run(int n) {
        velocity.u = random_field(Int3{n + 1, n, n}, 1);
        velocity.v = random_field(Int3{n, n + 1, n}, 2);
        velocity.w = random_field(Int3{n, n, n + 1}, 3);
        manager.params.voxel_size = 0.1;
        manager.params.time_step = 1.0 / 24.0;
        manager.params.domain_box = nbx::IntBox{{0, 0, 0}, {n - 1, n - 1, n - 1}};
    }
};

// prepare() runs before every call, outside the time.
template <class Call, class Prepare = void (*)()>
void measure(benchmark::State& state, int n, nbx::bench::MemoryTriad* triad, Call call,
             Prepare prepare = [] {}) {
    std::vector<double> times, triads;
    call();  // the pools reach their sizes
    for (auto _ : state) {
        if (triad) triads.push_back(triad->sweep_seconds());
        prepare();
        const auto t0 = std::chrono::steady_clock::now();
        call();
        const double dt =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(dt);
        times.push_back(dt);
    }
    const double t = nbx::bench::median(times);
    state.counters["force_ms"] = t * 1e3;
    state.counters["force_min_ms"] = nbx::bench::fastest(times) * 1e3;
    state.counters["Mcells_per_s"] = double(n) * n * n / t * 1e-6;
    if (triad) {
        const double s = nbx::bench::median(triads);
        state.counters["triad_ms"] = s * 1e3;
        state.counters["sweeps_per_call"] = t / s;
    }
}

int set_threads(benchmark::State& state) {
    const int threads = state.range(1) > 0 ? static_cast<int>(state.range(1)) : omp_get_num_procs();
    omp_set_num_threads(threads);
    state.counters["threads"] = threads;
    return threads;
}

void BM_VorticityConfinement(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const int before = omp_get_max_threads();
    set_threads(state);
    Run run(n);
    run.manager.params.vorticity_strength = 0.5;
    nbx::VorticityConfinement confinement(&run.manager);
    nbx::bench::MemoryTriad triad(int64_t(nbx::FieldT<float>::pitch_for(n)) * n * n);
    measure(state, n, &triad, [&] { confinement.addForces(run.velocity); });
    omp_set_num_threads(before);
}

void BM_CurlNoise(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const int before = omp_get_max_threads();
    const int threads = set_threads(state);
    Run run(n);
    auto& p = run.manager.params;
    p.noise_amplitude = 0.5f;
    p.noise_frequency = 0.05f;
    p.noise_octaves = static_cast<float>(state.range(2));
    nbx::CurlNoise noise(&run.manager);
    // The animation moves on every call, as it does from sub-step to
    // sub-step.
    measure(state, n, nullptr, [&] {
        p.elapsed_in_frame += 0.01;
        noise.addForces(run.velocity);
    });
    const double per_cell = state.counters["force_ms"] * 1e-3 / (double(n) * n * n);
    state.counters["ns_per_cell_octave"] = per_cell * threads / double(state.range(2)) * 1e9;
    omp_set_num_threads(before);
}

void BM_Buoyancy(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const int before = omp_get_max_threads();
    set_threads(state);
    Run run(n);
    MField temperature = random_field(Int3{n, n, n}, 4);
    // In the phase the team's passes have just written the velocity (the
    // confinement's transfer, the projection), so its lines lie in the
    // caches of the cores that wrote them: before each call the team
    // writes it here too (a clamp that changes nothing), rather than let
    // the calls find it in the calling core's cache.
    const float big = std::numeric_limits<float>::max();
    measure(
        state, n, nullptr,
        [&] {
            nbx::mfield_add_center_to_mac(run.velocity.u, run.velocity.v, run.velocity.w, temperature,
                                          0.0f, 1e-3f, 0.0f);
        },
        [&] {
            for (MField* c : {&run.velocity.u, &run.velocity.v, &run.velocity.w})
                c->cpu().clamp(-big, big);
        });
    omp_set_num_threads(before);
}

BENCHMARK(BM_Buoyancy)
    ->ArgNames({"n", "threads"})
    ->Args({64, 8})
    ->Args({64, 1})
    ->UseManualTime()
    ->MinTime(1.0)
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_VorticityConfinement)
    ->ArgNames({"n", "threads"})
    ->Args({128, 8})
    ->Args({128, 1})
    ->UseManualTime()
    ->MinTime(2.0)
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_CurlNoise)
    ->ArgNames({"n", "threads", "octaves"})
    ->Args({128, 8, 1})
    ->Args({128, 8, 3})
    ->Args({128, 1, 1})
    ->UseManualTime()
    ->MinTime(2.0)
    ->Unit(benchmark::kMillisecond);

}  // namespace
