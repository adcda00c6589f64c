#pragma once
// What device code sees in the CPU build: the built-in index variables, the
// block barrier, texture fetches and the device math that kernel units use.
// The build includes this header first in every *.cu file, as nvcc brings in
// its own built-ins; kernel units never include it themselves.
//
// How a launch runs (what kernel code may rely on in this build):
// - The blocks of a grid run in parallel on host threads, one block at a
//   time per host thread. The index variables below are per host thread,
//   and so is shared memory (__shared__ is thread_local storage): every CUDA
//   thread of a block runs on the block's host thread.
// - Within a block the CUDA threads start in thread order (x fastest, then
//   y, then z), and each runs until it returns or reaches __syncthreads();
//   only then does the next one start. A block whose threads reach no
//   barrier therefore runs them one after the other, in order, as a plain
//   loop, without switching stacks.
// - A thread that reaches __syncthreads() is suspended on a stack of its own
//   (a fibre, taken from a pool kept per host thread) and the next thread
//   starts. When every thread of the block has returned or waits at a
//   barrier, the waiting threads go on in thread order, each to its next
//   barrier or to its end, phase by phase. Threads that returned do not
//   hold a barrier up (as on current GPUs).

#include <cuda_runtime.h>

#include <cmath>
#include <cstring>
#include <type_traits>

// threadIdx, blockIdx, blockDim and gridDim are declared in cuda_runtime.h.
constexpr int warpSize = 32;

void __syncthreads();

// ---- device math -----------------------------------------------------------------
inline int min(int a, int b) { return a < b ? a : b; }
inline int max(int a, int b) { return a > b ? a : b; }
inline unsigned int min(unsigned int a, unsigned int b) { return a < b ? a : b; }
inline unsigned int max(unsigned int a, unsigned int b) { return a > b ? a : b; }
inline long long min(long long a, long long b) { return a < b ? a : b; }
inline long long max(long long a, long long b) { return a > b ? a : b; }
inline float min(float a, float b) { return fminf(a, b); }
inline float max(float a, float b) { return fmaxf(a, b); }
inline double min(double a, double b) { return fmin(a, b); }
inline double max(double a, double b) { return fmax(a, b); }
inline float rsqrtf(float x) { return 1.0f / sqrtf(x); }
inline float __saturatef(float x) { return x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f; }
inline float __fdividef(float a, float b) { return a / b; }
inline int __float_as_int(float x) {
    int i;
    std::memcpy(&i, &x, sizeof i);
    return i;
}
inline float __int_as_float(int i) {
    float x;
    std::memcpy(&x, &i, sizeof x);
    return x;
}

// ---- texture fetches -------------------------------------------------------------
namespace cudaemu::detail {

// What a texture object handle points at (made by cudaCreateTextureObject).
// Array elements lie at data[(z * height + y) * width + x]; linear memory
// holds `width` elements.
struct TextureView {
    const float* data;
    int width, height, depth;
    bool linear_filter;
};

inline const TextureView& texture_view(cudaTextureObject_t t) {
    return *reinterpret_cast<const TextureView*>(static_cast<uintptr_t>(t));
}

// Clamp addressing of an unnormalised coordinate already floored; NaN goes
// to 0.
inline int clamp_index(float i, int n) {
    if (!(i >= 0.0f)) return 0;
    if (i > static_cast<float>(n - 1)) return n - 1;
    return static_cast<int>(i);
}

// Linear filtering weights are 9-bit fixed point with 8 fractional bits, as
// the hardware keeps them; results are therefore coarser than float
// arithmetic.
inline float filter_weight(float frac) {
    if (!(frac >= 0.0f)) return 0.0f;
    return std::floor(frac * 256.0f + 0.5f) * (1.0f / 256.0f);
}

inline float texel(const TextureView& v, int x, int y, int z) {
    return v.data[(static_cast<size_t>(z) * v.height + y) * v.width + x];
}

inline float sample3d(const TextureView& v, float x, float y, float z) {
    if (!v.linear_filter) {
        return texel(v, clamp_index(std::floor(x), v.width), clamp_index(std::floor(y), v.height),
                     clamp_index(std::floor(z), v.depth));
    }
    const float xb = x - 0.5f, yb = y - 0.5f, zb = z - 0.5f;
    const float fx = std::floor(xb), fy = std::floor(yb), fz = std::floor(zb);
    const float a = filter_weight(xb - fx), b = filter_weight(yb - fy), c = filter_weight(zb - fz);
    const int x0 = clamp_index(fx, v.width), x1 = clamp_index(fx + 1.0f, v.width);
    const int y0 = clamp_index(fy, v.height), y1 = clamp_index(fy + 1.0f, v.height);
    const int z0 = clamp_index(fz, v.depth), z1 = clamp_index(fz + 1.0f, v.depth);
    auto lerp = [](float p, float q, float t) { return (1.0f - t) * p + t * q; };
    const float c00 = lerp(texel(v, x0, y0, z0), texel(v, x1, y0, z0), a);
    const float c10 = lerp(texel(v, x0, y1, z0), texel(v, x1, y1, z0), a);
    const float c01 = lerp(texel(v, x0, y0, z1), texel(v, x1, y0, z1), a);
    const float c11 = lerp(texel(v, x0, y1, z1), texel(v, x1, y1, z1), a);
    return lerp(lerp(c00, c10, b), lerp(c01, c11, b), c);
}

}  // namespace cudaemu::detail

// Element x of a texture over linear memory; 0 outside it.
template <class T>
inline T tex1Dfetch(cudaTextureObject_t t, int x) {
    static_assert(std::is_same_v<T, float>, "only float textures are emulated");
    const auto& v = cudaemu::detail::texture_view(t);
    return x >= 0 && x < v.width ? v.data[x] : 0.0f;
}

template <class T>
inline T tex3D(cudaTextureObject_t t, float x, float y, float z) {
    static_assert(std::is_same_v<T, float>, "only float textures are emulated");
    return cudaemu::detail::sample3d(cudaemu::detail::texture_view(t), x, y, z);
}

template <class T>
inline T tex2D(cudaTextureObject_t t, float x, float y) {
    static_assert(std::is_same_v<T, float>, "only float textures are emulated");
    return cudaemu::detail::sample3d(cudaemu::detail::texture_view(t), x, y, 0.5f);
}

template <class T>
inline T tex1D(cudaTextureObject_t t, float x) {
    static_assert(std::is_same_v<T, float>, "only float textures are emulated");
    return cudaemu::detail::sample3d(cudaemu::detail::texture_view(t), x, 0.5f, 0.5f);
}
