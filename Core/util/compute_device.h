#pragma once
// Compute devices: the process-wide binding of threads to the CPU or to one
// CUDA device and the fall-back to the CPU when a device runs out of memory.
//
// The binding belongs to the calling thread, not to a field or an operation.
// Every operation that can run on either side follows one protocol
// (run_gpu_or_cpu): on a thread bound to a GPU the GPU version runs, and an
// out-of-memory error there moves the thread to the CPU and the same call is
// finished on the CPU. The thread stays on the CPU until it is bound again.
//
// Device numbers: -1 is the CPU, 0 and up are CUDA device indices.
//
// The dual-side fields below the simulation need this, so it is declared
// here; the operations are defined in the device unit
// (Core/simulation/fluid_system.cpp), whose file and source lines its CUDA
// error messages name. The device lists and the processor label are there
// too (Core/simulation/fluid_system.h).
#include <cstdint>
#include <type_traits>

#include "Core/util/common/exception.h"
#include "Core/util/system/system_util.h"

namespace nbx {

// Binds the calling thread: a device >= 0 is made current with cudaSetDevice
// and bound when that succeeds, else (silently) the CPU; a negative device
// binds the CPU without calling CUDA.
void set_thread_device(int device);
// The calling thread's current CUDA device, or -1 when it is bound to the
// CPU or was never bound. A failing device query is logged and gives -1.
int current_cuda_device();
// The device bound to a thread; -1 for a thread that never bound itself.
int thread_device(uint64_t thread_id);
bool thread_uses_gpu(uint64_t thread_id);

// To be called from inside a handler of `e`. Out of memory (code 2): logs
// the error (one line), binds the calling thread to the CPU, clears the
// thread's CUDA error state (other failures found there only logged) and
// returns; an exception it has dealt with already (rethrown to a handler
// further up) is not handled twice. Any other code: the exception is raised
// again unchanged.
void handle_cuda_failure(const CUDAException& e);

// The GPU-then-CPU protocol, the one place it is written. Every operation
// that can run on either side goes through it:
//
//   run_gpu_or_cpu([&] { ...launchers on f.gpu()... },
//                  [&] { ...CPU operation on f.cpu()... });
//
// `gpu` runs when the calling thread is bound to a GPU (thread_uses_gpu), and
// its completion completes the call. A CUDAException out of it goes to
// handle_cuda_failure: out of memory moves the thread to the CPU, and `cpu`
// finishes the same call from the same inputs (a failed move keeps a field's
// CPU data, and no kernel ran); every other CUDA error leaves through here
// unchanged and the binding stays. On a thread not bound to a GPU `cpu` runs
// at once. The lambdas move their fields themselves (MField::gpu,
// MField::cpu) and return the call's result, both of one type.
template <class Gpu, class Cpu>
std::invoke_result_t<Cpu&> run_gpu_or_cpu(bool use_gpu, Gpu&& gpu, Cpu&& cpu);

template <class Gpu, class Cpu>
std::invoke_result_t<Cpu&> run_gpu_or_cpu(Gpu&& gpu, Cpu&& cpu) {
    return run_gpu_or_cpu(thread_uses_gpu(current_thread_id()), gpu, cpu);
}

// The same protocol with the choice made by the caller: the operations of a
// field itself follow the field's side, not the thread's binding
// (MField::zero on a GPU-side field runs on the GPU whatever the thread).
template <class Gpu, class Cpu>
std::invoke_result_t<Cpu&> run_gpu_or_cpu(bool use_gpu, Gpu&& gpu, Cpu&& cpu) {
    if (use_gpu) {
        try {
            return gpu();
        } catch (const CUDAException& e) {
            handle_cuda_failure(e);
        }
    }
    return cpu();
}

}  // namespace nbx
