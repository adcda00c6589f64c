#pragma once
// Single-precision affine transforms and boxes: the transforms, bounds and
// vertex motion of simulation objects, and the cell ranges they cover.
//
// A Transform3f is twelve floats, axis x, axis y, axis z, offset, mapping
// p to offset + p.x*axis x + p.y*axis y + p.z*axis z. The solids' motion
// records (Core/simulation/fluid_tools3d.h, SolidMotion) share this layout.
#include <cfloat>
#include <cstdint>

#include "Core/math/types/geometry.h"
#include "Core/math/types/vector.h"

namespace nbx {

struct Transform3f {
    Vec3f axis[3];
    Vec3f offset;
};
static_assert(sizeof(Transform3f) == 12 * sizeof(float), "twelve floats, no padding");

// Axis-aligned box, minimum then maximum corner. Empty when on any axis the
// minimum exceeds the maximum; the canonical empty box has +FLT_MAX minima
// and -FLT_MAX maxima, so that extending it by a point gives that point.
struct FloatBox {
    Vec3f min{FLT_MAX, FLT_MAX, FLT_MAX};
    Vec3f max{-FLT_MAX, -FLT_MAX, -FLT_MAX};

    static FloatBox empty_box() { return FloatBox{}; }
    bool empty() const { return min[0] > max[0] || min[1] > max[1] || min[2] > max[2]; }
    // An empty box becomes the point; otherwise each axis widens to take it.
    void extend(const Vec3f& p);
    // Union; an empty operand changes nothing, and an empty box takes the
    // other whole.
    void extend(const FloatBox& other);
    // Every side moves out by g (a non-empty box only).
    void grow(float g);
};

// ---- transforms ------------------------------------------------------------------

Transform3f affine_identity();
// Identity axes; the offset stays.
void matrix3_identity(Transform3f& t);
// dst takes src's axes; its offset stays.
void copy_matrix3(Transform3f& dst, const Transform3f& src);

// The axes applied to v (no offset): axis x*v.x + axis y*v.y + axis z*v.z.
Vec3f matrix3_mul_vector(const Vec3f axes[3], const Vec3f& v);
inline Vec3f matrix3_mul_vector(const Transform3f& t, const Vec3f& v) {
    return matrix3_mul_vector(t.axis, v);
}
inline Vec3f transform_point(const Transform3f& t, const Vec3f& p) {
    return matrix3_mul_vector(t.axis, p) + t.offset;
}

// Apply b, then a: axes a*b.axis, offset a(b.offset).
Transform3f compose_transform(const Transform3f& a, const Transform3f& b);
// a - b, axis by axis and offset.
Transform3f transform_delta(const Transform3f& a, const Transform3f& b);
// Every axis times s; the offset stays.
Transform3f matrix3_scale(const Transform3f& t, float s);
// Inverse of the axes (adjugate over the determinant; a singular matrix
// gives non-finite axes); the offset stays.
Transform3f matrix3_inverse(const Transform3f& t);
// The whole inverse: inverse axes, offset -inverse(offset).
Transform3f affine_inverse(const Transform3f& t);
// Bounds of the eight transformed corners; an empty box stays as it is.
FloatBox transform_box(const Transform3f& t, const FloatBox& box);

// Double to single precision, each component rounded.
Transform3f matrix34_to_float(const Transform3d& t);
void matrix3_to_float(const Vec3d& a0, const Vec3d& a1, const Vec3d& a2, Vec3f out[3]);

// ---- cell ranges -------------------------------------------------------------------

// x truncated to int32; NaN and values outside the int32 range give
// INT32_MIN, as the processor's own conversion does.
int32_t float_to_int(float x);
int32_t double_to_int(double x);

// The cells whose centres (integer coordinates) lie in the box: ceil of the
// minimum to floor of the maximum per axis, in single precision. An empty
// box gives the empty IntBox.
IntBox inner_cell_range(const FloatBox& box);

// Per axis the larger minimum and the smaller maximum.
IntBox intersect_boxes(const IntBox& a, const IntBox& b);

// The cells a box of the given centre and size covers at voxel size h: per
// axis floor((c - s/2)/h + 0.5) to ceil((c + s/2)/h - 0.5), widened by one
// cell on every side when that range is not empty. Empty when the smallest
// size component or h is not positive.
IntBox voxel_range_of_box(const Vec3d& centre, const Vec3d& size, double h);

}  // namespace nbx
