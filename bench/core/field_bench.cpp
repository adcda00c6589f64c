// Throughput of the float field's element-wise loops, reductions and box
// blur. Bandwidth figures count the bytes each loop reads plus the bytes it
// writes, so they compare directly with the memcpy reference measured in the
// same run (which reads and writes the same 64 MiB). The argument is the
// OpenMP thread count; the memcpy reference is a single plain call.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <cstring>

#include "Core/math/field.h"

using nbx::FieldT;

namespace {

constexpr int kBig = 256;
constexpr int kBlur = 128;

struct Fields {
    FieldT<float> x, y, out;
    explicit Fields(int n) : x(n, n, n), y(n, n, n), out(n, n, n) {
        x.fill(1.0f);
        y.fill(2.0f);
        out.fill(0.0f);
    }
    int64_t bytes() const { return x.element_count() * static_cast<int64_t>(sizeof(float)); }
};

Fields& big() {
    static Fields f(kBig);
    return f;
}

void threads_from(const benchmark::State& state) {
    omp_set_num_threads(static_cast<int>(state.range(0)));
}

void thread_args(benchmark::internal::Benchmark* b) {
    const int all = omp_get_num_procs();
    for (int t = 1; t < all; t *= 2) b->Arg(t);
    b->Arg(all);
    b->UseRealTime();
}

void BM_memcpy(benchmark::State& state) {
    Fields& f = big();
    for (auto _ : state) {
        std::memcpy(f.out.data(), f.x.data(), f.bytes());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * 2 * f.bytes());
}
BENCHMARK(BM_memcpy)->UseRealTime();

// Every thread copies its contiguous share: the bandwidth all cores reach.
void BM_memcpy_threads(benchmark::State& state) {
    threads_from(state);
    Fields& f = big();
    const int64_t n = f.x.element_count();
    for (auto _ : state) {
#pragma omp parallel
        {
            const int t = omp_get_thread_num(), nt = omp_get_num_threads();
            const int64_t lo = n * t / nt, hi = n * (t + 1) / nt;
            std::memcpy(f.out.data() + lo, f.x.data() + lo, sizeof(float) * (hi - lo));
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * 2 * f.bytes());
}
BENCHMARK(BM_memcpy_threads)->Apply(thread_args);

void BM_axpy(benchmark::State& state) {
    threads_from(state);
    Fields& f = big();
    for (auto _ : state) {
        f.out.axpy(0.5f, f.x, f.y);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * 3 * f.bytes());
}
BENCHMARK(BM_axpy)->Apply(thread_args);

// y = a*x + y: the output is an input, so ordinary stores.
void BM_axpy_in_place(benchmark::State& state) {
    threads_from(state);
    Fields& f = big();
    for (auto _ : state) {
        f.y.axpy(0.0f, f.x, f.y);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * 3 * f.bytes());
}
BENCHMARK(BM_axpy_in_place)->Apply(thread_args);

void BM_scal(benchmark::State& state) {
    threads_from(state);
    Fields& f = big();
    for (auto _ : state) {
        f.out.scal(0.5f, f.x);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * 2 * f.bytes());
}
BENCHMARK(BM_scal)->Apply(thread_args);

void BM_fill(benchmark::State& state) {
    threads_from(state);
    Fields& f = big();
    for (auto _ : state) {
        f.out.fill(0.25f);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * f.bytes());
}
BENCHMARK(BM_fill)->Apply(thread_args);

void BM_sum(benchmark::State& state) {
    threads_from(state);
    Fields& f = big();
    for (auto _ : state) benchmark::DoNotOptimize(f.x.sum());
    state.SetBytesProcessed(state.iterations() * f.bytes());
}
BENCHMARK(BM_sum)->Apply(thread_args);

void BM_max(benchmark::State& state) {
    threads_from(state);
    Fields& f = big();
    for (auto _ : state) benchmark::DoNotOptimize(f.x.max());
    state.SetBytesProcessed(state.iterations() * f.bytes());
}
BENCHMARK(BM_max)->Apply(thread_args);

void BM_box_blur3D(benchmark::State& state) {
    threads_from(state);
    FieldT<float> field(kBlur, kBlur, kBlur), tmp(kBlur, kBlur, kBlur);
    field.fill(0.0f);
    field(kBlur / 2, kBlur / 2, kBlur / 2) = 1.0f;
    for (auto _ : state) {
        nbx::box_blur3D(2.5, field, tmp);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * field.cell_count());
}
BENCHMARK(BM_box_blur3D)->Apply(thread_args);

}  // namespace
