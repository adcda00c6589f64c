#pragma once
// Which cells a CUDA thread handles, for the kernel units (*.cu) only: it
// reads the built-in index variables, which exist in device code.
#include <cuda_runtime.h>

#include "Core/math/grid/field_view.h"

namespace nbx {

// The calling thread's global index along x, y and z.
__device__ inline void thread_index(int& x, int& y, int& z) {
    x = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    y = static_cast<int>(blockIdx.y * blockDim.y + threadIdx.y);
    z = static_cast<int>(blockIdx.z * blockDim.z + threadIdx.z);
}

// The cell of the calling thread in a launch of one cell per thread; false
// outside the field.
__device__ inline bool thread_cell(const CUDAFieldPtr& f, int& i, int& j, int& k) {
    thread_index(i, j, k);
    return i < f.nx && j < f.ny && k < f.nz;
}

// The cell lies in the box lo .. n-1-hi_margin on every axis of f.
__device__ inline bool cell_between(const CUDAFieldPtr& f, int i, int j, int k, int lo,
                                    int hi_margin) {
    return i >= lo && j >= lo && k >= lo && i < f.nx - hi_margin && j < f.ny - hi_margin &&
           k < f.nz - hi_margin;
}

}  // namespace nbx
