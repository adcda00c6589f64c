/*
 * Checks the 4x4 matrix helpers and the box helpers of the preview without a GL context. Matrices
 * are stored column by column, so values 12 to 14 hold the translation; the small builders below
 * and apply rely on this order. The product is checked first and then used to check the inverse.
 * The view axis tests depend on the inverse too, since the view direction is read from its third
 * column.
 */
#include "Core/rendering/preview/matrix_utils.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace nbx;

namespace {

Matrix4d identity4() {
    Matrix4d m{};
    m[0] = m[5] = m[10] = m[15] = 1.0;
    return m;
}

Matrix4d translation(double x, double y, double z) {
    Matrix4d m = identity4();
    m[12] = x;
    m[13] = y;
    m[14] = z;
    return m;
}

Matrix4d scale(double x, double y, double z) {
    Matrix4d m = identity4();
    m[0] = x;
    m[5] = y;
    m[10] = z;
    return m;
}

// M*(p, 1), OpenGL order.
std::array<double, 3> apply(const Matrix4d& m, double x, double y, double z) {
    // The fourth row is left out and nothing is divided by w, so this holds only for matrices
    // whose last row is (0, 0, 0, 1).
    std::array<double, 3> r;
    for (int row = 0; row < 3; ++row)
        r[row] = m[row] * x + m[4 + row] * y + m[8 + row] * z + m[12 + row];
    return r;
}

}  // namespace

TEST(MatrixUtils, ProductAppliesTheRightFactorFirst) {
    // The point is scaled to (2, 3, 4) and then moved to (3, 5, 7). In the other order it would
    // end at (4, 9, 16), and the stored translation would be (2, 6, 12).
    const Matrix4d m = matrix4_mul(translation(1.0, 2.0, 3.0), scale(2.0, 3.0, 4.0));
    const auto p = apply(m, 1.0, 1.0, 1.0);
    EXPECT_DOUBLE_EQ(p[0], 3.0);
    EXPECT_DOUBLE_EQ(p[1], 5.0);
    EXPECT_DOUBLE_EQ(p[2], 7.0);
    // The translation stays unscaled in values 12 to 14.
    EXPECT_DOUBLE_EQ(m[12], 1.0);
    EXPECT_DOUBLE_EQ(m[14], 3.0);
}

TEST(MatrixUtils, InverseUndoesAGeneralMatrix) {
    // Needs row exchanges: the first column's largest entry is in row 2.
    const Matrix4d m = {0.5, -1.0, 4.0, 0.0, 2.0, 0.25, 1.0, 0.0,
                        -3.0, 1.5, 0.5, 0.0, 7.0, -2.0, 0.75, 1.0};
    const Matrix4d p = matrix4_mul(m, invert_matrix4(m));
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(p[i], (i % 5 == 0) ? 1.0 : 0.0, 1e-12) << i;
}

TEST(MatrixUtils, SingularMatricesGiveNaNAndAxisOne) {
    const double eps = 2.220446049250313e-16;
    // Clearing values 4 to 7 empties the second column, so no row exchange can find a pivot there.
    // All 16 values of the inverse become NaN, and the axis falls back to 1. A real view along +x
    // gives 1 too, so that result does not prove the matrix invertible.
    Matrix4d zero_column = translation(1.0, 2.0, 3.0);
    zero_column[4] = zero_column[5] = zero_column[6] = zero_column[7] = 0.0;
    const Matrix4d inv = invert_matrix4(zero_column);
    for (double v : inv) EXPECT_TRUE(std::isnan(v));
    EXPECT_EQ(dominant_view_axis(zero_column), 1);

    struct Case {
        double last_pivot;
        bool invertible;
    };
    // The other pivots are 1 and there is nothing to eliminate, so m[15] is itself the last pivot.
    // The limit applies to its size without the sign, and eps itself still passes.
    for (const Case& c : {Case{eps, true}, Case{eps / 2, false}, Case{-eps / 2, false}}) {
        Matrix4d m = identity4();
        m[15] = c.last_pivot;
        Pivots4 piv;
        EXPECT_EQ(lu_decompose4(m, piv), c.invertible) << c.last_pivot;
    }
}

TEST(MatrixUtils, DominantViewAxis) {
    struct Case {
        const char* name;
        Matrix4d modelview;
        int axis;
    };
    // Turned 90 degrees about y: object x becomes the eye's -z, so the eye
    // looks along object +x.
    Matrix4d about_y{};
    about_y[2] = -1.0;
    about_y[5] = 1.0;
    about_y[8] = 1.0;
    about_y[15] = 1.0;
    // The inverse's column 2 is (1, 1, 0): a view direction with equal x and
    // y parts (all values exact in binary, so the tie survives inversion).
    Matrix4d tie{};
    tie[0] = 0.5, tie[2] = 0.5;
    tie[4] = -0.5, tie[6] = 0.5;
    tie[9] = 1.0;
    tie[15] = 1.0;
    // The result is the axis counted from 1, with the sign of the view direction. An unturned eye
    // looks along -z, hence -3, and moving it changes nothing. On a tie the lower axis wins: the
    // direction is (-1, -1, 0), giving -1.
    const Case cases[] = {
        {"identity", identity4(), -3},
        {"moved only", translation(4.0, -5.0, 6.0), -3},
        {"flipped z", scale(1.0, 1.0, -1.0), 3},
        {"turned about y", about_y, 1},
        {"x and y tie", tie, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(dominant_view_axis(c.modelview), c.axis) << c.name;
}

TEST(MatrixUtils, AxisSliceQuads) {
    Box3d box;
    box.min = Vec3d{0.0, 10.0, 20.0};
    box.max = Vec3d{2.0, 14.0, 28.0};
    std::vector<Vec3f> pts;
    // An axis outside 0 to 2 adds no points and raises nothing.
    axis_slice_quad(3, pts, 0.5f, box);
    axis_slice_quad(-1, pts, 0.5f, box);
    EXPECT_TRUE(pts.empty());
    for (int axis = 0; axis < 3; ++axis) {
        pts.assign(1, Vec3f{9.0f, 9.0f, 9.0f});  // appends, never clears
        axis_slice_quad(axis, pts, 0.25f, box);
        ASSERT_EQ(pts.size(), 5u);
        // The fraction runs from min to max: 0.25 gives 0.5, 11 and 22 on the three axes. A
        // quarter would also expose swapped ends, which a half would not.
        const float c = float(box.min[axis] + 0.25 * (box.max[axis] - box.min[axis]));
        for (size_t i = 1; i < 5; ++i) EXPECT_EQ(pts[i][axis], c) << axis;
        // Consecutive corners differ on one axis: the four run round the quad.
        for (size_t i = 1; i < 5; ++i) {
            // The last corner is compared with the first, at index 1 because index 0 holds the
            // point put there beforehand. Corners in crossed order would differ on two axes.
            const Vec3f d = pts[i] - pts[i == 4 ? 1 : i + 1];
            int differing = 0;
            for (int k = 0; k < 3; ++k) differing += d[k] != 0.0f;
            EXPECT_EQ(differing, 1) << axis << " " << i;
        }
    }
}

TEST(MatrixUtils, BoxToUnitAndVoxelBoxes) {
    Box3d box;
    box.min = Vec3d{2.0, 0.0, 0.0};
    box.max = Vec3d{4.0, 1.0, 10.0};
    const Matrix4f t = box_to_unit_transform(box);
    const float p[3] = {3.0f, 0.5f, 5.0f};
    for (int r = 0; r < 3; ++r)
        EXPECT_FLOAT_EQ(t[r] * p[0] + t[4 + r] * p[1] + t[8 + r] * p[2] + t[12 + r], 0.5f) << r;
    EXPECT_EQ(t[15], 1.0f);

    IntBox one;
    one.min = Int3{0, 0, 0};
    one.max = Int3{0, 0, 0};
    // Voxels are centred on their index and max is inclusive: index 0 at spacing 2 covers (0 -
    // 0.5) * 2 to (0 + 0.5) * 2.
    const Box3d w = voxel_box_to_world(one, 2.0);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(w.min[k], -1.0);
        EXPECT_EQ(w.max[k], 1.0);
    }
    IntBox empty_on_y;
    empty_on_y.min = Int3{0, 5, 0};
    empty_on_y.max = Int3{3, 4, 3};
    // Being empty on y alone leaves all three axes unset, with min above max, so a union with
    // another box yields that box.
    const Box3d unset = voxel_box_to_world(empty_on_y, 1.0);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(unset.min[k], 1.7976931348623157e308);
        EXPECT_EQ(unset.max[k], -1.7976931348623157e308);
    }
}
