// The curve editor's histogram of a 256^3 channel: one whole run (maximum,
// binning, log density, publishing) at 1 and 8 OpenMP threads, against a
// reference measured in the same run over the same bytes: two plain threaded
// sweeps of the field (a maximum, then a sum), which read what the run's two
// passes read. And the latency of a second start: from the call until the
// first run, busy with the same field, has stopped and been joined.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "Core/math/field.h"
#include "Core/ui/function_editor/histogram_updater.h"
#include "bench/memory_triad.h"

using nbx::FieldT;
using nbx::HistogramSource;
using nbx::HistogramUpdater;
using nbx::MField;
using nbx::bench::fastest;
using nbx::bench::median;

namespace {

constexpr int kN = 256;

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Values in [0, 1): about 1000 bins, spread over all of them.
MField& channel() {
    static MField field = [] {
        auto f = std::make_shared<FieldT<float>>(kN, kN, kN);
        uint32_t s = 12345;
        for (int k = 0; k < kN; ++k)
            for (int j = 0; j < kN; ++j) {
                float* row = f->row(j, k);
                for (int i = 0; i < kN; ++i) {
                    s = s * 1664525u + 1013904223u;
                    row[i] = float(s >> 8) * (1.0f / 16777216.0f);
                }
            }
        return MField(f);
    }();
    return field;
}

// The fetch runs on the updater's worker, whose OpenMP thread count is its
// own: it is set there.
HistogramUpdater::Fetch fetch_on(int threads, std::atomic<bool>* fetched = nullptr) {
    return [threads, fetched](const std::atomic<bool>&) {
        omp_set_num_threads(threads);
        HistogramSource s;
        s.present = true;
        s.field = channel();
        if (fetched) fetched->store(true);
        return s;
    };
}

double reference_sweeps_seconds(const FieldT<float>& f) {
    const int64_t n = f.element_count();
    const float* p = f.data();
    const auto t0 = std::chrono::steady_clock::now();
    float m = -3.4e38f;
#pragma omp parallel for schedule(static) reduction(max : m)
    for (int64_t i = 0; i < n; ++i) m = std::max(m, p[i]);
    double sum = 0.0;
#pragma omp parallel for schedule(static) reduction(+ : sum)
    for (int64_t i = 0; i < n; ++i) sum += p[i];
    benchmark::DoNotOptimize(m);
    benchmark::DoNotOptimize(sum);
    return seconds_since(t0);
}

void BM_histogram(benchmark::State& state) {
    const int threads = int(state.range(0));
    const int before = omp_get_max_threads();
    omp_set_num_threads(threads);
    MField& field = channel();
    const FieldT<float>& values = field.cpu();
    HistogramUpdater u;
    std::vector<double> runs, refs;
    for (auto _ : state) {
        refs.push_back(reference_sweeps_seconds(values));
        const auto t0 = std::chrono::steady_clock::now();
        u.start(fetch_on(threads));
        u.waitForWorker();
        const double dt = seconds_since(t0);
        runs.push_back(dt);
        state.SetIterationTime(dt);
    }
    {
        const std::lock_guard<std::mutex> lock(u.binsMutex);
        if (u.bins.size() != 1000) state.SkipWithError("unexpected bin count");
    }
    const double cells = double(kN) * kN * kN;
    const double run = median(runs), ref = median(refs);
    state.counters["threads"] = threads;
    state.counters["ms"] = run * 1e3;
    state.counters["ns_per_cell"] = run * 1e9 / cells;
    state.counters["ref_ms"] = ref * 1e3;
    state.counters["vs_ref"] = run / ref;
    state.counters["fastest_ms"] = fastest(runs) * 1e3;
    state.counters["fastest_vs_ref"] = fastest(runs) / fastest(refs);
    omp_set_num_threads(before);
}
BENCHMARK(BM_histogram)->ArgName("threads")->Arg(1)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond);

// The first run has its values when the second start comes, so it is in its
// maximum or binning pass; the second run has nothing to bin.
void BM_cancel_latency(benchmark::State& state) {
    const int threads = int(state.range(0));
    channel();
    HistogramUpdater u;
    std::vector<double> waits;
    for (auto _ : state) {
        std::atomic<bool> fetched{false};
        u.start(fetch_on(threads, &fetched));
        while (!fetched.load()) std::this_thread::yield();
        const auto t0 = std::chrono::steady_clock::now();
        u.start([](const std::atomic<bool>&) { return HistogramSource{}; });
        const double dt = seconds_since(t0);
        u.waitForWorker();
        waits.push_back(dt);
        state.SetIterationTime(dt);
    }
    state.counters["threads"] = threads;
    state.counters["median_us"] = median(waits) * 1e6;
    state.counters["max_us"] = *std::max_element(waits.begin(), waits.end()) * 1e6;
}
BENCHMARK(BM_cancel_latency)->ArgName("threads")->Arg(1)->Arg(8)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
