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
//
// BM_ProjectionEmulatedDevice runs the same projection through project_gpu
// on the CPU-backed CUDA runtime, with the fields already on the device. It
// measures what the emulation costs next to BM_Projection at the same size,
// not the speed of a GPU.
#include <benchmark/benchmark.h>
#include <cuda_emulation.h>
#include <omp.h>

#include <chrono>
#include <random>
#include <vector>

#include "Core/math/cuda_field.h"
#include "Core/math/cuda_multigrid_solver3d.h"
#include "Core/math/field.h"
#include "Core/math/multigrid_solver3d.h"
#include "Core/simulation/fluid_system.h"
#include "Core/simulation/fluid_tools3d.h"
#include "Core/util/field_pool.h"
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
    ->Args({64, 8})
    ->Args({128, 8})
    ->Args({256, 8})
    ->UseManualTime()
    ->MinTime(3.0)
    ->Unit(benchmark::kMillisecond);

void BM_ProjectionEmulatedDevice(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    cudaemu::configure_devices(1, size_t(4) << 30);
    nbx::set_thread_device(0);
    FieldT<float> hu(n + 1, n, n), hv(n, n + 1, n), hw(n, n, n + 1);
    fill_random(hu, 1);
    fill_random(hv, 2);
    fill_random(hw, 3);
    {
        nbx::CUDAField u, v, w;
        u.upload(hu);
        v.upload(hv);
        w.upload(hw);
        nbx::ProjectionSettings settings;
        const int open[6] = {1, 1, 1, 1, 1, 1};
        const nbx::IntBox box{{0, 0, 0}, {n - 1, n - 1, n - 1}};
        settings.boundary =
            nbx::DomainBoundary::from_settings(box, box, open, nbx::Vec3d{1, 0, 0}, 0.0);
        CUDAMultigridSolver3D solver(true);
        auto projection = [&] {
            int cycles = 0;
            double seconds = 0.0;
            nbx::project_gpu(solver, nullptr, nullptr, nullptr, nullptr, u, v, w, nullptr,
                             settings, &cycles, &seconds, [] { return false; });
            nbx::apply_domain_boundary_u_gpu(u, settings.boundary);
            nbx::apply_domain_boundary_v_gpu(v, settings.boundary);
            nbx::apply_domain_boundary_w_gpu(w, settings.boundary);
        };
        projection();
        std::vector<double> projections;
        for (auto _ : state) {
            const auto t0 = std::chrono::steady_clock::now();
            projection();
            const double dt =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            state.SetIterationTime(dt);
            projections.push_back(dt);
        }
        state.counters["projection_ms"] = nbx::bench::median(projections) * 1e3;
        state.counters["projection_min_ms"] = nbx::bench::fastest(projections) * 1e3;
        nbx::clear_field_pool_registries();
    }
    nbx::set_thread_device(-1);
    cudaemu::reset();
}

BENCHMARK(BM_ProjectionEmulatedDevice)
    ->ArgName("n")
    ->Arg(64)
    ->Arg(128)
    ->UseManualTime()
    ->MinTime(3.0)
    ->Unit(benchmark::kMillisecond);

}  // namespace
