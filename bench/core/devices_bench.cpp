// The cost of the GPU-or-CPU protocol around an operation that does nothing
// (two binding lookups under the device map's spin lock, the thread id, the
// side check of a one-cell field), with threads calling at once, and the
// field pools' acquire and release.
#include <benchmark/benchmark.h>

#include <cuda_emulation.h>

#include "Core/math/mfield.h"
#include "Core/simulation/fluid_system.h"
#include "Core/util/field_pool.h"
#include "Core/util/system/system_util.h"

using namespace nbx;

namespace {

// One emulated device for the GPU-bound variant.
const bool g_machine = [] {
    cudaemu::configure_devices(1);
    return true;
}();

// Reference: the thread id every dispatch asks for.
void BM_CurrentThreadId(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(current_thread_id());
    state.SetItemsProcessed(state.iterations());
}

// A dispatched no-op on a one-cell field of the calling thread; range(0) is
// the device the threads bind to (-1: the CPU).
void BM_DispatchNoop(benchmark::State& state) {
    set_thread_device(static_cast<int>(state.range(0)));
    MField field;
    field.allocate(thread_uses_gpu(current_thread_id()) ? FieldMemoryType::CUDA
                                                        : FieldMemoryType::CPU,
                   {1, 1, 1});
    for (auto _ : state) {
        run_gpu_or_cpu([&] { benchmark::DoNotOptimize(field.gpu()); },
                       [&] { benchmark::DoNotOptimize(&field.cpu()); });
    }
    state.SetItemsProcessed(state.iterations());
    field.reset();
    set_thread_device(-1);
    if (state.thread_index() == 0) clear_field_pools();
}

// Acquire and release on the CPU pool shared by all threads.
void BM_PoolAcquireRelease(benchmark::State& state) {
    const auto pool = cpu_field_pool();
    for (auto _ : state) {
        FieldT<float>* f = pool->acquire();
        benchmark::DoNotOptimize(f);
        pool->release(f);
    }
    state.SetItemsProcessed(state.iterations());
}

// The same through a guard, as fields are lent: the registry lookup, the
// shared handle and its returning deleter.
void BM_PooledGuardAcquireRelease(benchmark::State& state) {
    for (auto _ : state) {
        PooledFieldGuardT<FieldT<float>> guard;
        guard.acquire();
        benchmark::DoNotOptimize(guard.get());
        guard.release();
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_CurrentThreadId)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_DispatchNoop)->Arg(-1)->Arg(0)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_PoolAcquireRelease)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_PooledGuardAcquireRelease)->Threads(1)->Threads(8)->UseRealTime();
