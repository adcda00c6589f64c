/*
 * Builds, combines and inverts single-precision affine transforms, and turns boxes into ranges of
 * integer cells. The axes are the columns of the matrix, so products and inverses work axis by
 * axis through matrix3_mul_vector. Box code tests for emptiness before it does arithmetic, because
 * an inverted box holds numbers that are not real bounds. Conversions to cells pass through
 * float_to_int or double_to_int, which give a defined result for every input.
 */
#include "Core/math/types/transform3f.h"

#include <algorithm>
#include <cmath>

namespace nbx {

void FloatBox::extend(const Vec3f& p) {
    // A box can be inverted on one axis only; widening it would keep the stale bounds of the other
    // two, so the point replaces all of them.
    if (empty()) {
        min = p;
        max = p;
        return;
    }
    for (int a = 0; a < 3; ++a) {
        min[a] = std::min(min[a], p[a]);
        max[a] = std::max(max[a], p[a]);
    }
}

void FloatBox::extend(const FloatBox& other) {
    if (other.empty()) return;
    if (empty()) {
        *this = other;
        return;
    }
    for (int a = 0; a < 3; ++a) {
        min[a] = std::min(min[a], other.min[a]);
        max[a] = std::max(max[a], other.max[a]);
    }
}

void FloatBox::grow(float g) {
    // Growing an inverted box could make it look filled: minimum 1 and maximum 0 grown by 1 would
    // become 0 to 1. A negative g shrinks the box and can leave it empty.
    if (empty()) return;
    for (int a = 0; a < 3; ++a) {
        min[a] -= g;
        max[a] += g;
    }
}

Transform3f affine_identity() {
    return {{{1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 1.0f}}, {0.0f, 0.0f, 0.0f}};
}

void matrix3_identity(Transform3f& t) {
    const Transform3f id = affine_identity();
    copy_matrix3(t, id);
}

void copy_matrix3(Transform3f& dst, const Transform3f& src) {
    for (int a = 0; a < 3; ++a) dst.axis[a] = src.axis[a];
}

Vec3f matrix3_mul_vector(const Vec3f axes[3], const Vec3f& v) {
    return {axes[0][0] * v[0] + axes[1][0] * v[1] + axes[2][0] * v[2],
            axes[0][1] * v[0] + axes[1][1] * v[1] + axes[2][1] * v[2],
            axes[0][2] * v[0] + axes[1][2] * v[1] + axes[2][2] * v[2]};
}

Transform3f compose_transform(const Transform3f& a, const Transform3f& b) {
    Transform3f r;
    // The axes are directions, so they take only a's axes; b's offset is a position and takes a's
    // offset as well.
    for (int k = 0; k < 3; ++k) r.axis[k] = matrix3_mul_vector(a, b.axis[k]);
    r.offset = transform_point(a, b.offset);
    return r;
}

Transform3f transform_delta(const Transform3f& a, const Transform3f& b) {
    Transform3f r;
    for (int k = 0; k < 3; ++k) r.axis[k] = a.axis[k] - b.axis[k];
    r.offset = a.offset - b.offset;
    return r;
}

Transform3f matrix3_scale(const Transform3f& t, float s) {
    Transform3f r = t;
    for (int k = 0; k < 3; ++k) r.axis[k] *= s;
    return r;
}

Transform3f matrix3_inverse(const Transform3f& t) {
    // The rows of the inverse are the cross products of pairs of axes over
    // the determinant; written back as axes (columns).
    const Vec3f c0 = cross(t.axis[1], t.axis[2]);
    const Vec3f c1 = cross(t.axis[2], t.axis[0]);
    const Vec3f c2 = cross(t.axis[0], t.axis[1]);
    const float det = dot(t.axis[0], c0);
    Transform3f r;
    // Axis k gathers component k of each cross product, which transposes rows into columns. For
    // axes scaled by 2, 4 and 5, c0 is (20, 0, 0) and det is 40, so the first axis becomes (0.5,
    // 0, 0).
    for (int k = 0; k < 3; ++k) r.axis[k] = Vec3f{c0[k] / det, c1[k] / det, c2[k] / det};
    r.offset = t.offset;
    return r;
}

Transform3f affine_inverse(const Transform3f& t) {
    Transform3f r = matrix3_inverse(t);
    // Solving p = A q + o for q gives A^-1 p - A^-1 o. Only the inverted axes in r are read here,
    // so the old offset it still carries does no harm.
    r.offset = -matrix3_mul_vector(r, t.offset);
    return r;
}

FloatBox transform_box(const Transform3f& t, const FloatBox& box) {
    if (box.empty()) return box;
    FloatBox r;
    // The three low bits of the counter pick maximum or minimum per axis: corner 5 (binary 101) is
    // maximum x, minimum y, maximum z. An affine map takes its extremes over a box at the corners,
    // so eight points suffice.
    for (int corner = 0; corner < 8; ++corner) {
        const Vec3f p{(corner & 1) ? box.max[0] : box.min[0],
                      (corner & 2) ? box.max[1] : box.min[1],
                      (corner & 4) ? box.max[2] : box.min[2]};
        r.extend(transform_point(t, p));
    }
    return r;
}

Transform3f matrix34_to_float(const Transform3d& t) {
    Transform3f r;
    matrix3_to_float(t.m.a0, t.m.a1, t.m.a2, r.axis);
    r.offset = Vec3f{float(t.t[0]), float(t.t[1]), float(t.t[2])};
    return r;
}

void matrix3_to_float(const Vec3d& a0, const Vec3d& a1, const Vec3d& a2, Vec3f out[3]) {
    const Vec3d* in[3] = {&a0, &a1, &a2};
    for (int k = 0; k < 3; ++k)
        out[k] = Vec3f{float((*in[k])[0]), float((*in[k])[1]), float((*in[k])[2])};
}

int32_t float_to_int(float x) {
    // The upper bound is 2^31 because float cannot hold 2^31 - 1. Comparisons with NaN are false,
    // so NaN takes the fallback, as does -2^31 itself, with the same result.
    return (x > -2147483648.0f && x < 2147483648.0f) ? static_cast<int32_t>(x) : INT32_MIN;
}

int32_t double_to_int(double x) {
    // Double can hold fractions beyond the last integer, so the lower bound lies one further down:
    // -2147483648.5 still truncates to INT32_MIN.
    return (x > -2147483649.0 && x < 2147483648.0) ? static_cast<int32_t>(x) : INT32_MIN;
}

IntBox inner_cell_range(const FloatBox& box) {
    if (box.empty()) return IntBox::empty_box();
    IntBox r;
    // A box from 0.2 to 2.7 gives cells 1 to 2. One from 0.2 to 0.8 holds no integer and gives 1
    // to 0, a minimum above its maximum.
    r.min = Int3{float_to_int(std::ceil(box.min[0])), float_to_int(std::ceil(box.min[1])),
                 float_to_int(std::ceil(box.min[2]))};
    r.max = Int3{float_to_int(std::floor(box.max[0])), float_to_int(std::floor(box.max[1])),
                 float_to_int(std::floor(box.max[2]))};
    return r;
}

IntBox intersect_boxes(const IntBox& a, const IntBox& b) {
    IntBox r;
    r.min =
        Int3{std::max(a.min.x, b.min.x), std::max(a.min.y, b.min.y), std::max(a.min.z, b.min.z)};
    r.max =
        Int3{std::min(a.max.x, b.max.x), std::min(a.max.y, b.max.y), std::min(a.max.z, b.max.z)};
    return r;
}

IntBox voxel_range_of_box(const Vec3d& centre, const Vec3d& size, double h) {
    // Written as a negated comparison so that a NaN voxel size is refused too.
    if (!(std::min({size[0], size[1], size[2]}) > 0.0) || !(h > 0.0)) return IntBox::empty_box();
    int32_t lo[3], hi[3];
    bool nonempty = true;
    for (int a = 0; a < 3; ++a) {
        // With centre 0, size 4 and h 1 this gives floor(-1.5) = -2 and ceil(1.5) = 2, which the
        // widening below turns into -3 to 3.
        lo[a] = double_to_int(std::floor((centre[a] - size[a] / 2) / h + 0.5));
        hi[a] = double_to_int(std::ceil((centre[a] + size[a] / 2) / h - 0.5));
        nonempty = nonempty && lo[a] <= hi[a];
    }
    // All three axes must be non-empty before any is widened: an inverted 1 to 0 would otherwise
    // open to 0 to 1 and cover cells.
    if (nonempty) {
        for (int a = 0; a < 3; ++a) {
            --lo[a];
            ++hi[a];
        }
    }
    return IntBox{{lo[0], lo[1], lo[2]}, {hi[0], hi[1], hi[2]}};
}

}  // namespace nbx
