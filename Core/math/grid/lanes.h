#pragma once
// Number types for formulas written once for a single value and for a row of
// lanes. A formula templated on its float type F runs with F = float in the
// kernels and the scalar CPU loops, and with F = FloatLanes<W> (W
// neighbouring cells of a row at once) in the CPU's vector loops; both give
// the same bits per cell, since every lane does the same IEEE operations in
// the same order. Int<F> is the matching integer type, and comparisons of
// F values give the mask type that select() takes (bool, or IntLanes<W>).
// Formulas at a grid point take its x index as int or RowLanes and its y and
// z indices as int; FloatOf<I> is the float type of such an index.
//
// Such formulas compare with lt, gt, le and ge (below) rather than the
// operators, which GCC handles badly for 16 lanes.
//
// Branches on a value become select() of both results in such formulas, so
// every operand a lane computes but does not keep must still be safe to
// compute (indices limited to the grid, no trap on NaN).
#include <cstdint>
#include <type_traits>

#include "Core/util/host_device.h"

namespace nbx {

// What a number type is: its lane count (1 for a single value) and the
// matching float and int types.
template <class T>
struct LaneOf {
    static constexpr int width = 1;
    using Float = float;
    using Int = int32_t;
};
template <class F>
using Int = typename LaneOf<F>::Int;
// The float type of an index type.
template <class I>
using FloatOf = typename LaneOf<I>::Float;
// Whether F is one value (not lanes).
template <class F>
inline constexpr bool is_single = LaneOf<F>::width == 1;

NBX_HD_INLINE float select(bool m, float a, float b) { return m ? a : b; }
NBX_HD_INLINE int32_t select(bool m, int32_t a, int32_t b) { return m ? a : b; }
NBX_HD_INLINE bool mask_not(bool m) { return !m; }
// All of the masks, or any of them, without a branch: the bitwise operators
// on lanes, and on bools through int, so a formula's single-value form
// compiles as its lane form does (clang warns of bitwise operators on bools).
template <class M, class... Ms>
NBX_HD_INLINE M mask_and(M first, Ms... rest) {
    if constexpr (std::is_same_v<M, bool>)
        return static_cast<bool>((static_cast<int>(first) & ... & static_cast<int>(rest)));
    else
        return (first & ... & rest);
}
template <class M, class... Ms>
NBX_HD_INLINE M mask_or(M first, Ms... rest) {
    if constexpr (std::is_same_v<M, bool>)
        return static_cast<bool>((static_cast<int>(first) | ... | static_cast<int>(rest)));
    else
        return (first | ... | rest);
}
// x, already known to be in int range, truncated toward zero.
NBX_HD_INLINE int32_t truncate_to_int(float x) { return static_cast<int32_t>(x); }
NBX_HD_INLINE float to_float(int32_t x) { return static_cast<float>(x); }

// v as F (or as the int type I).
template <class F>
NBX_HD_INLINE F splat(float v) {
    if constexpr (is_single<F>)
        return v;
    else
        return F{} + v;
}
template <class I>
NBX_HD_INLINE I splat_int(int32_t v) {
    if constexpr (is_single<I>)
        return v;
    else
        return I{} + v;
}

#if !defined(__CUDACC__)
// Lanes of W values: W = 8 fills an AVX2 register, W = 16 an AVX-512 one.
// Everything here is inlined into the formulas, which the CPU loops for
// that instruction set flatten into themselves. Only the functions built
// for an instruction set of their own (the 16-lane comparisons below, the
// gathers of field_view.h) take lanes, and those by reference: a vector
// passed by value goes in a register or in memory depending on what the
// caller and the callee are compiled for, and an unoptimised build calls
// them from code for the default target (GCC notes any such by-value use,
// -Wpsabi).
typedef float FloatLanes8 __attribute__((vector_size(32)));
typedef int32_t IntLanes8 __attribute__((vector_size(32)));
typedef float FloatLanes16 __attribute__((vector_size(64)));
typedef int32_t IntLanes16 __attribute__((vector_size(64)));

template <int W>
struct LaneVectors;
template <>
struct LaneVectors<8> {
    using Float = FloatLanes8;
    using Int = IntLanes8;
};
template <>
struct LaneVectors<16> {
    using Float = FloatLanes16;
    using Int = IntLanes16;
};
template <int W>
using FloatLanes = typename LaneVectors<W>::Float;
template <int W>
using IntLanes = typename LaneVectors<W>::Int;

template <>
struct LaneOf<FloatLanes8> : LaneVectors<8> {
    static constexpr int width = 8;
};
template <>
struct LaneOf<IntLanes8> : LaneVectors<8> {
    static constexpr int width = 8;
};
template <>
struct LaneOf<FloatLanes16> : LaneVectors<16> {
    static constexpr int width = 16;
};
template <>
struct LaneOf<IntLanes16> : LaneVectors<16> {
    static constexpr int width = 16;
};

template <class V>
concept FloatLaneVector = LaneOf<V>::width >
1 && std::is_same_v<V, typename LaneOf<V>::Float>;
template <class V>
concept IntLaneVector = LaneOf<V>::width >
1 && std::is_same_v<V, typename LaneOf<V>::Int>;

#define NBX_LANES_INLINE inline __attribute__((always_inline))

// GCC 12 spells ?: on 16 lanes lane by lane; the masks are all ones or all
// zeros per lane, so the bits can be picked instead.
template <IntLaneVector V>
NBX_LANES_INLINE V select(V m, V a, V b) {
    if constexpr (LaneOf<V>::width == 16)
        return (a & m) | (b & ~m);
    else
        return m ? a : b;
}
template <FloatLaneVector V>
NBX_LANES_INLINE V select(Int<V> m, V a, V b) {
    if constexpr (LaneOf<V>::width == 16)
        return (V)select(m, (Int<V>)a, (Int<V>)b);
    else
        return m ? a : b;
}
template <IntLaneVector V>
NBX_LANES_INLINE V mask_not(V m) {
    return ~m;
}
template <FloatLaneVector V>
NBX_LANES_INLINE Int<V> truncate_to_int(V x) {
    return __builtin_convertvector(x, Int<V>);
}
template <IntLaneVector V>
NBX_LANES_INLINE FloatOf<V> to_float(V x) {
    return __builtin_convertvector(x, FloatOf<V>);
}
// i, i+1, ..., i+W-1
template <int W>
NBX_LANES_INLINE IntLanes<W> lane_indices(int32_t i) {
    if constexpr (W == 8)
        return IntLanes<8>{0, 1, 2, 3, 4, 5, 6, 7} + i;
    else
        return IntLanes<16>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15} + i;
}

// The x indices first .. first+W-1 of W neighbouring cells of one row: an
// index type for formulas whose i runs along a row while j and k stay
// single. Grids read such a run with one plain load instead of a gather.
template <int W>
struct RowLanes {
    int32_t first;
};
template <int W>
struct LaneOf<RowLanes<W>> : LaneVectors<W> {
    static constexpr int width = W;
};
template <int W>
NBX_LANES_INLINE RowLanes<W> operator+(RowLanes<W> r, int32_t d) {
    return {r.first + d};
}
template <int W>
NBX_LANES_INLINE RowLanes<W> operator-(RowLanes<W> r, int32_t d) {
    return {r.first - d};
}
template <int W>
NBX_LANES_INLINE FloatLanes<W> to_float(RowLanes<W> r) {
    return to_float(lane_indices<W>(r.first));
}

namespace lanes_detail {
// GCC 12 spells a comparison of 16 lanes lane by lane unless it sits in a
// function built for AVX-512 (the inlining into the AVX-512 loops comes too
// late), so such comparisons are made here. Lanes pass by reference, as
// into the gathers (field_view.h): these may be called out of line from
// code for the default target.
#define NBX_LANES16_COMPARE(name, op)                                                     \
    __attribute__((target("avx512f"))) inline void name(const FloatLanes16& a,            \
                                                        const FloatLanes16& b,            \
                                                        IntLanes16& out) {                \
        out = a op b;                                                                     \
    }                                                                                     \
    __attribute__((target("avx512f"))) inline void name(const IntLanes16& a,              \
                                                        const IntLanes16& b,              \
                                                        IntLanes16& out) {                \
        out = a op b;                                                                     \
    }
NBX_LANES16_COMPARE(lt, <)
NBX_LANES16_COMPARE(gt, >)
NBX_LANES16_COMPARE(le, <=)
NBX_LANES16_COMPARE(ge, >=)
#undef NBX_LANES16_COMPARE

// A single value as 16 lanes (16 lanes as they are). A template, so that
// only the units with lane loops compile it.
template <class T>
NBX_LANES_INLINE auto widen16(T v) {
    if constexpr (!is_single<T>)
        return v;
    else if constexpr (std::is_same_v<T, float>)
        return FloatLanes16{} + v;
    else
        return IntLanes16{} + v;
}
}  // namespace lanes_detail
#endif

// Comparisons for formulas that may run on lanes: a < b, a > b, a <= b and
// a >= b, a bool for single values, a mask for lanes.
#if defined(__CUDACC__)
#define NBX_LANES_COMPARE(name, op)     \
    template <class A, class B>         \
    NBX_HD_INLINE auto name(A a, B b) { \
        return a op b;                  \
    }
#else
#define NBX_LANES_COMPARE(name, op)                                                        \
    template <class A, class B>                                                            \
    NBX_HD_INLINE auto name(A a, B b) {                                                    \
        if constexpr (LaneOf<A>::width == 16 || LaneOf<B>::width == 16) {                  \
            IntLanes16 m;                                                                  \
            lanes_detail::name(lanes_detail::widen16(a), lanes_detail::widen16(b), m);     \
            return m;                                                                      \
        } else {                                                                           \
            return a op b;                                                                 \
        }                                                                                  \
    }
#endif
NBX_LANES_COMPARE(lt, <)
NBX_LANES_COMPARE(gt, >)
NBX_LANES_COMPARE(le, <=)
NBX_LANES_COMPARE(ge, >=)
#undef NBX_LANES_COMPARE

}  // namespace nbx
