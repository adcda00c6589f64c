/*
 * Checks the single-precision transforms, the boxes and cell ranges derived from them, and the
 * growable array. Composition, inverse and delta are each compared with applying the transforms to
 * a point one at a time, so no matrix entries are spelled out. Ranges of cells are inclusive
 * integer boxes, and degenerate input has to come out as an empty box. The array test follows one
 * borrowed block through a move and a growth.
 */
#include "Core/math/types/transform3f.h"

#include <gtest/gtest.h>

#include <climits>

#include "Core/math/types/dyn_array.h"

using namespace nbx;

namespace {

Transform3f sample_transform() {
    // A rotation about z by 30 degrees, scaled by 2 along y, moved.
    const float c = 0.8660254f, s = 0.5f;
    return {{{c, s, 0.0f}, {-2.0f * s, 2.0f * c, 0.0f}, {0.0f, 0.0f, 1.0f}}, {1.0f, -2.0f, 3.0f}};
}

void expect_near(const Vec3f& a, const Vec3f& b, float tol = 1e-5f) {
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(a[k], b[k], tol) << k;
}

TEST(Transform3f, ComposeAndInverse) {
    const Transform3f a = sample_transform();
    Transform3f b = affine_identity();
    // These axes swap x and z with different scales, so a and b do not commute and a wrong order
    // of composition would show.
    b.axis[0] = Vec3f{0.0f, 0.0f, 3.0f};
    b.axis[2] = Vec3f{-1.0f, 0.0f, 0.0f};
    b.offset = Vec3f{0.5f, 0.25f, -4.0f};
    const Vec3f p{1.5f, -0.5f, 2.0f};
    // compose applies b first.
    expect_near(transform_point(compose_transform(a, b), p),
                transform_point(a, transform_point(b, p)));
    expect_near(transform_point(affine_inverse(a), transform_point(a, p)), p);
    expect_near(transform_point(transform_delta(a, b), p),
                transform_point(a, p) - transform_point(b, p));
}

TEST(Transform3f, BoxesAndCellRanges) {
    FloatBox box;
    EXPECT_TRUE(box.empty());
    EXPECT_TRUE(transform_box(sample_transform(), box).empty());
    box.extend(Vec3f{0.5f, 1.0f, -2.0f});
    EXPECT_EQ(box.min, box.max);
    box.extend(Vec3f{3.0f, 1.5f, -1.5f});
    const IntBox cells = inner_cell_range(box);
    // Cell centres sit on whole numbers, so the range is ceil(min) to floor(max): x from 0.5 to
    // 3.0 covers cells 1 to 3.
    EXPECT_EQ(cells.min, (Int3{1, 1, -2}));
    EXPECT_EQ(cells.max, (Int3{3, 1, -2}));
    // A box between cell centres covers no cell.
    FloatBox thin;
    thin.extend(Vec3f{2.2f, 2.2f, 2.2f});
    thin.extend(Vec3f{2.8f, 2.8f, 2.8f});
    EXPECT_TRUE(inner_cell_range(thin).empty());
    EXPECT_EQ(inner_cell_range(FloatBox{}), IntBox::empty_box());

    // Translating a box moves its corners.
    Transform3f t = affine_identity();
    t.offset = Vec3f{1.0f, 2.0f, 3.0f};
    const FloatBox moved = transform_box(t, box);
    expect_near(moved.min, Vec3f{1.5f, 3.0f, 1.0f});
    expect_near(moved.max, Vec3f{4.0f, 3.5f, 1.5f});

    // Out of range gives INT32_MIN even for a positive value; in range the fraction is cut towards
    // zero, so -7.9 is -7 and not -8.
    EXPECT_EQ(float_to_int(3e9f), INT32_MIN);
    EXPECT_EQ(float_to_int(-7.9f), -7);
}

TEST(Transform3f, VoxelRangeOfBox) {
    // Per axis floor((c - s/2)/h + 0.5) .. ceil((c + s/2)/h - 0.5), widened by one.
    const IntBox r = voxel_range_of_box(Vec3d{0.0, 1.0, 0.25}, Vec3d{2.0, 1.0, 0.5}, 0.5);
    // For x, floor(-1 / 0.5 + 0.5) = -2 and ceil(1 / 0.5 - 0.5) = 2, widened to -3 and 3.
    EXPECT_EQ(r.min, (Int3{-3, 0, -1}));
    EXPECT_EQ(r.max, (Int3{3, 4, 2}));
    // One flat axis empties the whole range, although the widening alone would still give it
    // cells.
    EXPECT_TRUE(voxel_range_of_box(Vec3d{0, 0, 0}, Vec3d{1, 0, 1}, 0.5).empty());
    EXPECT_TRUE(voxel_range_of_box(Vec3d{0, 0, 0}, Vec3d{1, 1, 1}, 0.0).empty());
}

TEST(DynArray, GrowKeepsContentsAndBorrowedStorageIsNeverFreed) {
    DynArray<Vec3f> a;
    a.resize(3);
    for (int i = 0; i < 3; ++i) a[i] = Vec3f{float(i), 0.0f, 0.0f};
    a.grow_to(4);
    EXPECT_EQ(a.count, 6);  // twice the length
    EXPECT_EQ(a[2][0], 2.0f);
    Vec3f foreign[2] = {};
    a.borrow(foreign, 2);
    // The move has to carry the borrowed flag along, or b would treat a stack array as its own to
    // free.
    DynArray<Vec3f> b(std::move(a));
    EXPECT_TRUE(b.borrowed);
    b.grow_to(2);  // borrowed: a block of its own
    EXPECT_FALSE(b.borrowed);
    EXPECT_NE(b.data, foreign);
}

}  // namespace
