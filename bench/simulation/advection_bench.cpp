// Cost of advecting one cell-centred channel through a MAC velocity on the
// CPU, against a STREAM triad (a = b + s*c) over the same bytes measured in
// the same run with the same threads.
//
// Arguments: cells per axis, OpenMP threads (0 = all), variant:
//   0 semi-Lagrangian, RK2, trilinear
//   1 semi-Lagrangian, RK2, monotone cubic
//   2 MacCormack (semi-Lagrangian pass and correction), RK2, trilinear
//   3 semi-Lagrangian reading buffered departure points, trilinear (what
//     each further channel of a sub-step costs once the points are traced)
//
// Counters (medians over the iterations):
//   ns_per_cell     one advection of one channel, per cell
//   bytes_per_cell  what the advection must move at least: every field it
//                   reads once and the destination written once
//                   (0: 20 = src, u, v, w, dst; 2: 44 = 20 for the pass plus
//                   src, first, u, v, w, dst for the correction; 3: 20 =
//                   src, three buffers, dst)
//   triad_ns_per_cell  a triad a = b + s*c over three arrays holding
//                   bytes_per_cell per cell in all (the same bytes), served
//                   from main memory (memory_triad.h), with the same threads,
//                   one sweep before every advection
//   vs_triad        ns_per_cell / triad_ns_per_cell
//   fastest_ns_per_cell, fastest_triad_ns_per_cell, fastest_vs_triad
//                   the same from the fastest run of each: on a machine that
//                   others load, the least disturbed
//   spread          (slowest - fastest) / median of the advection times: how
//                   steady the machine was
#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "Core/math/field.h"
#include "Core/math/mfield.h"
#include "Core/simulation/advection.h"
#include "bench/memory_triad.h"

using namespace nbx;
using nbx::bench::fastest;
using nbx::bench::median;
using nbx::bench::MemoryTriad;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

MField cpu_field(Int3 dims, float (*value)(int, int, int)) {
    MField f;
    f.allocate(FieldMemoryType::CPU, dims);
    FieldT<float>& c = f.cpu();
    c.fill(0.0f);
#pragma omp parallel for schedule(static)
    for (int k = 0; k < dims.z; ++k)
        for (int j = 0; j < dims.y; ++j)
            for (int i = 0; i < dims.x; ++i) c(i, j, k) = value(i, j, k);
    return f;
}

// About 1.5 cells per step at most, varying on every axis.
float vel_u(int, int j, int k) { return 1.2f * std::sin(0.05f * j) + 0.3f * std::cos(0.07f * k); }
float vel_v(int i, int, int k) { return -1.1f * std::sin(0.06f * i) + 0.4f * std::sin(0.04f * k); }
float vel_w(int i, int j, int) { return 0.9f * std::cos(0.05f * i + 0.03f * j); }
float smoke(int i, int j, int k) {
    return 0.5f + 0.5f * std::sin(0.2f * i) * std::cos(0.15f * j) * std::sin(0.1f * k + 0.3f);
}

void BM_Advect(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const int before = omp_get_max_threads();
    const int threads = state.range(1) > 0 ? static_cast<int>(state.range(1)) : omp_get_num_procs();
    const int variant = static_cast<int>(state.range(2));
    omp_set_num_threads(threads);

    const Int3 cells{n, n, n};
    AdvectionSettings s;
    s.u = cpu_field({n + 1, n, n}, vel_u);
    s.v = cpu_field({n, n + 1, n}, vel_v);
    s.w = cpu_field({n, n, n + 1}, vel_w);
    s.time_step = 1.0;
    s.cell_size = 1.0;
    s.tracer = variant == 3 ? 0 : 1;
    s.interpolation = variant == 1 ? 1 : 0;
    s.sample_position = 3;
    if (variant == 3)
        for (MField* b : {&s.departure_x, &s.departure_y, &s.departure_z})
            b->allocate(FieldMemoryType::CPU, cells);
    MField src = cpu_field(cells, smoke);
    MField dst;

    const auto advect = [&] {
        if (variant == 2)
            advect_maccormack(dst, src, s);
        else
            advect_semi_lagrangian(dst, src, s);
    };
    advect();  // first touch of dst, the pooled temporary and the buffers

    const int64_t count = int64_t(n) * n * n;
    const double bytes_per_cell = variant == 2 ? 44.0 : 20.0;
    MemoryTriad triad(int64_t(bytes_per_cell * double(count) / 12.0));
    triad.sweep_seconds();

    std::vector<double> triads, runs;
    for (auto _ : state) {
        triads.push_back(triad.sweep_seconds());
        const auto t0 = std::chrono::steady_clock::now();
        advect();
        const double dt = seconds_since(t0);
        state.SetIterationTime(dt);
        runs.push_back(dt);
    }
    const double scale = 1e9 / double(count);
    const double run = median(runs), fast = fastest(runs);
    const double per_cell = run * scale, triad_per_cell = median(triads) * scale;
    const double fast_per_cell = fast * scale, fast_triad = fastest(triads) * scale;
    state.counters["threads"] = threads;
    state.counters["ns_per_cell"] = per_cell;
    state.counters["bytes_per_cell"] = bytes_per_cell;
    state.counters["triad_ns_per_cell"] = triad_per_cell;
    state.counters["vs_triad"] = per_cell / triad_per_cell;
    state.counters["fastest_ns_per_cell"] = fast_per_cell;
    state.counters["fastest_triad_ns_per_cell"] = fast_triad;
    state.counters["fastest_vs_triad"] = fast_per_cell / fast_triad;
    state.counters["spread"] = (*std::max_element(runs.begin(), runs.end()) - fast) / run;
    omp_set_num_threads(before);
}

void advect_args(benchmark::internal::Benchmark* b) {
    b->ArgNames({"n", "threads", "variant"});
    for (int variant : {0, 1, 2, 3})
        for (int n : {128, 256})
            for (int threads : {1, 8}) b->Args({n, threads, variant});
}

BENCHMARK(BM_Advect)->Apply(advect_args)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
