#pragma once
// NBX_HD marks a function that both the CPU code and the CUDA kernels call:
// the small math types, samplers and per-cell formulas. The CPU code defines
// every GPU result, so such a formula is written once, here or in a header
// like this one, and the kernels call it instead of restating it.
//
// Under nvcc it expands to __host__ __device__; in every other build (the
// CPU-backed runtime compiles kernel units as plain C++) to nothing.
// NBX_HD_INLINE adds forced inlining on both sides.
#if defined(__CUDACC__)
#define NBX_HD __host__ __device__
#define NBX_HD_INLINE __host__ __device__ __forceinline__
#elif defined(__GNUC__)
// Inlined always, as __forceinline__ does on the device: the CPU loops rely
// on these bodies melting into them (vector loops compiled for another
// instruction set must not call out of line).
#define NBX_HD
#define NBX_HD_INLINE inline __attribute__((always_inline))
#else
#define NBX_HD
#define NBX_HD_INLINE inline
#endif
