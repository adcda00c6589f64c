#include "Core/math/types/geometry.h"

#include <algorithm>

namespace nbx {

std::ostream& operator<<(std::ostream& os, const Int3& v) {
    return os << '[' << v.x << ',' << v.y << ',' << v.z << ']';
}

void IntBox::extend(const IntBox& other) {
    if (other.empty()) return;
    if (empty()) {
        *this = other;
        return;
    }
    min = {std::min(min.x, other.min.x), std::min(min.y, other.min.y),
           std::min(min.z, other.min.z)};
    max = {std::max(max.x, other.max.x), std::max(max.y, other.max.y),
           std::max(max.z, other.max.z)};
}

Int3 IntBox::extent() const {
    if (empty()) return {0, 0, 0};
    return {max.x - min.x + 1, max.y - min.y + 1, max.z - min.z + 1};
}

Matrix3d mat3_identity() { return {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}; }

Matrix3d mat3_copy(const Matrix3d& m) { return m; }

Vec3d mat3_mul_vec(const Matrix3d& m, const Vec3d& v) {
    return {v[0] * m.a0[0] + v[1] * m.a1[0] + v[2] * m.a2[0],
            v[0] * m.a0[1] + v[1] * m.a1[1] + v[2] * m.a2[1],
            v[0] * m.a0[2] + v[1] * m.a1[2] + v[2] * m.a2[2]};
}

Matrix3d mat3_mul(const Matrix3d& a, const Matrix3d& b) {
    return {mat3_mul_vec(a, b.a0), mat3_mul_vec(a, b.a1), mat3_mul_vec(a, b.a2)};
}

Matrix3d mat3_inverse(const Matrix3d& m) {
    // With the axes as columns of the usual matrix, the rows of the inverse
    // are the cross products of pairs of axes over the determinant.
    const Vec3d c0 = cross(m.a1, m.a2);
    const Vec3d c1 = cross(m.a2, m.a0);
    const Vec3d c2 = cross(m.a0, m.a1);
    const double det = dot(m.a0, c0);
    // c0, c1, c2 are the rows of det * M^-1; transpose into axis form.
    return {{c0[0] / det, c1[0] / det, c2[0] / det},
            {c0[1] / det, c1[1] / det, c2[1] / det},
            {c0[2] / det, c1[2] / det, c2[2] / det}};
}

Transform3d transform_identity() { return {mat3_identity(), {0, 0, 0}}; }

Transform3d transform_inverse(const Transform3d& t) {
    const Matrix3d mi = mat3_inverse(t.m);
    return {mi, -mat3_mul_vec(mi, t.t)};
}

Vec3d transform_point(const Transform3d& t, const Vec3d& p) {
    return mat3_mul_vec(t.m, p) + t.t;
}

}  // namespace nbx
