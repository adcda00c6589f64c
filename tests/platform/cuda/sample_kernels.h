#pragma once
// Launchers of the small kernel unit the runtime tests use (sample_kernels.cu).
// Each returns the launch status.

#include <cuda_runtime.h>

namespace sample_kernels {

// data[i] = value for i < n; one thread per element, blocks of `block`.
cudaError_t fill(float* data, int n, float value, unsigned block);

// out[b] = sum of in[b*block .. b*block + block - 1] (missing elements 0),
// added as a tree in shared memory with a barrier between levels; block is
// a power of two up to 256.
cudaError_t block_sums(const float* in, int n, float* out, unsigned block);

// Every CUDA thread adds 1 to out[its global linear index] and writes that
// index to ids[...] encoded as ((bz*gy + by)*gx + bx) * 1024 + (tz*by + ty)*bx + tx.
cudaError_t visit(int* out, int* ids, dim3 grid, dim3 block);

// One block; threads from `active` on return at once. The others store their
// index in shared memory, meet at a barrier and write the value of the next
// active thread: out[t] = (t + 1) % active.
cudaError_t rotate(int* out, unsigned block, unsigned active);

// Thread t of each block takes part in rounds 0 .. t % rounds and then
// returns; in each round it publishes r*1000 + t in shared memory, meets the
// others at a barrier, stores what its neighbour t+1 (mod block) last
// published in out[(block*rounds + r)*blockDim + t], and meets them again.
cudaError_t phases(int* out, unsigned blocks, unsigned block, unsigned rounds);

// out[i] = tex3D(tex, xyz[3i], xyz[3i+1], xyz[3i+2]).
cudaError_t sample3d(cudaTextureObject_t tex, const float* xyz, int n, float* out);

// out[i] = tex1Dfetch(tex, index[i]).
cudaError_t fetch1d(cudaTextureObject_t tex, const int* index, int n, float* out);

}  // namespace sample_kernels
