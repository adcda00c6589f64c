#pragma once
// Interpolation of the RGB light grids that the illumination solvers look
// up: both solvers blend their grids with these, so a light value reads
// alike whichever solver stored it.
#include "Core/math/types/vector.h"

namespace nbx::illumination {

inline Vec3f lerp3(const Vec3f& a, const Vec3f& b, float t) { return a + (b - a) * t; }

// The eight corners of a cell, at(dx, dy, dz) with each offset 0 or 1,
// blended along x, then y, then z by the fractions t.
template <class At>
Vec3f trilinear_corners(At&& at, const float t[3]) {
    const Vec3f e = lerp3(lerp3(at(0, 0, 0), at(1, 0, 0), t[0]), lerp3(at(0, 1, 0), at(1, 1, 0), t[0]), t[1]);
    const Vec3f g = lerp3(lerp3(at(0, 0, 1), at(1, 0, 1), t[0]), lerp3(at(0, 1, 1), at(1, 1, 1), t[0]), t[1]);
    return lerp3(e, g, t[2]);
}

// Uniform cubic B-spline weights at offsets -1, 0, +1, +2.
inline void bspline_weights4(float t, float w[4]) {
    const float t2 = t * t, t3 = t2 * t;
    w[0] = (1.0f - t) * (1.0f - t) * (1.0f - t) / 6.0f;
    w[1] = t3 / 2.0f - t2 + 2.0f / 3.0f;
    w[2] = (-3.0f * t3 + 3.0f * t2 + 3.0f * t + 1.0f) / 6.0f;
    w[3] = t3 / 6.0f;
}

}  // namespace nbx::illumination
