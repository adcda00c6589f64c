#include "Core/rendering/preview/slice_geometry.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace nbx;

namespace {

Box3d unit_cube() {
    Box3d b;
    b.min = Vec3d{0.0, 0.0, 0.0};
    b.max = Vec3d{1.0, 1.0, 1.0};
    return b;
}

// A rotation whose view z is the direction n (unit): rows are the images of
// the box's axes, so row i holds component i of the view basis e1, e2, n.
Transform3d looking_along(const Vec3d& n) {
    const Vec3d helper = std::fabs(n[0]) < 0.9 ? Vec3d{1.0, 0.0, 0.0} : Vec3d{0.0, 1.0, 0.0};
    Vec3d e1 = cross(helper, n);
    e1 = e1 * (1.0 / length(e1));
    const Vec3d e2 = cross(n, e1);
    Transform3d t{};
    Vec3d* rows[3] = {&t.m.a0, &t.m.a1, &t.m.a2};
    for (int i = 0; i < 3; ++i) *rows[i] = Vec3d{e1[i], e2[i], n[i]};
    t.t = Vec3d{0.25, -3.0, 7.0};  // a shift must not matter
    return t;
}

Vec3d diagonal() {
    const double s = 1.0 / std::sqrt(3.0);
    return Vec3d{s, s, s};
}

}  // namespace

TEST(SliceGeometry, CutSizesDependOnViewAndFraction) {
    struct Case {
        const char* name;
        Vec3d axis;
        double t;
        size_t points;
    };
    const Case cases[] = {
        {"along z, middle", {0.0, 0.0, 1.0}, 0.5, 4},
        {"along x, middle", {1.0, 0.0, 0.0}, 0.5, 4},
        {"space diagonal, middle", diagonal(), 0.5, 6},
        {"space diagonal, near a corner", diagonal(), 0.1, 3},
        {"below 0", {0.0, 0.0, 1.0}, -0.01, 0},
        {"above 1", diagonal(), 1.01, 0},
        // The near corner starts three edges; the far one none.
        {"diagonal at 0", diagonal(), 0.0, 3},
        // Edges lying in the plane give their first corner only.
        {"along z at 1", {0.0, 0.0, 1.0}, 1.0, 4},
    };
    std::vector<Vec3f> points;
    for (const Case& c : cases) {
        const SliceBox sb = make_slice_box(looking_along(c.axis), unit_cube(), false);
        slice_box_polygon(sb, points, c.t);
        EXPECT_EQ(points.size(), c.points) << c.name;
    }
}

// The points come back in the box's space, on the cut plane, and in order
// round the polygon: every turn between consecutive edges has the same sense.
TEST(SliceGeometry, PolygonIsOrderedRoundItsCentroidInBoxSpace) {
    Box3d box;
    box.min = Vec3d{-1.0, 2.0, 0.5};
    box.max = Vec3d{3.0, 2.5, 4.0};
    const Vec3d n = Vec3d{0.3, 0.5, 0.8} * (1.0 / length(Vec3d{0.3, 0.5, 0.8}));
    const Transform3d view = looking_along(n);
    const SliceBox sb = make_slice_box(view, box, false);
    std::vector<Vec3f> pts;
    for (double t : {0.2, 0.45, 0.5, 0.7, 0.93}) {
        slice_box_polygon(sb, pts, t);
        ASSERT_GE(pts.size(), 3u) << t;
        const double depth = sb.depth_start + t * (sb.depth_end - sb.depth_start);
        for (const Vec3f& p : pts) {
            const Vec3d q{p[0], p[1], p[2]};
            EXPECT_NEAR(transform_point(view, q)[2], depth, 1e-5) << t;
            for (int k = 0; k < 3; ++k) {
                EXPECT_GE(q[k], box.min[k] - 1e-5);
                EXPECT_LE(q[k], box.max[k] + 1e-5);
            }
        }
        int positive = 0, negative = 0;
        for (size_t i = 0; i < pts.size(); ++i) {
            const Vec3f& a = pts[i];
            const Vec3f& b = pts[(i + 1) % pts.size()];
            const Vec3f& c = pts[(i + 2) % pts.size()];
            const Vec3f turn = cross(b - a, c - b);
            const double s = double(turn[0]) * n[0] + double(turn[1]) * n[1] + double(turn[2]) * n[2];
            (s > 0 ? positive : negative)++;
        }
        EXPECT_TRUE(positive == 0 || negative == 0) << t << ": " << positive << "/" << negative;
    }
}

TEST(SliceGeometry, ReverseSwapsTheEndsAndKeepsTheLength) {
    Box3d box;
    box.min = Vec3d{0.0, 0.0, 0.0};
    box.max = Vec3d{2.0, 1.0, 4.0};
    // Scaled view: the box-space length must undo the scale.
    Transform3d view = looking_along(diagonal());
    view.m.a0 = view.m.a0 * 3.0;
    view.m.a1 = view.m.a1 * 3.0;
    view.m.a2 = view.m.a2 * 3.0;
    const SliceBox fwd = make_slice_box(view, box, false);
    const SliceBox rev = make_slice_box(view, box, true);
    EXPECT_LT(fwd.depth_start, fwd.depth_end);
    EXPECT_EQ(rev.depth_start, fwd.depth_end);
    EXPECT_EQ(rev.depth_end, fwd.depth_start);
    EXPECT_NEAR(fwd.depth_length, rev.depth_length, 1e-12);
    // Along the diagonal, the box's own extent: the dot of the diagonal with (2, 1, 4).
    EXPECT_NEAR(fwd.depth_length, 7.0 / std::sqrt(3.0), 1e-9);

    std::vector<Vec3f> a, b;
    slice_box_polygon(fwd, a, 0.3);
    slice_box_polygon(rev, b, 0.7);
    ASSERT_EQ(a.size(), b.size());
    Vec3f ca{0, 0, 0}, cb{0, 0, 0};
    for (size_t i = 0; i < a.size(); ++i) {
        ca += a[i];
        cb += b[i];
    }
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(ca[k], cb[k], 1e-4f);
}

// The slice spacing both viewports draw with: the voxel size over the slice
// density, the density kept between 0.001 and four slices per voxel, so a
// box of depth D gets at most 4 D / voxel slices whatever density is asked.
TEST(SliceGeometry, SliceSpacingKeepsTheDensityWithinItsLimits) {
    const struct {
        double density, spacing;
    } cases[] = {{1.0, 0.5}, {2.0, 0.25}, {4.0, 0.125}, {5.0, 0.125}, {1e6, 0.125},
                 {1e12, 0.125}, {0.5, 1.0}, {0.001, 500.0}, {0.0, 500.0}, {-3.0, 500.0}};
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(slice_spacing_for_density(0.5, c.density), c.spacing) << c.density;
    EXPECT_EQ(kMaxSlicesPerVoxel, 4.0);
}
