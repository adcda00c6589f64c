// The emulated CUDA device against the CPU field operations it stands in for,
// at 128^3 cells (8 MiB per field; the fields together exceed the last-level
// cache of these machines). Each pair runs the same operation on the same
// data in the same run:
//   Axpy   out = a x + y: FieldT::axpy against mfield_axpy on a thread bound
//          to the emulated device (fields already there), an element-wise
//          kernel of four cells per thread.
//   Sum    FieldT::sum against the GPU sum reduction through run_gpu_or_cpu
//          (the dispatch of mfield_sum): one reduce_d launch of 1024 blocks of
//          1024 threads and the copy back of the partials.
//   Row3   out = the sum of each cell and its two x neighbours: a CPU loop
//          through the loop driver against a kernel of one cell per thread
//          that stages its block's cells in shared memory behind one barrier,
//          the common shape of a barrier kernel.
//   Tree   FieldT::sum against a kernel that adds each block's 512 elements as
//          a tree in shared memory with a barrier per level (256 threads per
//          block, 9 barriers): the worst case, every thread waits 9 times.
// Bytes count what the CPU operation reads and writes (cells and row
// padding), so the GB/s of a pair compare directly. The CPU side runs on the
// OpenMP team, the emulated device on its own pool of host threads; the
// ratios asked for are Gpu time / Cpu time of a pair.
#include <benchmark/benchmark.h>

#include <cuda_emulation.h>

#include "Core/math/cuda_field.h"
#include "Core/math/cuda_field_kernels.h"
#include "Core/math/field.h"
#include "Core/math/grid/grid_loops.h"
#include "Core/math/mfield.h"
#include "Core/simulation/fluid_system.h"
#include "Core/util/system/system_util.h"
#include "bench/core/emulated_device_kernels.h"

using namespace nbx;

namespace {

constexpr int kN = 128;

const bool g_machine = [] {
    cudaemu::configure_devices(1, size_t(4) << 30);
    return true;
}();

MField filled(FieldMemoryType side, float value) {
    MField f;
    f.allocate(FieldMemoryType::CPU, {kN, kN, kN});
    f.cpu().fill(value);
    f.set_memory_type(side);
    return f;
}

int64_t field_bytes() { return FieldT<float>::pitch_for(kN) * int64_t(kN) * kN * 4; }

void BM_Axpy_Cpu(benchmark::State& state) {
    MField out = filled(FieldMemoryType::CPU, 0.0f), x = filled(FieldMemoryType::CPU, 1.0f),
           y = filled(FieldMemoryType::CPU, 2.0f);
    set_thread_device(-1);
    for (auto _ : state) mfield_axpy(out, 0.5f, x, y);
    state.SetBytesProcessed(state.iterations() * 3 * field_bytes());
}

void BM_Axpy_Gpu(benchmark::State& state) {
    set_thread_device(0);
    MField out = filled(FieldMemoryType::CUDA, 0.0f), x = filled(FieldMemoryType::CUDA, 1.0f),
           y = filled(FieldMemoryType::CUDA, 2.0f);
    for (auto _ : state) mfield_axpy(out, 0.5f, x, y);
    state.SetBytesProcessed(state.iterations() * 3 * field_bytes());
    set_thread_device(-1);
}

template <FieldMemoryType Side>
void BM_Sum(benchmark::State& state) {
    const bool gpu = Side == FieldMemoryType::CUDA;
    set_thread_device(gpu ? 0 : -1);
    MField f = filled(Side, 1.0f);
    for (auto _ : state) {
        benchmark::DoNotOptimize(run_gpu_or_cpu([&] { return cuda_reduce_sum(*f.gpu()); },
                                                [&] { return f.cpu().sum(); }));
    }
    state.SetBytesProcessed(state.iterations() * field_bytes());
    set_thread_device(-1);
}

void BM_Row3_Cpu(benchmark::State& state) {
    FieldT<float> in(kN, kN, kN), out(kN, kN, kN);
    in.fill(1.0f);
    const FieldView a = view_of(in), b = view_of(out);
    for (auto _ : state) {
        for_each_row(Int3{kN, kN, kN}, [&](int j, int k) {
            for (int i = 0; i < a.nx; ++i) {
                const int lo = i > 0 ? i - 1 : 0, hi = i + 1 < a.nx ? i + 1 : a.nx - 1;
                b(i, j, k) = (a(lo, j, k) + a(i, j, k)) + a(hi, j, k);
            }
        });
    }
    state.SetBytesProcessed(state.iterations() * 2 * field_bytes());
}

void BM_Row3_Gpu(benchmark::State& state) {
    set_thread_device(0);
    MField in = filled(FieldMemoryType::CUDA, 1.0f), out = filled(FieldMemoryType::CUDA, 0.0f);
    const CUDAFieldPtr a = in.gpu()->device_ptr(), b = out.gpu()->device_ptr();
    for (auto _ : state) {
        if (bench_kernels::row_sums3(b, a) != cudaSuccess) state.SkipWithError("launch failed");
    }
    state.SetBytesProcessed(state.iterations() * 2 * field_bytes());
    set_thread_device(-1);
}

void BM_Tree_Gpu(benchmark::State& state) {
    set_thread_device(0);
    MField f = filled(FieldMemoryType::CUDA, 1.0f);
    CUDAField& g = *f.gpu();
    const CUDAFieldPtr view = g.device_ptr();
    const unsigned long long n = static_cast<unsigned long long>(view.pitch) * kN * kN;
    float* sums = nullptr;
    cudaMalloc(&sums, (n + 511) / 512 * sizeof(float));
    for (auto _ : state) {
        if (bench_kernels::tree_sums(view.data, n, sums) != cudaSuccess)
            state.SkipWithError("launch failed");
    }
    cudaFree(sums);
    state.SetBytesProcessed(state.iterations() * field_bytes());
    set_thread_device(-1);
}

}  // namespace

BENCHMARK(BM_Axpy_Cpu)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Axpy_Gpu)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Sum, FieldMemoryType::CPU)
    ->Name("BM_Sum_Cpu")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Sum, FieldMemoryType::CUDA)
    ->Name("BM_Sum_Gpu")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Row3_Cpu)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Row3_Gpu)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Tree_Gpu)->UseRealTime()->Unit(benchmark::kMillisecond);
