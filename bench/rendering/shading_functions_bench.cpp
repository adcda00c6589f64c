// Wavelet-noise tiles and gradients, rational-spline evaluation and the
// spline field operations.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "Core/math/rational_spline.h"
#include "Core/math/noise/wavelet_noise.h"

using namespace nbx;

namespace {

std::vector<Vec3f> random_positions(size_t n) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-200.0f, 200.0f);
    std::vector<Vec3f> p(n);
    for (auto& v : p) v = {u(rng), u(rng), u(rng)};
    return p;
}

RationalSpline shaped_curve() {
    RationalSpline c;
    const float xs[] = {0.0f, 0.1f, 0.3f, 0.45f, 0.7f, 1.0f};
    const float ys[] = {0.0f, 0.4f, 0.2f, 0.9f, 0.6f, 1.0f};
    for (int i = 0; i < 6; ++i) c.add_knot(xs[i], ys[i], i % 2, 1);
    c.set_knot_bias_out(1, 0.3f);
    c.set_knot_bias_out(3, 0.8f);
    c.update();
    return c;
}

}  // namespace

// One 64^3 tile: normal draws, band split, shifted sum.
static void BM_WaveletTile64(benchmark::State& state) {
    WaveletNoise noise;
    FieldT<float> tile;
    for (auto _ : state) {
        noise.make_tile(tile, 64);
        benchmark::DoNotOptimize(tile.data());
    }
    state.SetItemsProcessed(state.iterations() * 64 * 64 * 64);
}
BENCHMARK(BM_WaveletTile64)->Unit(benchmark::kMillisecond)->UseRealTime();

// The turbulence animation over 80 frames of two sub-steps, each sub-step
// one level of the 64^3 tiles on: argument 0 walks forward from level 1,
// 1 walks back from level 161 (a time scale turned negative, a period that
// grows). A step forward draws one new tile; a step back sets the tiles up
// again at its level, from the engine as it was kept below it. The timed
// part is the walk alone (the record's set-up at its first level is not);
// ms_per_frame is the wall time of one frame's two sub-steps.
static void BM_WaveletLevelWalk(benchmark::State& state) {
    const bool back = state.range(0) != 0;
    const int frames = 80, substeps = 2;
    double walked = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        WaveletNoise noise;
        noise.init();
        const float first = back ? frames * substeps + 1.5f : 1.5f;
        noise.set_octave(0.0f, first);
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        for (int step = 1; step <= frames * substeps; ++step) {
            noise.set_octave(0.0f, back ? first - step : first + step);
            benchmark::DoNotOptimize(noise.tile.data());
        }
        walked += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }
    state.counters["ms_per_frame"] = walked / (static_cast<double>(state.iterations()) * frames);
    state.SetLabel(back ? "back 2 levels a frame" : "forward 2 levels a frame");
}
BENCHMARK(BM_WaveletLevelWalk)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// Gradient evaluations at random positions; argument 1 runs on all cores,
// 0 on one thread.
static void BM_NoiseGradient(benchmark::State& state) {
    WaveletNoise noise;
    noise.init();
    const auto pos = random_positions(1 << 20);
    std::vector<Vec3f> out(pos.size());
    const int threads = state.range(0) ? omp_get_max_threads() : 1;
    const int64_t n = static_cast<int64_t>(pos.size());
    for (auto _ : state) {
#pragma omp parallel for schedule(static) num_threads(threads)
        for (int64_t i = 0; i < n; ++i) out[i] = noise.gradient(pos[i]);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.counters["threads"] = threads;
}
BENCHMARK(BM_NoiseGradient)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// Single-thread evaluations of a six-knot curve with leaning segments.
static void BM_SplineEvaluate(benchmark::State& state) {
    const RationalSpline c = shaped_curve();
    std::vector<float> xs(4096);
    for (size_t i = 0; i < xs.size(); ++i) xs[i] = -0.1f + 1.2f * i / xs.size();
    for (auto _ : state) {
        float acc = 0.0f;
        for (float x : xs) acc += c.evaluate(x);
        benchmark::DoNotOptimize(acc);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(xs.size()));
}
BENCHMARK(BM_SplineEvaluate);

// A spline field operation over 128^3 on all cores (reads two fields,
// writes one) against a plain copy of one field as the bandwidth reference.
static void BM_EmitExponential128(benchmark::State& state) {
    const RationalSpline c = shaped_curve();
    FieldT<float> out(128, 128, 128), v(128, 128, 128), x(128, 128, 128);
    v.fill(0.5f);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int64_t e = 0; e < x.element_count(); ++e) x.data()[e] = u(rng);
    for (auto _ : state) {
        emit_exponential(out, v, x, 0.3f, c);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * out.element_count());
    state.SetBytesProcessed(state.iterations() * out.element_count() * 12);
}
BENCHMARK(BM_EmitExponential128)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_MemcpyReference128(benchmark::State& state) {
    FieldT<float> a(128, 128, 128), b(128, 128, 128);
    a.fill(1.0f);
    b.fill(0.0f);
    const size_t bytes = static_cast<size_t>(a.element_count()) * sizeof(float);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), bytes);
        benchmark::DoNotOptimize(b.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes) * 2);
}
BENCHMARK(BM_MemcpyReference128)->Unit(benchmark::kMillisecond)->UseRealTime();
