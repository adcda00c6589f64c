#include "Core/simulation/voxelization/mesh_emission.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "Core/simulation/voxelization/surface_settings.h"

using namespace nbx;

namespace {

float peak(const FieldT<float>& f) {
    float m = 0.0f;
    for (int z = 0; z < f.nz(); ++z)
        for (int y = 0; y < f.ny(); ++y)
            for (int x = 0; x < f.nx(); ++x) m = std::max(m, std::fabs(f(x, y, z)));
    return m;
}

VoxelizationTriangle triangle(Vec3f a, Vec3f b, Vec3f c) {
    VoxelizationTriangle t;
    t.a = a;
    t.b = b;
    t.c = c;
    return t;
}

struct SurfaceFixture {
    FieldT<float> mask{16, 16, 16};
    MaskSplatContext context;
    explicit SurfaceFixture(double thickness) {
        mask.fill(0.0f);
        context = {&mask, SurfaceSettings::for_thickness(thickness), IntBox{{0, 0, 0}, {15, 15, 15}}};
    }
};

TEST(MeshEmission, SurfaceWeightFallsOffWithTheDistanceToTheTriangle) {
    // A large triangle in the plane z = 5.5 over the whole mask, thickness 2.
    SurfaceFixture f(2.0);
    VoxelizationTriangle t = triangle({-20, -20, 5.5f}, {60, -20, 5.5f}, {-20, 60, 5.5f});
    emit_triangle_surface(f.context, t, false);
    struct Case {
        int z;
        float weight;
    } cases[] = {{5, 0.75f}, {6, 0.75f}, {4, 0.25f}, {7, 0.25f}, {3, 0.0f}, {8, 0.0f}};
    for (const Case& c : cases) EXPECT_FLOAT_EQ(f.mask(7, 9, c.z), c.weight) << "z " << c.z;
    EXPECT_EQ(t.normal, (Vec3f{0, 0, 1}));

    // Beyond the corner a the distance is to a, not to the plane.
    SurfaceFixture g(2.0);
    VoxelizationTriangle corner = triangle({10, 10, 10}, {14, 10, 10}, {10, 14, 10});
    emit_triangle_surface(g.context, corner, false);
    EXPECT_FLOAT_EQ(g.mask(9, 9, 10), float(1.0 - std::sqrt(2.0) / 2.0));
    EXPECT_FLOAT_EQ(g.mask(11, 11, 10), 1.0f);
    EXPECT_FLOAT_EQ(g.mask(12, 9, 10), 0.5f);  // one cell off the edge ab

    // A second triangle keeps the larger weight where they overlap.
    VoxelizationTriangle near = triangle({-20, -20, 6.0f}, {60, -20, 6.0f}, {-20, 60, 6.0f});
    emit_triangle_surface(f.context, near, false);
    EXPECT_FLOAT_EQ(f.mask(7, 9, 6), 1.0f);
    EXPECT_FLOAT_EQ(f.mask(7, 9, 5), 0.75f);
}

TEST(MeshEmission, TinyOrOutsideTrianglesEmitNothing) {
    const VoxelizationTriangle cases[] = {
        triangle({5, 5, 5}, {5.0005f, 5, 5}, {5, 9, 5}),     // an edge shorter than 0.001
        triangle({5, 5, 5}, {9, 5, 5}, {13, 5, 5}),          // no area, skipped when asked
        triangle({40, 40, 40}, {44, 40, 40}, {40, 44, 40}),  // beyond the clamp box
    };
    for (VoxelizationTriangle t : cases) {
        SurfaceFixture f(2.0);
        emit_triangle_surface(f.context, t, true);
        EXPECT_EQ(peak(f.mask), 0.0f);
    }
}

TEST(MeshEmission, ForcePushesAlongTheNormalOntoBothFacesOfEachCell) {
    const Int3 n{12, 12, 12};
    FieldT<float> u(n.x + 1, n.y, n.z), v(n.x, n.y + 1, n.z), w(n.x, n.y, n.z + 1);
    u.fill(0.0f);
    v.fill(0.0f);
    w.fill(0.0f);
    // Counter-clockwise seen from +z: the normal is +z.
    VelocitySplatContext context{&u, &v, &w, 2.0f, SurfaceSettings::for_thickness(2.0),
                                 IntBox{{0, 0, 0}, {n.x - 1, n.y - 1, n.z - 1}}};
    VoxelizationTriangle t = triangle({-10, -10, 5}, {40, -10, 5}, {-10, 40, 5});
    add_triangle_force(context, t, false);
    EXPECT_EQ(peak(u), 0.0f);
    EXPECT_EQ(peak(v), 0.0f);
    // Cell z = 5 lies on the plane (weight 2), cells z = 4 and 6 one cell off
    // (weight 1); each writes its low and high w face, the larger winning.
    struct Case {
        int z;
        float force;
    } cases[] = {{3, 0.0f}, {4, 1.0f}, {5, 2.0f}, {6, 2.0f}, {7, 1.0f}, {8, 0.0f}};
    for (const Case& c : cases) EXPECT_FLOAT_EQ(w(3, 3, c.z), c.force) << "z " << c.z;

    // Wound the other way the force points down.
    w.fill(0.0f);
    VoxelizationTriangle down = triangle({-10, -10, 5}, {-10, 40, 5}, {40, -10, 5});
    add_triangle_force(context, down, false);
    EXPECT_FLOAT_EQ(w(3, 3, 5), -2.0f);
}

}  // namespace
