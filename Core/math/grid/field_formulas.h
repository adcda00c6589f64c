#pragma once
// The per-element and per-cell formulas of the field operations that run on
// both sides. The CPU operation defines the result; its kernel twin calls the
// function here, so the two cannot drift apart (tests compare them bit for
// bit). Everything here is callable from host and device code and depends on
// nothing but FieldView.
//
// Comparisons follow std::max and std::min exactly, NaN and signed zeros
// included: max_of(a, b) is b only when a < b, min_of(a, b) is b only when
// b < a. FieldT's SIMD loops use the operand order of max_ps/min_ps that
// gives the same results.
#include "Core/math/grid/field_view.h"
#include "Core/util/host_device.h"

namespace nbx::formula {

NBX_HD_INLINE float max_of(float a, float b) { return a < b ? b : a; }
NBX_HD_INLINE float min_of(float a, float b) { return b < a ? b : a; }

// ---- element-wise operations ---------------------------------------------------
// The output may be any of the inputs: each element is read before it is
// written.

NBX_HD_INLINE float add_scalar(float src, float a) { return src + a; }
NBX_HD_INLINE float add_max0(float src, float a) { return max_of(src + a, 0.0f); }
NBX_HD_INLINE float axpy(float a, float x, float y) { return a * x + y; }
NBX_HD_INLINE float scal(float a, float x) { return a * x; }
// The constant is a floor (max_a_x) or a ceiling (min_a_x).
NBX_HD_INLINE float max_a_x(float a, float x) { return max_of(a, x); }
NBX_HD_INLINE float min_a_x(float a, float x) { return min_of(a, x); }
NBX_HD_INLINE float max_ax_y(float a, float x, float y) { return max_of(a * x, y); }
// Capped at hi first, then raised to lo: lo wins when lo > hi.
NBX_HD_INLINE float clamp(float v, float lo, float hi) { return max_of(lo, min_of(hi, v)); }

// The outflow limits of border layers: a value that is not strictly below
// (above) zero, NaN included, becomes 0.
NBX_HD_INLINE float min0(float v) { return v < 0.0f ? v : 0.0f; }
NBX_HD_INLINE float max0(float v) { return v > 0.0f ? v : 0.0f; }

// Clamps to [0, 1]; NaN becomes 0.
NBX_HD_INLINE float clamp01(float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; }

// ---- cell-centred values to MAC faces ----------------------------------------------
// Face i of a component lies between cells i-1 and i of its axis; u, v and w
// are (nx+1, ny, nz), (nx, ny+1, nz) and (nx, ny, nz+1) for cells (nx, ny, nz).

// Body of the centre-to-face transfer at cell (i, j, k): each of the three
// faces on the cell's low sides gains its scale times the sum of the two
// cells beside it, clamped to [0, 1]. A scale of exactly 0 leaves its
// component untouched, NaN cells included.
NBX_HD_INLINE void add_center_to_faces(FieldView u, FieldView v, FieldView w, FieldView c, float su,
                                       float sv, float sw, int i, int j, int k) {
    const float s = clamp01(c(i, j, k));
    if (su != 0.0f) u(i, j, k) += su * (s + clamp01(c(i - 1, j, k)));
    if (sv != 0.0f) v(i, j, k) += sv * (s + clamp01(c(i, j - 1, k)));
    if (sw != 0.0f) w(i, j, k) += sw * (s + clamp01(c(i, j, k - 1)));
}

// Body of the cell-force-to-face transfer at cell (i, j, k): each face on the
// cell's low sides gains weight times the sum of the force values of the two
// cells beside it (the force transfers and their spline-weighted form pass
// their scale, or the scale times the curve at the cell, as weight).
NBX_HD_INLINE void add_center_force_to_faces(FieldView u, FieldView v, FieldView w, FieldView fx,
                                             FieldView fy, FieldView fz, float weight, int i, int j,
                                             int k) {
    u(i, j, k) += weight * (fx(i - 1, j, k) + fx(i, j, k));
    v(i, j, k) += weight * (fy(i, j - 1, k) + fy(i, j, k));
    w(i, j, k) += weight * (fz(i, j, k - 1) + fz(i, j, k));
}

// ---- separable filters ---------------------------------------------------------------

// Tap weights of the fractional box filter as the passes use them: a
// neighbour at distance m weighs out when m == n, edge when m == n - 1 and
// in when m < n - 1 (nothing beyond n).
struct BoxBlurTaps {
    float in, edge, out;
    int n;

    NBX_HD_INLINE float operator()(int m) const {
        return m == n ? out : m == n - 1 ? edge : m < n - 1 ? in : 0.0f;
    }
};

// One cell of a separable pass: the sum of weight(|p - q|) * line[q * stride]
// over q = max(0, p - reach) .. min(count - 1, p + reach), added in ascending
// q from 0. Taps outside the line are dropped without renormalising. The CPU
// passes add in the same order, which makes both sides agree bit for bit.
template <class Weight>
NBX_HD_INLINE float separable_sum(const float* line, int64_t stride, int p, int count, int reach,
                                  const Weight& weight) {
    const int q0 = p - reach > 0 ? p - reach : 0;
    const int q1 = p + reach < count - 1 ? p + reach : count - 1;
    float sum = 0.0f;
    for (int q = q0; q <= q1; ++q) sum += weight(p > q ? p - q : q - p) * line[q * stride];
    return sum;
}

}  // namespace nbx::formula
