// A kernel with block barriers for the emulated-device benchmark: each block
// of 256 threads sums 512 consecutive stored elements of a field (row padding
// included) as a tree in shared memory, one barrier per level.
#include "bench/core/emulated_device_kernels.h"

#include "Core/util/cuda_launch.h"

namespace bench_kernels {

__global__ void tree_sums_d(const float* data, unsigned long long n, float* sums) {
    __shared__ float partial[256];
    const unsigned t = threadIdx.x;
    const unsigned long long i = static_cast<unsigned long long>(blockIdx.x) * 512 + t;
    partial[t] = (i < n ? data[i] : 0.0f) + (i + 256 < n ? data[i + 256] : 0.0f);
    __syncthreads();
    for (unsigned s = 128; s > 0; s >>= 1) {
        if (t < s) partial[t] += partial[t + s];
        __syncthreads();
    }
    if (t == 0) sums[blockIdx.x] = partial[0];
}

__global__ void row_sums3_d(nbx::CUDAFieldPtr out, nbx::CUDAFieldPtr in) {
    __shared__ float tile[8][32];
    const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    const int j = static_cast<int>(blockIdx.y * blockDim.y + threadIdx.y);
    const int k = static_cast<int>(blockIdx.z);
    const bool inside = i < in.nx && j < in.ny;
    tile[threadIdx.y][threadIdx.x] = inside ? in(i, j, k) : 0.0f;
    __syncthreads();
    if (!inside) return;
    const int lo = i > 0 ? i - 1 : 0, hi = i + 1 < in.nx ? i + 1 : in.nx - 1;
    const unsigned x = threadIdx.x;
    const float left =
        lo >= i - static_cast<int>(x) ? tile[threadIdx.y][x - (i - lo)] : in(lo, j, k);
    const float right = x + (hi - i) < 32 ? tile[threadIdx.y][x + (hi - i)] : in(hi, j, k);
    out(i, j, k) = (left + tile[threadIdx.y][x]) + right;
}

cudaError_t row_sums3(nbx::CUDAFieldPtr out, nbx::CUDAFieldPtr in) {
    const dim3 grid((in.nx + 31) / 32, (in.ny + 7) / 8, in.nz);
    return nbx::launch_kernel<row_sums3_d>(grid, dim3(32, 8, 1), 0, out, in);
}

cudaError_t tree_sums(const float* data, unsigned long long n, float* sums) {
    const unsigned blocks = static_cast<unsigned>((n + 511) / 512);
    return nbx::launch_kernel<tree_sums_d>(dim3(blocks), dim3(256), 0, data, n, sums);
}

}  // namespace bench_kernels
