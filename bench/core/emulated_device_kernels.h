#pragma once
#include <cuda_runtime.h>

#include "Core/math/grid/field_view.h"

namespace bench_kernels {

// sums[b] = the sum of data[512 b .. 512 b + 511] (0 past n), added as a tree
// in shared memory with a barrier between levels.
cudaError_t tree_sums(const float* data, unsigned long long n, float* sums);

// out(i, j, k) = in(i-1, j, k) + in(i, j, k) + in(i+1, j, k), the neighbours
// clamped to the row: one cell per thread, the block's cells staged in shared
// memory behind one barrier.
cudaError_t row_sums3(nbx::CUDAFieldPtr out, nbx::CUDAFieldPtr in);

}  // namespace bench_kernels
