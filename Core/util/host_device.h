#pragma once
// NBX_HD marks a function that both the CPU code and the CUDA kernels call:
// the small math types, samplers and per-cell formulas. The CPU code defines
// every GPU result, so such a formula is written once, here or in a header
// like this one, and the kernels call it instead of restating it.
//
// Under nvcc it expands to __host__ __device__; in every other build (the
// CPU-backed runtime compiles kernel units as plain C++) to nothing.
// NBX_HD_INLINE also forces inlining, on both sides.
#if defined(__CUDACC__)
#define NBX_HD __host__ __device__
#define NBX_HD_INLINE __host__ __device__ __forceinline__
#else
#define NBX_HD
// Forced like __forceinline__: these are small per-cell formulas that the
// loops call millions of times, and a call left out of line costs more than
// the formula.
#define NBX_HD_INLINE inline __attribute__((always_inline))
#endif
