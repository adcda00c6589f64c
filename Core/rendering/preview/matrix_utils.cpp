/*
 * Supplies the 4 x 4 linear algebra and the box geometry that place volume slices in a viewport.
 * Inversion factors a copy of the matrix once and solves it for the four unit vectors, one per
 * column, and the viewing axis is read from that inverse. Slice quads and the texture transform
 * take their extents from the same helper, so they agree on the size of a box, including an empty
 * one. Nothing is kept between calls.
 */
#include "Core/rendering/preview/matrix_utils.h"

#include <cmath>
#include <limits>

namespace nbx {

namespace {

// An absolute limit, not scaled by the matrix: a pivot of 1e-17 counts as singular even if every
// other entry is just as small.
constexpr double kPivotEpsilon = std::numeric_limits<double>::epsilon();

// Element (row r, column c) in OpenGL order.
inline double& at(Matrix4d& m, int r, int c) { return m[4 * c + r]; }
inline double at(const Matrix4d& m, int r, int c) { return m[4 * c + r]; }

// Per-axis extents; all zero when the box is empty on any axis.
Vec3d box_extents(const Box3d& box) {
    const Vec3d e = box.max - box.min;
    if (box.min[0] > box.max[0] || box.min[1] > box.max[1] || box.min[2] > box.max[2])
        return Vec3d{0.0, 0.0, 0.0};
    return e;
}

}  // namespace

Matrix4f matrix4_to_float(const Matrix4d& m) {
    Matrix4f r;
    for (int i = 0; i < 16; ++i) r[i] = float(m[i]);
    return r;
}

Matrix4d matrix4_mul(const Matrix4d& a, const Matrix4d& b) {
    Matrix4d r;
    for (int row = 0; row < 4; ++row)
        for (int col = 0; col < 4; ++col) {
            double s = 0.0;
            for (int k = 0; k < 4; ++k) s += at(a, row, k) * at(b, k, col);
            at(r, row, col) = s;
        }
    return r;
}

// Multipliers go below the diagonal in the places they eliminate, the upper triangle on and above
// it. Whole rows are swapped, multipliers included, which is what lets lu_solve4 apply all swaps
// before it substitutes.
bool lu_decompose4(Matrix4d& m, Pivots4& pivots) {
    pivots = {0, 0, 0, 0};
    for (int j = 0; j < 3; ++j) {
        // Ties keep the upper row.
        int p = j;
        for (int k = j + 1; k < 4; ++k)
            if (std::fabs(at(m, k, j)) > std::fabs(at(m, p, j))) p = k;
        pivots[j] = p;
        if (p != j)
            for (int c = 0; c < 4; ++c) std::swap(at(m, j, c), at(m, p, c));
        // The negated comparison also rejects a NaN pivot, which a plain "less than" would let
        // through.
        if (!(std::fabs(at(m, j, j)) >= kPivotEpsilon)) return false;
        for (int i = j + 1; i < 4; ++i) {
            const double f = at(m, i, j) / at(m, j, j);
            at(m, i, j) = f;
            for (int c = j + 1; c < 4; ++c) at(m, i, c) -= f * at(m, j, c);
        }
    }
    return std::fabs(at(m, 3, 3)) >= kPivotEpsilon;
}

std::array<double, 4> lu_solve4(const Matrix4d& f, const Pivots4& pivots,
                                const std::array<double, 4>& b) {
    std::array<double, 4> x = b;
    // The swaps must run in the order the factoring made them, since a later one may move a row
    // that an earlier one placed.
    for (int j = 0; j < 3; ++j) std::swap(x[j], x[pivots[j]]);
    // Forward substitution needs no division because the lower triangle has an implied diagonal of
    // 1.
    for (int i = 1; i < 4; ++i)
        for (int j = 0; j < i; ++j) x[i] -= at(f, i, j) * x[j];
    for (int i = 3; i >= 0; --i) {
        for (int j = i + 1; j < 4; ++j) x[i] -= at(f, i, j) * x[j];
        // Relies on lu_decompose4 having returned true; otherwise this pivot can be zero.
        x[i] /= at(f, i, i);
    }
    return x;
}

Matrix4d invert_matrix4(const Matrix4d& m) {
    Matrix4d f = m;
    Pivots4 pivots;
    Matrix4d r;
    if (!lu_decompose4(f, pivots)) {
        r.fill(std::numeric_limits<double>::quiet_NaN());
        return r;
    }
    for (int c = 0; c < 4; ++c) {
        std::array<double, 4> e{0.0, 0.0, 0.0, 0.0};
        e[c] = 1.0;
        const std::array<double, 4> col = lu_solve4(f, pivots, e);
        for (int row = 0; row < 4; ++row) at(r, row, c) = col[row];
    }
    return r;
}

int dominant_view_axis(const Matrix4d& modelview) {
    const Matrix4d inv = invert_matrix4(modelview);
    // The eye looks down its own -z: column 2 of the inverse, negated, is
    // that direction in object space.
    const double d[3] = {-inv[8], -inv[9], -inv[10]};
    int best = 0;
    // NaN compares false, so a singular modelview keeps axis 0 and falls through to +1 below.
    for (int i = 1; i < 3; ++i)
        if (std::fabs(d[i]) > std::fabs(d[best])) best = i;
    // An identity modelview gives d = (0, 0, -1), so best is 2 and the result is -3. The shift by
    // one leaves room for a sign on the x axis.
    return d[best] < 0.0 ? -(best + 1) : best + 1;
}

void axis_slice_quad(int axis, std::vector<Vec3f>& points, float t, const Box3d& box) {
    if (axis < 0 || axis > 2) return;
    const Vec3d e = box_extents(box);
    const float c = float(box.min[axis] + double(t) * e[axis]);
    const float x0 = float(box.min[0]), y0 = float(box.min[1]), z0 = float(box.min[2]);
    const float x1 = float(box.max[0]), y1 = float(box.max[1]), z1 = float(box.max[2]);
    switch (axis) {
    case 0:
        // The corners run round the rim, so the four points can be drawn as one triangle fan.
        points.insert(points.end(), {{c, y0, z0}, {c, y0, z1}, {c, y1, z1}, {c, y1, z0}});
        break;
    case 1:
        points.insert(points.end(), {{x0, c, z0}, {x1, c, z0}, {x1, c, z1}, {x0, c, z1}});
        break;
    default:
        points.insert(points.end(), {{x0, y0, c}, {x1, y0, c}, {x1, y1, c}, {x0, y1, c}});
        break;
    }
}

Matrix4f box_to_unit_transform(const Box3d& box) {
    const Vec3d e = box_extents(box);
    Matrix4d m{};
    for (int k = 0; k < 3; ++k) {
        // Maps x to (x - min) / extent: for a box from 2 to 6 the scale is 0.25 and the offset
        // -0.5, so 2 gives 0 and 6 gives 1.
        at(m, k, k) = 1.0 / e[k];
        at(m, k, 3) = -box.min[k] / e[k];
    }
    at(m, 3, 3) = 1.0;
    return matrix4_to_float(m);
}

Box3d voxel_box_to_world(const IntBox& voxels, double voxel_size) {
    const int32_t lo[3] = {voxels.min.x, voxels.min.y, voxels.min.z};
    const int32_t hi[3] = {voxels.max.x, voxels.max.y, voxels.max.z};
    Box3d r;
    for (int k = 0; k < 3; ++k)
        if (hi[k] < lo[k]) return r;
    for (int k = 0; k < 3; ++k) {
        // Indices name voxel centres, so each side moves out by half a voxel: indices 0 to 9 at
        // size 2 span -1 to 19.
        r.min[k] = (double(lo[k]) - 0.5) * voxel_size;
        r.max[k] = (double(hi[k]) + 0.5) * voxel_size;
    }
    return r;
}

}  // namespace nbx
