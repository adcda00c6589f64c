#pragma once
// The launch frame every GPU launcher goes through.
//
// A kernel is identified by its address (the __global__ function, which is
// also its launch entry for cudaLaunchKernel). A launcher over a voxel field
// carries out the launch protocol:
//   1. check the shapes of its field arguments (its own code; a mismatch
//      raises FieldDimensionMismatchException before any CUDA call);
//   2. nothing at all for an extent without cells;
//   3. the kernel's attributes, from a process-wide cache keyed by (device,
//      kernel): a block size valid on one GPU may be invalid on another;
//   4. the launch shape for the extent (cuda_launch_config);
//   5. the by-value arguments in parameter order, each CUDAField becoming its
//      device_ptr() view (which makes its linear memory);
//   6. the launch on the default stream of the thread's current device. A
//      launch the runtime refuses (a configuration it rejects, no image for
//      the device) raises CUDAException, so outputs are never silently stale;
//      errors of the running kernel surface at the thread's next checked
//      CUDA call, as everywhere.
// launch_over() does steps 2 to 6; launches with a shape of their own (border
// layers, reductions) use launch_shaped() for steps 5 and 6. Both take the
// kernel as a template argument.
//
// Launchers catch nothing: their callers run them through run_gpu_or_cpu
// (Core/util/compute_device.h), which finishes the operation on the CPU
// when the device runs out of memory and lets every other error through.
//
// A kernel, its launcher and its dispatch, end to end:
//
//   // kernel unit: the per-cell formula is the CPU twin's (field_formulas.h)
//   __global__ void scal_d(CUDAFieldPtr dst, float a, CUDAFieldPtr x) {
//       int i, j, k;  // this thread's cell, from blockIdx/threadIdx
//       ...
//       dst(i, j, k) = formula::scal(a, x(i, j, k));
//   }
//   void cuda_scal(CUDAField& dst, float a, CUDAField& x) {
//       if (dst.dims() != x.dims()) throw FieldDimensionMismatchException(__FILE__, __LINE__);
//       launch_over<scal_d>(dst.dims(), {1, 1, 1}, dst, a, x);
//   }
//   // ... and scal_d listed in the unit's container (kernel_containers.h).
//
//   // the dual-side operation
//   run_gpu_or_cpu([&] { cuda_scal(*out.gpu(), a, *src.gpu()); },
//                  [&] { out.cpu().scal(a, src.cpu()); });
//
// Kernel units (*.cu) include this header; everything here is host code.
#include <cuda_runtime.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include "Core/math/cuda_field.h"
#include "Core/math/types/geometry.h"
#include "Core/util/cuda_launch.h"

namespace nbx {

// ---- launch shape ----------------------------------------------------------------

// The first of the candidate blocks (32,4,2), (32,8,2), (32,4,4), (32,8,1),
// (32,16,1), (32,8,4), (32,16,2), (64,8,2), (16,2,1), (8,2,1) whose thread
// count the kernel allows and whose grid for `extent` (with
// `elements_per_thread` elements along each axis per thread) stays within
// 65535 blocks on every axis. Raises LaunchConfigException (code 719) when
// none fits.
void cuda_launch_config(const cudaFuncAttributes& attributes, Int3 extent, dim3& grid, dim3& block,
                        Int3 elements_per_thread);

// ---- kernel attributes -----------------------------------------------------------

// Asks the runtime for a kernel's attributes through its typed entry (the
// CPU-backed runtime learns a kernel from its parameter types).
using KernelAttributeQuery = cudaError_t (*)(cudaFuncAttributes* attributes, const void* kernel);

template <class... P>
KernelAttributeQuery attribute_query_of(void (*)(P...)) {
    return [](cudaFuncAttributes* attributes, const void* kernel) {
        return cudaFuncGetAttributes(attributes,
                                     reinterpret_cast<void (*)(P...)>(const_cast<void*>(kernel)));
    };
}

// The attributes of `kernel` on the calling thread's current device: asked
// once per (device, kernel) and cached for the life of the process. A failed
// query raises CUDAException and stores nothing, so the next lookup asks
// again. The reference stays valid.
const cudaFuncAttributes& kernel_attributes(const void* kernel, KernelAttributeQuery query);

template <class... P>
const cudaFuncAttributes& kernel_attributes(void (*kernel)(P...)) {
    return kernel_attributes(reinterpret_cast<const void*>(kernel), attribute_query_of(kernel));
}

// ---- launching ---------------------------------------------------------------------

// Raises CUDAException for a launch status other than success, after taking
// the error from the thread's error state (the exception carries it now).
void check_launch(cudaError_t status);

namespace launch_detail {

// The by-value kernel argument of a launcher argument: a field's view, any
// other value as it is.
inline CUDAFieldPtr kernel_argument(CUDAField& field) { return field.device_ptr(); }
template <class T>
T&& kernel_argument(T&& value) {
    return std::forward<T>(value);
}

}  // namespace launch_detail

// Steps 5 and 6 with a given shape and dynamic shared memory. The kernel is
// named as a template argument: launch_shaped<kernel>(grid, block, 0, ...).
template <auto Kernel, class... A>
void launch_shaped(dim3 grid, dim3 block, size_t shared_bytes, A&&... args) {
    check_launch(launch_kernel<Kernel>(grid, block, shared_bytes,
                                       launch_detail::kernel_argument(std::forward<A>(args))...));
}

// Steps 2 to 6 over `extent` with `per_thread` elements per thread along
// each axis: launch_over<kernel>(out.dims(), {4, 1, 1}, out, a, x, y).
template <auto Kernel, class... A>
void launch_over(Int3 extent, Int3 per_thread, A&&... args) {
    if (extent.x <= 0 || extent.y <= 0 || extent.z <= 0) return;
    dim3 grid, block;
    cuda_launch_config(kernel_attributes(Kernel), extent, grid, block, per_thread);
    launch_shaped<Kernel>(grid, block, 0, std::forward<A>(args)...);
}

}  // namespace nbx
