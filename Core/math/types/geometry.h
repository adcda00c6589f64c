#pragma once
// Integer cell triples, inclusive cell boxes, 3x3 double matrices and affine
// transforms.
#include <cstdint>
#include <ostream>

#include "Core/math/types/vector.h"

namespace nbx {

struct Int3 {
    int32_t x, y, z;
};

constexpr bool operator==(const Int3& a, const Int3& b) {
    return a.x == b.x && a.y == b.y && a.z == b.z;
}
constexpr bool operator!=(const Int3& a, const Int3& b) { return !(a == b); }

// Writes [x,y,z] without spaces.
std::ostream& operator<<(std::ostream& os, const Int3& v);

// Inclusive box of cells; empty when max < min on any axis.
struct IntBox {
    static constexpr int32_t EMPTY_MIN = 2147483647;
    static constexpr int32_t EMPTY_MAX = -2147483647;  // smallest int32 plus one

    Int3 min{EMPTY_MIN, EMPTY_MIN, EMPTY_MIN};
    Int3 max{EMPTY_MAX, EMPTY_MAX, EMPTY_MAX};

    // The canonical empty box.
    static constexpr IntBox empty_box() { return IntBox{}; }

    constexpr bool empty() const { return max.x < min.x || max.y < min.y || max.z < min.z; }
    void extend(const IntBox& other);
    Int3 extent() const;
};

// Box bounds computed from real numbers (reaches of moving faces, grown
// boxes) stay within this many cells of zero: converting 1e30 or an
// infinity to int is undefined, and bounds near the ends of the int range
// overflow the arithmetic done on boxes (extents, margins, origins added).
constexpr int32_t kCellBoundLimit = 1 << 29;

// A whole number of cells (a floor or ceil result) as a box bound, clamped
// to +-kCellBoundLimit first; NaN gives the lower limit.
constexpr int32_t clamped_cell_bound(double cells) {
    if (!(cells > -kCellBoundLimit)) return -kCellBoundLimit;
    if (cells > kCellBoundLimit) return kCellBoundLimit;
    return static_cast<int32_t>(cells);
}

constexpr bool operator==(const IntBox& a, const IntBox& b) {
    return a.min == b.min && a.max == b.max;
}
constexpr bool operator!=(const IntBox& a, const IntBox& b) { return !(a == b); }

// Three axis vectors; M*v = v.x*a0 + v.y*a1 + v.z*a2.
struct Matrix3d {
    Vec3d a0, a1, a2;
};

// Maps p to m*p + t.
struct Transform3d {
    Matrix3d m;
    Vec3d t;
};

Matrix3d mat3_identity();
Matrix3d mat3_copy(const Matrix3d& m);
Vec3d mat3_mul_vec(const Matrix3d& m, const Vec3d& v);
// (A*B)*v == A*(B*v)
Matrix3d mat3_mul(const Matrix3d& a, const Matrix3d& b);
// Adjugate over the determinant; a singular matrix gives non-finite entries.
Matrix3d mat3_inverse(const Matrix3d& m);

Transform3d transform_identity();
Transform3d transform_inverse(const Transform3d& t);
Vec3d transform_point(const Transform3d& t, const Vec3d& p);

}  // namespace nbx
