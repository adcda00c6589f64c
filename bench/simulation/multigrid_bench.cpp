// Cost of one multigrid V(2,2) cycle on a cubic grid, against one triad sweep
// (a = b + s*c over the finest level's element count, operands from main
// memory; see memory_triad.h) measured in the same iterations with the same
// threads. Arguments: cells per axis, OpenMP threads (0 = all), instruction
// set of the relaxation (-1 the solver's own choice, 0 plain, 1 AVX2,
// 2 AVX-512; a set the processor lacks is skipped).
// Counters: cycle_ms and triad_ms (medians), triads_per_cycle (their ratio),
// the same as *_min from the fastest samples (the least disturbed when other
// work loads the machine),
// reduction_per_cycle (residual norm factor over the first four cycles),
// isa (the set that ran).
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
#include "bench/memory_triad.h"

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

void BM_VCycle(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const int before = omp_get_max_threads();
    const int threads = state.range(1) > 0 ? static_cast<int>(state.range(1)) : omp_get_num_procs();
    omp_set_num_threads(threads);
    const int wanted = static_cast<int>(state.range(2));
    const int isa = nbx::multigrid_instruction_set(wanted);
    if (wanted >= 0 && isa != wanted) {
        nbx::multigrid_instruction_set(-1);
        omp_set_num_threads(before);
        state.SkipWithError("instruction set not available");
        return;
    }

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

    nbx::bench::MemoryTriad triad(x.element_count());

    // Each iteration times a memory-resident triad sweep and a cycle, so both
    // see the same machine; the figures are medians.
    std::vector<double> triads, cycles_s;
    for (auto _ : state) {
        triads.push_back(triad.sweep_seconds());
        const auto t0 = std::chrono::steady_clock::now();
        // One cycle as the projection runs it: the V-cycle and the level-0
        // residual that follows it.
        solver.solve(x, b, &cycles, 1, 1e-30f, {});
        const double dt = seconds_since(t0);
        state.SetIterationTime(dt);
        cycles_s.push_back(dt);
    }
    const double cycle = nbx::bench::median(cycles_s);
    const double triad_s = nbx::bench::median(triads);
    state.counters["threads"] = threads;
    state.counters["cycle_ms"] = cycle * 1e3;
    state.counters["triad_ms"] = triad_s * 1e3;
    state.counters["triads_per_cycle"] = cycle / triad_s;
    const double cycle_min = nbx::bench::fastest(cycles_s), triad_min = nbx::bench::fastest(triads);
    state.counters["cycle_min_ms"] = cycle_min * 1e3;
    state.counters["triad_min_ms"] = triad_min * 1e3;
    state.counters["triads_per_cycle_min"] = cycle_min / triad_min;
    state.counters["isa"] = isa;
    state.counters["reduction_per_cycle"] = reduction;
    solver.freeLevels();
    nbx::multigrid_instruction_set(-1);
    omp_set_num_threads(before);
}

BENCHMARK(BM_VCycle)
    ->ArgNames({"n", "threads", "isa"})
    ->ArgsProduct({{128, 256}, {1, 8}, {-1, 0, 1, 2}})
    ->UseManualTime()
    ->MinTime(1.0)
    ->Unit(benchmark::kMillisecond);

}  // namespace
