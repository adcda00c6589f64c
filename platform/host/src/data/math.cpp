// Matrices and the position/rotation/scale form of local transforms.

#include <algorithm>
#include <cmath>
#include <numbers>

#include "../internal.h"

// Inverts matrices, converts local transforms between matrix form and position, angles in degrees
// and axis scales, and samples keyed transforms. psr_to_matrix and matrix_to_psr share one
// rotation order and column layout, so a change to one must be matched in the other. The way back
// can refuse a matrix, as zero axes and shear have no such form. evaluate blends the separate
// parts, not matrices, and expects keys sorted by time.
Matrix Matrix::operator~() const {
    // Columns v1, v2, v3; the inverse's rows are the cross products of
    // pairs of columns divided by the determinant.
    const Vector r0 = Cross(v2, v3), r1 = Cross(v3, v1), r2 = Cross(v1, v2);
    const Float det = Dot(v1, r0);
    // A singular matrix has no inverse; the caller gets an all-zero matrix and no other sign of
    // it.
    if (det == 0.0 || !std::isfinite(det)) return Matrix(Vector(), Vector(), Vector(), Vector());
    const Float inv = 1.0 / det;
    const Vector c1{r0.x * inv, r1.x * inv, r2.x * inv};
    const Vector c2{r0.y * inv, r1.y * inv, r2.y * inv};
    const Vector c3{r0.z * inv, r1.z * inv, r2.z * inv};
    Matrix m(Vector(), c1, c2, c3);
    m.off = -m.TransformVector(off);
    return m;
}

namespace nbx::host {

namespace {
constexpr Float kDeg = std::numbers::pi / 180.0;
}

Matrix psr_to_matrix(const Psr& p) {
    const Float ch = std::cos(p.rot.x * kDeg), sh = std::sin(p.rot.x * kDeg);
    const Float cp = std::cos(p.rot.y * kDeg), sp = std::sin(p.rot.y * kDeg);
    const Float cb = std::cos(p.rot.z * kDeg), sb = std::sin(p.rot.z * kDeg);
    // R = Ry(h) Rx(p) Rz(b); column j is the image of axis j.
    const Vector c1{ch * cb + sh * sp * sb, cp * sb, -sh * cb + ch * sp * sb};
    const Vector c2{-ch * sb + sh * sp * cb, cp * cb, sh * sb + ch * sp * cb};
    const Vector c3{sh * cp, -sp, ch * cp};
    return Matrix(p.pos, c1 * p.scale.x, c2 * p.scale.y, c3 * p.scale.z);
}

bool matrix_to_psr(const Matrix& m, Psr* psr, std::string* why) {
    Vector s{m.v1.GetLength(), m.v2.GetLength(), m.v3.GetLength()};
    if (!(s.x > 0) || !(s.y > 0) || !(s.z > 0) || !std::isfinite(s.x + s.y + s.z)) {
        *why = "matrix has a zero or invalid axis";
        return false;
    }
    Vector n1 = m.v1 / s.x, n2 = m.v2 / s.y, n3 = m.v3 / s.z;
    constexpr Float kTol = 1e-6;
    if (std::abs(Dot(n1, n2)) > kTol || std::abs(Dot(n1, n3)) > kTol || std::abs(Dot(n2, n3)) > kTol) {
        *why = "matrix is sheared (its axes are not perpendicular)";
        return false;
    }
    // Perpendicular unit axes have a triple product of 1 or -1. Axes x, y, -z give -1, so s.z
    // turns negative and n3 becomes +z, leaving a pure rotation to take angles from.
    if (Dot(Cross(n1, n2), n3) < 0) {   // a mirror: fold it into the z scale
        s.z = -s.z;
        n3 = -n3;
    }
    // R[i][j] = component i of column j.
    const Float r02 = n3.x, r12 = n3.y, r22 = n3.z, r10 = n1.y, r11 = n2.y, r00 = n1.x, r20 = n1.z;
    Float h, p, b;
    p = std::asin(std::clamp(-r12, -1.0, 1.0));
    if (std::abs(r12) < 1.0 - 1e-12) {
        h = std::atan2(r02, r22);
        b = std::atan2(r10, r11);
    } else {
        // With p at 90 or -90 degrees, h and b turn about the same line and cannot be told apart,
        // so b is set to 0 and h takes the whole turn.
        b = 0.0;
        h = std::atan2(-r20, r00);
    }
    psr->pos = m.off;
    psr->rot = Vector(h, p, b) / kDeg;
    psr->scale = s;
    return true;
}

Psr TransformAnimation::evaluate(Float t) const {
    if (keys.empty()) return Psr{};
    if (t <= keys.front().time.Get()) return keys.front().psr;
    if (t >= keys.back().time.Get()) return keys.back().psr;
    // Finds the last key at or before t. Of keys sharing a time the last one counts: times 0, 1,
    // 1, 2 with t = 1 give k = 2.
    size_t k = 0;
    while (k + 1 < keys.size() && keys[k + 1].time.Get() <= t) ++k;
    const Key& a = keys[k];
    const Key& b = keys[k + 1];
    const Float t0 = a.time.Get(), t1 = b.time.Get();
    if (a.interpolation == CINTERPOLATION_STEP || !(t1 > t0)) return a.psr;
    const Float f = (t - t0) / (t1 - t0);
    auto mix = [f](const Vector& u, const Vector& v) { return u + (v - u) * f; };
    // Angles are mixed as plain numbers: halfway from 350 to 10 degrees is 180, not 0.
    return Psr{mix(a.psr.pos, b.psr.pos), mix(a.psr.rot, b.psr.rot), mix(a.psr.scale, b.psr.scale)};
}

}  // namespace nbx::host
