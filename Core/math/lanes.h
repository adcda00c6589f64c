#pragma once
// Number types for formulas written once for a single value and for a row of
// lanes. A formula templated on its float type F runs with F = float in the
// kernels and the scalar CPU loops, and with F = FloatLanes (eight
// neighbouring cells of a row at once) in the CPU's vector loops; both give
// the same bits per cell, since every lane does the same IEEE operations in
// the same order. Int<F> is the matching integer type, and comparisons of
// F values give the mask type that select() takes (bool, or IntLanes).
// Formulas at a grid point take its x index as int or RowLanes and its y and
// z indices as int; FloatOf<I> is the float type of such an index.
//
// Branches on a value become select() of both results in such formulas, so
// every operand a lane computes but does not keep must still be safe to
// compute (indices limited to the grid, no trap on NaN).
#include <cstdint>

#include "Core/util/host_device.h"

namespace nbx {

template <class F>
struct LaneTraits {
    using Int = int32_t;
};
template <class F>
using Int = typename LaneTraits<F>::Int;

// The float type of an int type.
template <class I>
struct FloatOfInt {
    using type = float;
};
template <class I>
using FloatOf = typename FloatOfInt<I>::type;

// Whether F is one value (not lanes).
template <class F>
inline constexpr bool is_single = true;

NBX_HD_INLINE float select(bool m, float a, float b) { return m ? a : b; }
NBX_HD_INLINE int32_t select(bool m, int32_t a, int32_t b) { return m ? a : b; }
NBX_HD_INLINE bool mask_not(bool m) { return !m; }
// x, already known to be in int range, truncated toward zero.
NBX_HD_INLINE int32_t truncate_to_int(float x) { return static_cast<int32_t>(x); }
NBX_HD_INLINE float to_float(int32_t x) { return static_cast<float>(x); }

// v as F (or as the int type I).
template <class F>
NBX_HD_INLINE F splat(float v) {
    return v;
}
template <class I>
NBX_HD_INLINE I splat_int(int32_t v) {
    return v;
}

#if !defined(__CUDACC__)
// Eight lanes: one AVX2 register. Used only inside CPU loops compiled for
// AVX2, into which everything here is inlined (so GCC's note that passing
// such values between functions built without AVX changes the ABI, -Wpsabi,
// is turned off in the build).
inline constexpr int kLaneCount = 8;
typedef float FloatLanes __attribute__((vector_size(32)));
typedef int32_t IntLanes __attribute__((vector_size(32)));

template <>
struct LaneTraits<FloatLanes> {
    using Int = IntLanes;
};
template <>
struct FloatOfInt<IntLanes> {
    using type = FloatLanes;
};
template <>
inline constexpr bool is_single<FloatLanes> = false;

#define NBX_LANES_INLINE inline __attribute__((always_inline))

NBX_LANES_INLINE FloatLanes select(IntLanes m, FloatLanes a, FloatLanes b) { return m ? a : b; }
NBX_LANES_INLINE IntLanes select(IntLanes m, IntLanes a, IntLanes b) { return m ? a : b; }
NBX_LANES_INLINE IntLanes mask_not(IntLanes m) { return ~m; }
NBX_LANES_INLINE IntLanes truncate_to_int(FloatLanes x) {
    return __builtin_convertvector(x, IntLanes);
}
NBX_LANES_INLINE FloatLanes to_float(IntLanes x) { return __builtin_convertvector(x, FloatLanes); }
template <>
NBX_LANES_INLINE FloatLanes splat<FloatLanes>(float v) {
    return FloatLanes{} + v;
}
template <>
NBX_LANES_INLINE IntLanes splat_int<IntLanes>(int32_t v) {
    return IntLanes{} + v;
}
// i, i+1, ..., i+7
NBX_LANES_INLINE IntLanes lane_indices(int32_t i) { return IntLanes{0, 1, 2, 3, 4, 5, 6, 7} + i; }

// The x indices first .. first+7 of eight neighbouring cells of one row: an
// index type for formulas whose i runs along a row while j and k stay
// single. Grids read such a run with one plain load instead of a gather.
struct RowLanes {
    int32_t first;
};
template <>
struct FloatOfInt<RowLanes> {
    using type = FloatLanes;
};
NBX_LANES_INLINE RowLanes operator+(RowLanes r, int32_t d) { return {r.first + d}; }
NBX_LANES_INLINE RowLanes operator-(RowLanes r, int32_t d) { return {r.first - d}; }
NBX_LANES_INLINE FloatLanes to_float(RowLanes r) { return to_float(lane_indices(r.first)); }
#endif

}  // namespace nbx
