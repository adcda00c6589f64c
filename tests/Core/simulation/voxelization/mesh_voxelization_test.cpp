#include <gtest/gtest.h>
#include <omp.h>

#include <cstdlib>
#include <random>

#include "Core/simulation/voxelization/surface_settings.h"
#include "Core/simulation/voxelization/triangle_index.h"
#include "tests/Core/simulation/voxelization/mesh_test_shapes.h"

using namespace nbx;
using namespace nbx::test;

namespace {

// rasterizeMesh into a zeroed field of n cells, then the votes to 0 or 1.
FieldT<float> fill(const VoxelizationMesh& mesh, Int3 n, int32_t* directions = nullptr) {
    FieldT<float> f(n);
    f.fill(0.0f);
    RasterizeContext context;
    context.field = &f;
    context.clamp = IntBox{{0, 0, 0}, {n.x - 1, n.y - 1, n.z - 1}};
    rasterizeMesh(mesh, context);
    if (directions) *directions = context.directionCount;
    threshold_mask_votes(f, 3);
    return f;
}

TEST(MeshVoxelization, ClosedCubeFillsExactlyTheCellsStrictlyInside) {
    // Faces at 2.5 and 11.5; every face's centre vertex and its fan edges
    // lie on rays of the grid, which must count them once.
    VoxelizationMesh mesh;
    fan_cube(mesh, Vec3f{7.0f, 7.0f, 7.0f}, 4.5f, affine_identity());
    const FieldT<float> f = fill(mesh, {16, 16, 16});
    for (int z = 0; z < 16; ++z)
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) {
                const bool inside = x >= 3 && x <= 11 && y >= 3 && y <= 11 && z >= 3 && z <= 11;
                ASSERT_EQ(f(x, y, z), inside ? 1.0f : 0.0f) << x << "," << y << "," << z;
            }
}

TEST(MeshVoxelization, RaysGrazingAnEdgeOrVertexCountOnlyTheGrazedCell) {
    // An octahedron with its vertices on cell centres: the rays through the
    // vertex at the low end of y meet it only there (a front and a back hit
    // at one place along x and along z) and enter through it along y. A
    // graze must count for the grazed cell alone: every cell strictly inside
    // gets all three votes, every cell outside none, and the grazed vertex
    // all three.
    const Vec3f c{6.0f, 6.0f, 6.0f};
    const float r = 3.0f;
    VoxelizationMesh mesh;
    mesh.vertices.resize(6);
    for (int a = 0; a < 3; ++a)
        for (int s = 0; s < 2; ++s) {
            Vec3f v = c;
            v[a] += s == 0 ? r : -r;
            mesh.vertices[2 * a + s] = v;
            mesh.bounds.extend(v);
        }
    mesh.vertexCount = 6;
    mesh.triangles.resize(8);
    for (int k = 0; k < 8; ++k) {
        const int sx = k & 1, sy = (k >> 1) & 1, sz = (k >> 2) & 1;
        // Outward winding: an odd number of negative axes flips it.
        mesh.triangles[k] = (sx + sy + sz) % 2 == 0 ? MeshTriangle{sx, 2 + sy, 4 + sz}
                                                    : MeshTriangle{sx, 4 + sz, 2 + sy};
    }
    mesh.triangleCount = 8;
    FieldT<float> votes(13, 13, 13);
    votes.fill(0.0f);
    RasterizeContext context;
    context.field = &votes;
    context.clamp = IntBox{{0, 0, 0}, {12, 12, 12}};
    rasterizeMesh(mesh, context);
    for (int z = 0; z < 13; ++z)
        for (int y = 0; y < 13; ++y)
            for (int x = 0; x < 13; ++x) {
                const int d = std::abs(x - 6) + std::abs(y - 6) + std::abs(z - 6);
                if (d < 3) {
                    ASSERT_EQ(votes(x, y, z), 3.0f) << x << "," << y << "," << z;
                } else if (d > 3) {
                    ASSERT_EQ(votes(x, y, z), 0.0f) << x << "," << y << "," << z;
                }
            }
    EXPECT_EQ(votes(6, 3, 6), 3.0f);
}

TEST(MeshVoxelization, ClosedMeshesStayWatertightUnderRotation) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f), angle(0.0f, 6.2831853f);
    const int n = 24;
    const float h = 6.3f;
    const Vec3f c{11.6f, 12.2f, 11.9f};
    for (int trial = 0; trial < 6; ++trial) {
        Vec3f axis{unit(rng), unit(rng), unit(rng)};
        axis *= 1.0f / length(axis);
        const Transform3f r = rotation(axis, angle(rng));
        VoxelizationMesh mesh;
        fan_cube(mesh, c, h, r);
        const FieldT<float> f = fill(mesh, {n, n, n});
        double filled = 0.0;
        for (int z = 0; z < n; ++z)
            for (int y = 0; y < n; ++y)
                for (int x = 0; x < n; ++x) {
                    filled += f(x, y, z);
                    // A leaking ray would misplace whole runs of cells.
                    const float d = cube_distance(Vec3f{float(x), float(y), float(z)}, c, h, r);
                    if (std::fabs(d) > 1e-3f) {
                        ASSERT_EQ(f(x, y, z), d < 0.0f ? 1.0f : 0.0f)
                            << "trial " << trial << " at " << x << "," << y << "," << z;
                    }
                }
        const double volume = 8.0 * h * h * h, layer = 24.0 * h * h;
        EXPECT_NEAR(filled, volume, layer) << trial;
    }
}

TEST(MeshVoxelization, OpenMeshesFillNothingAndDegenerateQuadsAreTriangles) {
    // One square: between cell planes it covers no cell at all; on a cell
    // plane its rays find one hit per row, which encloses nothing.
    for (float z : {5.5f, 5.0f}) {
        VoxelizationMesh square;
        square.vertices.resize(4);
        const Vec3f corners[4] = {{2, 2, z}, {9, 2, z}, {9, 9, z}, {2, 9, z}};
        std::copy(corners, corners + 4, square.vertices.begin());
        square.vertexCount = 4;
        square.quads.resize(1);
        square.quads[0] = MeshQuad{0, 1, 2, 3};
        square.quadCount = 1;
        for (const Vec3f& p : corners) square.bounds.extend(p);
        int32_t directions = 0;
        EXPECT_EQ(fill(square, {12, 12, 12}, &directions).max(), 0.0f) << z;
        EXPECT_EQ(directions, z == 5.0f ? 3 : 0) << z;
    }

    // The fan cube again, every triangle written as a quad repeating its
    // third index: the same fill.
    VoxelizationMesh cube, quads;
    fan_cube(cube, Vec3f{7.0f, 7.0f, 7.0f}, 4.5f, rotation(Vec3f{0.6f, 0.0f, 0.8f}, 0.4f));
    quads.vertices.resize(cube.vertexCount);
    std::copy(cube.vertices.begin(), cube.vertices.end(), quads.vertices.begin());
    quads.vertexCount = cube.vertexCount;
    quads.quads.resize(cube.triangleCount);
    for (int64_t i = 0; i < cube.triangleCount; ++i) {
        const MeshTriangle& t = cube.triangles[i];
        quads.quads[i] = MeshQuad{t[0], t[1], t[2], t[2]};
    }
    quads.quadCount = cube.triangleCount;
    quads.bounds = cube.bounds;
    const FieldT<float> a = fill(cube, {16, 16, 16}), b = fill(quads, {16, 16, 16});
    EXPECT_GT(a.sum(), 500.0f);
    for (int z = 0; z < 16; ++z)
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) ASSERT_EQ(a(x, y, z), b(x, y, z));

    // A mesh outside the clamp box writes nothing and casts no rays.
    FieldT<float> f(8, 8, 8);
    f.fill(0.0f);
    RasterizeContext outside;
    outside.field = &f;
    outside.clamp = IntBox{{0, 0, 0}, {1, 1, 1}};
    rasterizeMesh(cube, outside);
    EXPECT_EQ(outside.directionCount, 0);
    EXPECT_EQ(f.max(), 0.0f);

    // ray_triangle_intersect along the plane: no barycentric weights.
    float w0 = 0.5f, w1 = 1.0f, w2 = 1.0f;
    ray_triangle_intersect(Vec3f{1, 0, 0}, Vec3f{2, 2, 2}, Vec3f{9, 2, 2}, Vec3f{9, 8, 2},
                           Vec3f{0, 0, 0}, w0, w1, w2);
    EXPECT_EQ(w0, 0.5f);
    EXPECT_EQ(w1, 0.0f);
    EXPECT_EQ(w2, 0.0f);
}

TEST(MeshVoxelization, VotesDoNotDependOnTheThreadCount) {
    VoxelizationMesh mesh;
    fan_cube(mesh, Vec3f{20.3f, 19.7f, 20.1f}, 12.0f, rotation(Vec3f{0.0f, 0.6f, 0.8f}, 0.7f));
    const int threads = omp_get_max_threads();
    omp_set_num_threads(1);
    const FieldT<float> one = fill(mesh, {40, 40, 40});
    omp_set_num_threads(8);
    const FieldT<float> many = fill(mesh, {40, 40, 40});
    omp_set_num_threads(threads);
    for (int z = 0; z < 40; ++z)
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 40; ++x) ASSERT_EQ(one(x, y, z), many(x, y, z));
}

}  // namespace
