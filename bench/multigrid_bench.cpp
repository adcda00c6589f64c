// Cost of one multigrid V(2,2) cycle on a cubic grid, against one triad sweep
// (a = b + s*c over the finest level's elements) measured in the same run with
// the same threads. Arguments: cells per axis, OpenMP threads (0 = all).
// Counters: cycle_ms and triad_ms (medians), triads_per_cycle (their ratio),
// reduction_per_cycle (residual norm factor over the first four cycles).
#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "Core/math/field.h"
#include "Core/math/multigrid_solver3d.h"

using nbx::FieldT;

namespace {

void fill_random_interior(FieldT<float>& f, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    f.fill(0.0f);
    for (int k = 1; k < f.nz() - 1; ++k)
        for (int j = 1; j < f.ny() - 1; ++j)
            for (int i = 1; i < f.nx() - 1; ++i) f(i, j, k) = d(rng);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

// One sweep a = b + s*c over all pitch*ny*nz elements.
double triad_seconds(FieldT<float>& a, const FieldT<float>& b, const FieldT<float>& c) {
    const int64_t n = a.element_count();
    float* pa = a.data();
    const float* pb = b.data();
    const float* pc = c.data();
    const float s = 0.5f;
    const auto t0 = std::chrono::steady_clock::now();
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < n; ++i) pa[i] = pb[i] + s * pc[i];
    benchmark::DoNotOptimize(pa);
    return seconds_since(t0);
}

void BM_VCycle(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const int before = omp_get_max_threads();
    const int threads = state.range(1) > 0 ? static_cast<int>(state.range(1)) : omp_get_num_procs();
    omp_set_num_threads(threads);

    MultigridSolver3D solver(false);  // all faces open
    FieldT<float> x(n, n, n), b(n, n, n), work(n, n, n), buffer;
    fill_random_interior(b, 1);
    x.fill(0.0f);
    work.fill(0.0f);
    solver.allocateLevels(n, n, n, work, buffer);

    // Residual reduction over the first four cycles (geometric mean).
    float start = 0.0f;
    for (int k = 1; k < n - 1; ++k)
        for (int j = 1; j < n - 1; ++j)
            for (int i = 1; i < n - 1; ++i) start = std::max(start, std::fabs(b(i, j, k)));
    int cycles = 0;
    for (int c = 0; c < 4; ++c) solver.solve(x, b, &cycles, 1, 1e-30f, {});
    const double reduction = std::pow(work.infnorm() / start, 0.25);

    FieldT<float> ta(n, n, n), tb(n, n, n), tc(n, n, n);
    ta.fill(0.0f);
    tb.fill(1.0f);
    tc.fill(2.0f);
    triad_seconds(ta, tb, tc);

    // Each iteration times a triad sweep and a cycle, so both see the same
    // machine; the figures are medians. The triad is timed on its third run
    // in a row, with its fields as warm in the caches as they get: the ratio
    // is against the fastest sweep.
    std::vector<double> triads, cycles_s;
    for (auto _ : state) {
        triad_seconds(ta, tb, tc);
        triad_seconds(ta, tb, tc);
        triads.push_back(triad_seconds(ta, tb, tc));
        const auto t0 = std::chrono::steady_clock::now();
        // One cycle as the projection runs it: the V-cycle and the level-0
        // residual that follows it.
        solver.solve(x, b, &cycles, 1, 1e-30f, {});
        const double dt = seconds_since(t0);
        state.SetIterationTime(dt);
        cycles_s.push_back(dt);
    }
    const double cycle = median(cycles_s);
    const double triad = median(triads);
    state.counters["threads"] = threads;
    state.counters["cycle_ms"] = cycle * 1e3;
    state.counters["triad_ms"] = triad * 1e3;
    state.counters["triads_per_cycle"] = cycle / triad;
    state.counters["reduction_per_cycle"] = reduction;
    solver.freeLevels();
    omp_set_num_threads(before);
}

BENCHMARK(BM_VCycle)
    ->ArgNames({"n", "threads"})
    ->Args({128, 1})
    ->Args({128, 0})
    ->Args({256, 1})
    ->Args({256, 0})
    ->UseManualTime()
    ->MinTime(1.0)
    ->Unit(benchmark::kMillisecond);

}  // namespace
