/*
 * Checks the distance transform against closed-form answers: stored values are squared distances
 * in cells, negative inside, and FLT_MAX where nothing was seeded or reached. SolidCube takes the
 * complete path: reset the grid, seed it from the triangles, add the ray votes, bind the output,
 * then run. The other tests use an unsized or empty transform, or drive the stages by hand, to pin
 * the fallback values and the sweeps separately. The last one compares two thread counts cell by
 * cell.
 */
#include "Core/simulation/voxelization/distance_transform.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cfloat>
#include <cmath>

#include "Core/simulation/voxelization/triangle_index.h"
#include "tests/Core/simulation/voxelization/mesh_test_shapes.h"

using namespace nbx;
using namespace nbx::test;

namespace {

// The solids' pass over a closed cube: seeds from its triangles (labels:
// vertex numbers), votes from its rays, then run.
struct SolidCube {
    Vec3f centre;
    float half;
    Transform3f turn;
    int n;
    FieldT<float> solid;
    DistanceOutput out;

    // Seeds and votes both go into dt, so reset must size it first and run must come last.
    // votes.clamp is read from dt.box, which is another reason to reset before casting rays. The
    // mesh and the transform are local; the tests look only at solid and out.
    SolidCube(int n_, Vec3f c, float h, Transform3f r)
        : centre(c), half(h), turn(r), n(n_), solid(n_, n_, n_) {
        VoxelizationMesh mesh;
        fan_cube(mesh, centre, half, turn);
        DistanceTransform dt;
        dt.reset(n, n, n);
        for (int64_t i = 0; i < mesh.triangleCount; ++i) {
            const MeshTriangle& k = mesh.triangles[i];
            VoxelizationTriangle t;
            t.a = mesh.vertices[k[0]];
            t.b = mesh.vertices[k[1]];
            t.c = mesh.vertices[k[2]];
            t.labelA = k[0];
            t.labelB = k[1];
            t.labelC = k[2];
            voxelize_solid_triangle(dt, t, true);
        }
        RasterizeContext votes;
        votes.distance = &dt;
        votes.clamp = dt.box;
        rasterizeMesh(mesh, votes);
        EXPECT_EQ(dt.directionCount, 3);
        out.bind(solid);
        dt.run(out);
    }
    // Reference value in closed form. It is defined for coordinates outside the grid too, so
    // callers may ask for neighbours of border cells.
    float exact(int x, int y, int z) const {
        return cube_distance(Vec3f{float(x), float(y), float(z)}, centre, half, turn);
    }
    int32_t label(int x, int y, int z) const { return out.labels.data[out.labels.index(x, y, z)]; }
};

TEST(DistanceTransform, ClosedSolidCubeIsSignedWithExactDistancesInTheSeededBand) {
    SolidCube cube(20, Vec3f{9.3f, 9.6f, 9.1f}, 5.2f, rotation(Vec3f{0.0f, 0.6f, 0.8f}, 0.35f));
    int band = 0;
    for (int z = 0; z < 20; ++z)
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 20; ++x) {
                const float d = cube.exact(x, y, z), s = cube.solid(x, y, z);
                // Rounding could put such a cell on either side, so its sign is not compared.
                if (std::fabs(d) < 1e-3f) continue;  // on the surface
                ASSERT_EQ(s < 0.0f, d < 0.0f) << x << "," << y << "," << z;
                // Looks at the 3x3x3 block around the cell; the zero offset compares the cell with
                // itself and adds nothing.
                bool across = false;  // a neighbour on the other side of the surface
                for (int dz = -1; dz <= 1; ++dz)
                    for (int dy = -1; dy <= 1; ++dy)
                        for (int dx = -1; dx <= 1; ++dx)
                            across =
                                across || (cube.exact(x + dx, y + dy, z + dz) < 0.0f) != (d < 0.0f);
                const bool border = x == 0 || y == 0 || z == 0 || x == 19 || y == 19 || z == 19;
                if (across && !border) {
                    ++band;
                    // The field holds squares: a cell 0.5 from the surface must store 0.25, with a
                    // minus sign if it is inside.
                    EXPECT_NEAR(std::fabs(s), d * d, 2e-4f) << x << "," << y << "," << z;
                    EXPECT_GE(cube.label(x, y, z), 0);
                } else if (d > 0.0f) {
                    EXPECT_EQ(s, FLT_MAX) << x << "," << y << "," << z;  // outside, unseeded
                    if (border) {
                        EXPECT_EQ(cube.label(x, y, z), -1);
                    }
                } else {
                    // Inside: reached by the sweeps from the boundary seeds.
                    EXPECT_NEAR(std::sqrt(-s), -d, 0.35f) << x << "," << y << "," << z;
                    EXPECT_GE(cube.label(x, y, z), 0);
                }
            }
    // Keeps the band check from passing on a handful of cells. The cube's side is 10.4, so its
    // surface is about 649 cell faces, with band cells on both sides.
    EXPECT_GT(band, 500);
}

TEST(DistanceTransform, WithoutSeedsOrGridTheFarValues) {
    FieldT<float> target(5, 6, 7);
    DistanceOutput out;
    out.bind(target);
    DistanceTransform never_sized;
    // A run with no reset before it still fills the target: min and max both equal 1.75 * 7 =
    // 12.25, so every cell holds that value, and the label read is 0.
    never_sized.run(out);
    EXPECT_EQ(target.min(), 1.75f * 7);
    EXPECT_EQ(target.max(), 1.75f * 7);
    EXPECT_EQ(out.labels.data[out.labels.index(4, 5, 6)], 0);

    DistanceTransform empty;
    empty.reset(5, 6, 7);
    // The output is still bound to the same target, so this run has to replace the 12.25 left by
    // the previous one.
    empty.run(out);
    EXPECT_EQ(target.min(), FLT_MAX);
    EXPECT_EQ(out.labels.data[out.labels.index(2, 3, 4)], -1);

    // A seed with nothing inside around it is dropped.
    empty.seed(2, 3, 3, 0.25f, Vec3f{1, 0, 0}, 4);
    empty.run(out);
    EXPECT_EQ(target.min(), FLT_MAX);

    // One and no cells: the border planes reset what there is.
    DistanceTransform one;
    // The only cell lies on the low and the high border plane of every axis at once.
    one.reset(1, 1, 1);
    one.seed(0, 0, 0, 1.0f, Vec3f{1, 0, 0}, 3);
    apply_to_border_planes(one);
    EXPECT_EQ(one.distance->data()[0], FLT_MAX);
    EXPECT_EQ(one.labels.data[0], int32_t(kNoLabel));
    DistanceTransform none;
    // With no cells there is nothing to compare; the calls only have to return.
    none.reset(0, 0, 0);
    apply_to_border_planes(none);
    none.propagate(false);
}

TEST(DistanceTransform, SweepsCarryOneSeedsOffsetExactlyAndInsideOnlyStaysInside) {
    const int n = 11;
    for (bool insideOnly : {false, true}) {
        DistanceTransform dt;
        dt.reset(n, n, n);
        // One inside cell, a seed on its own surface: a boundary seed.
        const int64_t c = dt.index(4, 6, 5);
        // No rays are cast here, so the inside mark is set directly in the label word, before
        // initialize reads the grid.
        dt.labels.data[c] |= 0x10000000;
        dt.seed(4, 6, 5, 0.0f, Vec3f{0, 0, 0}, 9);
        dt.initialize();
        dt.propagate(insideOnly);
        FieldT<float> target(n, n, n);
        DistanceOutput out;
        out.bind(target);
        dt.writeResult(out, true);
        // -0.0f compares equal to 0.0f, so either sign of zero passes.
        EXPECT_EQ(target(4, 6, 5), -0.0f);
        for (int z = 0; z < n; ++z)
            for (int y = 0; y < n; ++y)
                for (int x = 0; x < n; ++x) {
                    if (x == 4 && y == 6 && z == 5) continue;
                    // The offsets are whole numbers and the largest sum is 36 + 36 + 25 = 97,
                    // which a float holds exactly, so the comparison needs no tolerance. Cell (0,
                    // 0, 0) expects 16 + 36 + 25 = 77.
                    const float d2 =
                        float((x - 4) * (x - 4) + (y - 6) * (y - 6) + (z - 5) * (z - 5));
                    // Every cell but the seeded one is outside, so an inside-only sweep must leave
                    // all of them at FLT_MAX with label -1.
                    ASSERT_EQ(target(x, y, z), insideOnly ? FLT_MAX : d2)
                        << x << "," << y << "," << z;
                    ASSERT_EQ(out.labels.data[out.labels.index(x, y, z)], insideOnly ? -1 : 9);
                }
    }
}

TEST(DistanceTransform, ResultDoesNotDependOnTheThreadCount) {
    const int threads = omp_get_max_threads();
    omp_set_num_threads(1);
    SolidCube one(40, Vec3f{19.6f, 20.2f, 19.9f}, 11.0f, rotation(Vec3f{0.8f, 0.0f, 0.6f}, 0.5f));
    omp_set_num_threads(8);
    SolidCube many(40, Vec3f{19.6f, 20.2f, 19.9f}, 11.0f, rotation(Vec3f{0.8f, 0.0f, 0.6f}, 0.5f));
    // Restored before the assertions, since a failing ASSERT leaves the test at once and would
    // otherwise pass the changed thread count on to later tests.
    omp_set_num_threads(threads);
    for (int z = 0; z < 40; ++z)
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 40; ++x) {
                ASSERT_EQ(one.solid(x, y, z), many.solid(x, y, z));
                ASSERT_EQ(one.label(x, y, z), many.label(x, y, z));
            }
}

}  // namespace
