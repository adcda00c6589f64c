#pragma once
// Evaluation of a rational spline from its derived tables, and the curve
// formulas of emission and decay: the part of RationalSpline
// (Core/math/rational_spline.h) that the CPU loops and the kernels share.
// Callable from host and device code.
#include <cstdint>

#include "Core/math/grid/field_formulas.h"
#include "Core/util/host_device.h"

namespace nbx {

// One knot of the derived table in x order. Tangents are in value per whole
// segment, already scaled by the segment biases.
struct SplineSegment {
    float x, y, tangent_in, tangent_out;
};

namespace spline_detail {

NBX_HD_INLINE float hermite(float t, float y0, float y1, float m0, float m1) {
    const float d = y1 - y0;
    return (((m0 + m1 - 2.0f * d) * t + (3.0f * d - 2.0f * m0 - m1)) * t + m0) * t + y0;
}

}  // namespace spline_detail

// The curve at x from n segments and their biases: the first y at or below
// the first knot, the last y beyond the last, otherwise the segment holding
// x: cubic Hermite when its bias is 0.5, the rational cubic of the bias
// otherwise. 0 without knots.
NBX_HD_INLINE float rational_spline_evaluate(const SplineSegment* seg, const float* bias, int32_t n,
                                             float x) {
    if (n <= 0) return 0.0f;
    if (x <= seg[0].x) return seg[0].y;
    int32_t i = 1;
    while (i < n && !(x <= seg[i].x)) ++i;
    if (i == n) return seg[n - 1].y;
    const SplineSegment& l = seg[i - 1];
    const SplineSegment& r = seg[i];
    const float t = (x - l.x) / (r.x - l.x);
    const float w = bias[i - 1];
    if (w == 0.5f) return spline_detail::hermite(t, l.y, r.y, l.tangent_out, r.tangent_in);
    const float v = 1.0f - w;
    const float num =
        spline_detail::hermite(t, w * l.y, v * r.y, w * l.tangent_out, v * r.tangent_in);
    const float den = w + (v - w) * t * t * (3.0f - 2.0f * t);
    return num / den;
}

// The curve's tables as kernels and loops read them: n segments and n biases.
struct SplineTables {
    const SplineSegment* segments;
    const float* biases;
    int32_t count;

    NBX_HD_INLINE float operator()(float x) const {
        return rational_spline_evaluate(segments, biases, count, x);
    }
    // The curve at x clamped to 0 or more; NaN counts as 0.
    NBX_HD_INLINE float limit(float x) const {
        const float s = (*this)(x);
        return s > 0.0f ? s : 0.0f;
    }
};

// Emission and decay of a value v by a limit L (the clamped curve at the
// control value) and a rate k.
namespace formula {

NBX_HD_INLINE float decay_exponential(float v, float limit, float k) {
    return v - k * min_of(v, limit);
}
NBX_HD_INLINE float decay_linear(float v, float limit, float k) {
    return max_of(0.0f, v - min_of(limit, k));
}
NBX_HD_INLINE float emit_exponential(float v, float limit, float k) { return k * min_of(v, limit); }
NBX_HD_INLINE float emit_linear(float v, float limit, float k) {
    return min_of(min_of(limit, k), v);
}

}  // namespace formula

}  // namespace nbx
