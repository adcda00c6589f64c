// One whole pressure projection as the projection module runs it with the
// default settings (all faces open, no wind, no solids, one V(2,2) cycle,
// tolerance 0.01): project_cpu and the domain boundary on u, v, w after it.
// Arguments: cells per axis, OpenMP threads (0 = all).
//
// Counters: projection_ms (median), triad_ms (median of a memory-resident
// triad sweep over one field's element count, measured in the same
// iterations; see memory_triad.h) and sweeps_per_projection, their ratio;
// the same as *_min from the fastest samples (the least disturbed when other
// work loads the machine).
// Note: the projection's own fields (u, v, w and four work fields) total
// 56 MiB at 128^3 and fit in the large last-level caches of some machines;
// the triad never does.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <chrono>
#include <random>
#include <vector>

#include "Core/math/field.h"
#include "Core/math/multigrid_solver3d.h"
#include "Core/simulation/fluid_tools3d.h"
#include "bench/memory_triad.h"

using nbx::FieldT;

namespace {

void fill_random(FieldT<float>& f, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    for (int k = 0; k < f.nz(); ++k)
        for (int j = 0; j < f.ny(); ++j)
            for (int i = 0; i < f.nx(); ++i) f(i, j, k) = d(rng);
}

void BM_Projection(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const int before = omp_get_max_threads();
    const int threads = state.range(1) > 0 ? static_cast<int>(state.range(1)) : omp_get_num_procs();
    omp_set_num_threads(threads);

    FieldT<float> u(n + 1, n, n), v(n, n + 1, n), w(n, n, n + 1);
    fill_random(u, 1);
    fill_random(v, 2);
    fill_random(w, 3);
    nbx::ProjectionSettings settings;  // the defaults of a run
    const int open[6] = {1, 1, 1, 1, 1, 1};
    const nbx::IntBox box{{0, 0, 0}, {n - 1, n - 1, n - 1}};
    settings.boundary = nbx::DomainBoundary::from_settings(box, box, open, nbx::Vec3d{1, 0, 0}, 0.0);
    MultigridSolver3D solver(true);
    nbx::bench::MemoryTriad triad(int64_t(FieldT<float>::pitch_for(n)) * n * n);

    auto projection = [&] {
        int cycles = 0;
        double seconds = 0.0;
        nbx::project_cpu(solver, nullptr, nullptr, nullptr, nullptr, u, v, w, nullptr, settings,
                         &cycles, &seconds, [] { return false; });
        nbx::apply_domain_boundary_u_cpu(u, settings.boundary);
        nbx::apply_domain_boundary_v_cpu(v, settings.boundary);
        nbx::apply_domain_boundary_w_cpu(w, settings.boundary);
    };
    projection();  // pools and the multigrid buffer reach their sizes

    std::vector<double> triads, projections;
    for (auto _ : state) {
        triads.push_back(triad.sweep_seconds());
        const auto t0 = std::chrono::steady_clock::now();
        projection();
        const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(dt);
        projections.push_back(dt);
    }
    const double p = nbx::bench::median(projections), t = nbx::bench::median(triads);
    state.counters["threads"] = threads;
    state.counters["projection_ms"] = p * 1e3;
    state.counters["triad_ms"] = t * 1e3;
    state.counters["sweeps_per_projection"] = p / t;
    const double pm = nbx::bench::fastest(projections), tm = nbx::bench::fastest(triads);
    state.counters["projection_min_ms"] = pm * 1e3;
    state.counters["triad_min_ms"] = tm * 1e3;
    state.counters["sweeps_per_projection_min"] = pm / tm;
    omp_set_num_threads(before);
}

BENCHMARK(BM_Projection)
    ->ArgNames({"n", "threads"})
    ->Args({128, 8})
    ->Args({256, 8})
    ->UseManualTime()
    ->MinTime(3.0)
    ->Unit(benchmark::kMillisecond);

}  // namespace
