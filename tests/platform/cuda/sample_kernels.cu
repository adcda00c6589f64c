// A small kernel unit written as CUDA: element-wise work, shared memory with
// block barriers, built-in indices and texture fetches.
#include "tests/platform/cuda/sample_kernels.h"

#include "Core/util/cuda_launch.h"

namespace sample_kernels {

__global__ void fill_d(float* data, int n, float value) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) data[i] = value;
}

__global__ void block_sums_d(const float* in, int n, float* out) {
    __shared__ float partial[256];
    const unsigned t = threadIdx.x;
    const int i = blockIdx.x * blockDim.x + t;
    partial[t] = i < n ? in[i] : 0.0f;
    __syncthreads();
    for (unsigned s = blockDim.x / 2; s > 0; s >>= 1) {
        if (t < s) partial[t] += partial[t + s];
        __syncthreads();
    }
    if (t == 0) out[blockIdx.x] = partial[0];
}

__global__ void visit_d(int* out, int* ids) {
    const int block = (blockIdx.z * gridDim.y + blockIdx.y) * gridDim.x + blockIdx.x;
    const int thread = (threadIdx.z * blockDim.y + threadIdx.y) * blockDim.x + threadIdx.x;
    const int threads = blockDim.x * blockDim.y * blockDim.z;
    const int global = block * threads + thread;
    out[global] += 1;
    ids[global] = block * 1024 + thread;
}

__global__ void rotate_d(int* out, unsigned active) {
    __shared__ int ids[1024];
    const unsigned t = threadIdx.x;
    if (t >= active) return;
    ids[t] = static_cast<int>(t);
    __syncthreads();
    out[t] = ids[(t + 1) % active];
}

__global__ void phases_d(int* out, unsigned rounds) {
    __shared__ int value[1024];
    const unsigned t = threadIdx.x, n = blockDim.x;
    const unsigned last = t % rounds;
    for (unsigned r = 0; r < rounds; ++r) {
        if (r > last) return;
        value[t] = static_cast<int>(r * 1000 + t);
        __syncthreads();
        out[(blockIdx.x * rounds + r) * n + t] = value[(t + 1) % n];
        __syncthreads();
    }
}

__global__ void sample3d_d(cudaTextureObject_t tex, const float* xyz, int n, float* out) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) out[i] = tex3D<float>(tex, xyz[3 * i], xyz[3 * i + 1], xyz[3 * i + 2]);
}

__global__ void fetch1d_d(cudaTextureObject_t tex, const int* index, int n, float* out) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i < n) out[i] = tex1Dfetch<float>(tex, index[i]);
}

namespace {
unsigned blocks_for(int n, unsigned block) { return (static_cast<unsigned>(n) + block - 1) / block; }
}  // namespace

cudaError_t fill(float* data, int n, float value, unsigned block) {
    return nbx::launch_kernel(fill_d, dim3(blocks_for(n, block)), dim3(block), 0, data, n, value);
}

cudaError_t block_sums(const float* in, int n, float* out, unsigned block) {
    return nbx::launch_kernel(block_sums_d, dim3(blocks_for(n, block)), dim3(block), 0, in, n, out);
}

cudaError_t visit(int* out, int* ids, dim3 grid, dim3 block) {
    return nbx::launch_kernel(visit_d, grid, block, 0, out, ids);
}

cudaError_t rotate(int* out, unsigned block, unsigned active) {
    return nbx::launch_kernel(rotate_d, dim3(1), dim3(block), 0, out, active);
}

cudaError_t phases(int* out, unsigned blocks, unsigned block, unsigned rounds) {
    return nbx::launch_kernel(phases_d, dim3(blocks), dim3(block), 0, out, rounds);
}

cudaError_t sample3d(cudaTextureObject_t tex, const float* xyz, int n, float* out) {
    return nbx::launch_kernel(sample3d_d, dim3(blocks_for(n, 64)), dim3(64), 0, tex, xyz, n, out);
}

cudaError_t fetch1d(cudaTextureObject_t tex, const int* index, int n, float* out) {
    return nbx::launch_kernel(fetch1d_d, dim3(blocks_for(n, 64)), dim3(64), 0, tex, index, n, out);
}

}  // namespace sample_kernels
