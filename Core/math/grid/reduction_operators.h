#pragma once
// The operators of the GPU field reductions (the kernel reduce_d and its
// launchers in Core/math/cuda_field_kernels) and the per-element tests that
// the CPU twins share with them: which cells count as occupied, where a
// moved face lands, and how face ranges become a cell box. Callable from host
// and device code.
//
// An operator gives the value one cell contributes (element, given the
// cell's value, its indices and the input's view), the value of no cells
// (identity) and the combination of two partial results (combine,
// associative; the reductions combine in a fixed tree and block order).
// Operators with `position` set read the cell's indices; for the others the
// kernel does not work them out.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "Core/math/grid/field_view.h"
#include "Core/math/types/geometry.h"
#include "Core/util/cuda_host_util.h"
#include "Core/util/host_device.h"

namespace nbx {

// The float range (smallest, largest) of the advection reductions.
struct vol_float2 {
    float lo, hi;
};

namespace formula {

// fmaxf and fminf as the device has them: a NaN operand gives the other one.
NBX_HD_INLINE float fmax_nan(float a, float b) { return a < b || a != a ? b : a; }
NBX_HD_INLINE float fmin_nan(float a, float b) { return b < a || a != a ? b : a; }
NBX_HD_INLINE float abs_value(float v) { return fabsf(v); }

// The magnitude bits of a float (its sign cleared), which order like the
// magnitudes; a float is finite exactly when they are below 0x7f800000, and
// those of a NaN lie above those of infinity.
NBX_HD_INLINE uint32_t magnitude_bits(float v) {
    uint32_t bits;
    memcpy(&bits, &v, sizeof bits);
    return bits & 0x7fffffffu;
}
NBX_HD_INLINE bool finite_magnitude(uint32_t bits) { return bits < 0x7f800000u; }

// A cell counts as occupied when its magnitude exceeds the threshold (never
// for NaN).
NBX_HD_INLINE bool occupies(float v, float threshold) { return abs_value(v) > threshold; }

// Where face `index` of its axis (at coordinate index - 0.5 in cell units)
// lands after moving time_step times its velocity.
NBX_HD_INLINE float face_reach(int index, float time_step, float velocity) {
    return (static_cast<float>(index) - 0.5f) + time_step * velocity;
}

}  // namespace formula

// The box that reductions report when no cell qualifies; any box with a
// maximum below its minimum counts as empty.
NBX_HD_INLINE CUDABBox empty_cuda_bbox() {
    return CUDABBox{1 << 30, 1 << 30, 1 << 30, -(1 << 30), -(1 << 30), -(1 << 30)};
}

// The cells holding the landing points of the moved faces: per axis
// floor(lo + 0.5) .. ceil(hi - 0.5), or the empty reduction box when some
// axis has no range (lo > hi, which includes no faces at all, or NaN).
inline IntBox reach_box(const vol_float2 range[3]) {
    const CUDABBox none = empty_cuda_bbox();
    for (int a = 0; a < 3; ++a)
        if (!(range[a].lo <= range[a].hi)) return none;
    IntBox box;
    int32_t* lo[3] = {&box.min.x, &box.min.y, &box.min.z};
    int32_t* hi[3] = {&box.max.x, &box.max.y, &box.max.z};
    for (int a = 0; a < 3; ++a) {
        *lo[a] = clamped_cell_bound(floorf(range[a].lo + 0.5f));
        *hi[a] = clamped_cell_bound(ceilf(range[a].hi - 0.5f));
    }
    return box;
}

// ---- operators -------------------------------------------------------------------

struct SumOperator {
    using value_type = float;
    static constexpr bool position = false;
    NBX_HD_INLINE static float identity() { return 0.0f; }
    NBX_HD_INLINE float element(float v, int, int, int, const FieldView&) const { return v; }
    NBX_HD_INLINE static float combine(float a, float b) { return a + b; }
};

struct MinOperator {
    using value_type = float;
    static constexpr bool position = false;
    NBX_HD_INLINE static float identity() { return 3.4028235e38f; }
    NBX_HD_INLINE float element(float v, int, int, int, const FieldView&) const { return v; }
    NBX_HD_INLINE static float combine(float a, float b) { return formula::fmin_nan(a, b); }
};

struct MaxOperator {
    using value_type = float;
    static constexpr bool position = false;
    NBX_HD_INLINE static float identity() { return -3.4028235e38f; }
    NBX_HD_INLINE float element(float v, int, int, int, const FieldView&) const { return v; }
    NBX_HD_INLINE static float combine(float a, float b) { return formula::fmax_nan(a, b); }
};

struct InfnormOperator {
    using value_type = float;
    static constexpr bool position = false;
    NBX_HD_INLINE static float identity() { return 0.0f; }
    NBX_HD_INLINE float element(float v, int, int, int, const FieldView&) const {
        return formula::abs_value(v);
    }
    NBX_HD_INLINE static float combine(float a, float b) { return formula::fmax_nan(a, b); }
};

// The largest magnitude_bits of the cells: all are finite exactly when it is
// finite_magnitude.
struct MagnitudeBitsOperator {
    using value_type = uint32_t;
    static constexpr bool position = false;
    NBX_HD_INLINE static uint32_t identity() { return 0u; }
    NBX_HD_INLINE uint32_t element(float v, int, int, int, const FieldView&) const {
        return formula::magnitude_bits(v);
    }
    NBX_HD_INLINE static uint32_t combine(uint32_t a, uint32_t b) { return a > b ? a : b; }
};

// The box of the interior cells (1 .. n-2 on every axis) that occupy.
struct MinBBoxOperator {
    using value_type = CUDABBox;
    static constexpr bool position = true;
    float threshold;

    NBX_HD_INLINE static CUDABBox identity() { return empty_cuda_bbox(); }
    NBX_HD_INLINE CUDABBox element(float v, int i, int j, int k, const FieldView& in) const {
        const bool interior =
            i >= 1 && i <= in.nx - 2 && j >= 1 && j <= in.ny - 2 && k >= 1 && k <= in.nz - 2;
        if (!interior || !formula::occupies(v, threshold)) return identity();
        return CUDABBox{i, j, k, i, j, k};
    }
    NBX_HD_INLINE static CUDABBox combine(const CUDABBox& a, const CUDABBox& b) {
        return CUDABBox{
            a.min_x < b.min_x ? a.min_x : b.min_x, a.min_y < b.min_y ? a.min_y : b.min_y,
            a.min_z < b.min_z ? a.min_z : b.min_z, a.max_x > b.max_x ? a.max_x : b.max_x,
            a.max_y > b.max_y ? a.max_y : b.max_y, a.max_z > b.max_z ? a.max_z : b.max_z};
    }
};

// The range of landing points of the faces of one velocity component whose
// index along its own axis Axis lies in [first, last] (every face along the
// other two axes).
template <int Axis>
struct AdvectionBufferOperator {
    using value_type = vol_float2;
    static constexpr bool position = true;
    float time_step;
    int32_t first, last;

    NBX_HD_INLINE static vol_float2 identity() { return vol_float2{3.4028235e38f, -3.4028235e38f}; }
    NBX_HD_INLINE vol_float2 element(float v, int i, int j, int k, const FieldView&) const {
        const int index = Axis == 0 ? i : Axis == 1 ? j : k;
        if (index < first || index > last) return identity();
        const float p = formula::face_reach(index, time_step, v);
        return vol_float2{p, p};
    }
    NBX_HD_INLINE static vol_float2 combine(const vol_float2& a, const vol_float2& b) {
        return vol_float2{formula::fmin_nan(a.lo, b.lo), formula::fmax_nan(a.hi, b.hi)};
    }
};

}  // namespace nbx
