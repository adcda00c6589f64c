// One upres frame as the velocity field makes it at the first sub-step of a
// frame: the source frame's coarse velocity (64^3 cells, already in the
// source cache's memory), the texture coordinates carried by it, the
// refinement to the fine grid at factor 2 (126^3 + 2 cells), the energy of
// the finest scales, the turbulence of every fine cell and the domain
// boundary. Arguments: coarse cells per axis, OpenMP threads (0 = all),
// upres noise amplitude in percent (0 measures the refinement alone).
//
// Counters: frame_ms (median), frame_min_ms (fastest sample, the least
// disturbed when other work loads the machine), and Mcells_per_s of fine
// cells from the median.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <cmath>
#include <vector>

#include "Core/simulation/upres/upres_domain.h"
#include "Core/simulation/modules/velocity_field.h"
#include "bench/memory_triad.h"
#include "tests/Core/simulation/upres/upres_source_frames.h"
#include "tests/driver/sim_driver.h"

namespace {

float lively(int c, int i, int j, int k) {
    return std::sin(0.3f * float(i) + 0.7f * float(c)) *
           std::cos(0.2f * float(j) - 0.4f * float(k));
}

void BM_UpresFrame(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const int before = omp_get_max_threads();
    const int threads = state.range(1) > 0 ? static_cast<int>(state.range(1)) : omp_get_num_procs();
    omp_set_num_threads(threads);

    const nbx::IntBox coarse{{0, 0, 0}, {n - 1, n - 1, n - 1}};
    namespace fs = boost::filesystem;
    const fs::path dir = fs::temp_directory_path() / fs::unique_path("nbx-upres-%%%%%%%%");
    fs::create_directories(dir);
    auto source = nbx::test::coarse_cache(dir.string());
    nbx::test::write_velocity_frame(*source, 1, coarse, 0.2, lively);
    nbx::driver::SimulationDriver manager(nbx::driver::DriverOptions{.upres = true});
    nbx::VelocityField field(&manager);
    nbx::SimulationParameters& p = manager.params;
    p.upres_source_cache = source;
    p.upres_factor = 2;
    p.upres_noise_amplitude = static_cast<double>(state.range(2)) * 0.01;
    p.voxel_size = 0.1;
    p.time_step = 1.0 / 24.0;
    p.container_box = nbx::IntBox{{-1000, -1000, -1000}, {1000, 1000, 1000}};
    p.domain_box = nbx::upres_box(coarse, 2);
    p.current_time.frame = 0;
    // Holds the source frame in memory across the samples, as the run's
    // sequence cache does between the sub-steps of a frame.
    nbx::seqcache::Handle held = p.upresSourceFrame();
    field.upresVelocity();  // tile, pools and texture coordinates

    std::vector<double> times;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        field.upresVelocity();
        const double dt =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(dt);
        times.push_back(dt);
    }
    const nbx::Int3 fine = p.domain_box.extent();
    const double t = nbx::bench::median(times);
    state.counters["threads"] = threads;
    state.counters["frame_ms"] = t * 1e3;
    state.counters["frame_min_ms"] = nbx::bench::fastest(times) * 1e3;
    state.counters["Mcells_per_s"] = double(fine.x) * fine.y * fine.z / t * 1e-6;
    omp_set_num_threads(before);
    held.reset();
    source.reset();
    fs::remove_all(dir);
}

BENCHMARK(BM_UpresFrame)
    ->ArgNames({"n", "threads", "amplitude"})
    ->Args({64, 8, 100})
    ->Args({64, 8, 0})
    ->Args({64, 1, 100})
    ->UseManualTime()
    ->MinTime(2.0)
    ->Unit(benchmark::kMillisecond);

}  // namespace
