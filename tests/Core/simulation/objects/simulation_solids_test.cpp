// The solids phase on small scenes through the driver's scene objects.
#include <gtest/gtest.h>
#include <omp.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "tests/driver/scene_objects.h"
#include "tests/driver/sim_driver.h"

using namespace nbx;
using namespace nbx::driver;

namespace {

// A 12^3 domain at one world unit per cell; each step is one object update
// of one frame (1/24 s) followed by the solids phase.
struct SolidScene {
    SimulationDriver d;
    std::shared_ptr<SceneGroupSet> set;

    explicit SolidScene(std::vector<SceneEmitter> emitters) {
        d.params.voxel_size = 1.0;
        d.params.time_step = 1.0 / 24.0;
        d.params.current_time.rate = Rational(24, 1);
        d.params.domain_box = IntBox{{0, 0, 0}, {11, 11, 11}};
        set = std::make_shared<SceneGroupSet>(&d, std::move(emitters));
        d.objectGroups = set;
    }
    void step() {
        set->rebuild();
        set->prepare();
        d.params.current_time = advance_frame_time(d.params.current_time, Rational(1, 1));
        set->finishUpdate();
        d.updateSolids();
    }
    float solid(int x, int y, int z) { return d.solid.cpu()(x, y, z); }
};

SceneEmitter solid_box(Vec3f lo, Vec3f hi, double speed = 0.0) {
    SceneEmitter e;
    e.solid = true;
    e.meshes.push_back(box_mesh(lo, hi));
    if (speed != 0.0) {
        e.meshes.back().placement = [speed](double t) {
            Transform3d m = transform_identity();
            m.t = Vec3d{speed * t, 0.0, 0.0};
            return m;
        };
    }
    return e;
}

TEST(SolidsPhase, ClosedCubeIsNegativeInsideWithExactDistancesInTheBand) {
    SolidScene s({solid_box({2.5f, 2.5f, 2.5f}, {7.5f, 7.5f, 7.5f})});
    s.step();
    ASSERT_TRUE(s.d.solid.valid());
    ASSERT_EQ(s.d.solid.dims(), (Int3{12, 12, 12}));
    // Inside: minus the squared distance to the surface, carried from the
    // boundary seeds by the transform.
    EXPECT_FLOAT_EQ(s.solid(5, 5, 5), -6.25f);
    EXPECT_FLOAT_EQ(s.solid(4, 5, 6), -2.25f);
    EXPECT_FLOAT_EQ(s.solid(3, 5, 5), -0.25f);
    // Outside seeds beside an inside cell keep their squared distance.
    EXPECT_FLOAT_EQ(s.solid(2, 5, 5), 0.25f);
    EXPECT_NEAR(s.solid(2, 2, 2), 0.75f, 1e-5f);
    // Every other outside cell was reached by nothing.
    EXPECT_EQ(s.solid(1, 5, 5), FLT_MAX);
    EXPECT_EQ(s.solid(10, 10, 10), FLT_MAX);
    for (int z = 0; z < 12; ++z)
        for (int y = 0; y < 12; ++y)
            for (int x = 0; x < 12; ++x) {
                const bool inside = x >= 3 && x <= 7 && y >= 3 && y <= 7 && z >= 3 && z <= 7;
                EXPECT_EQ(std::signbit(s.solid(x, y, z)), inside) << x << " " << y << " " << z;
            }
    // At rest: no face moves.
    for (MField* f : {&s.d.solidU, &s.d.solidV, &s.d.solidW}) {
        const FieldT<float>& c = f->cpu();
        for (int z = 0; z < c.nz(); ++z)
            for (int y = 0; y < c.ny(); ++y)
                for (int x = 0; x < c.nx(); ++x) ASSERT_EQ(c(x, y, z), 0.0f);
    }
}

TEST(SolidsPhase, MovingBoxGivesTheFacesInsideItsVelocity) {
    // 24 world units per second: one cell per frame along +x.
    SolidScene s({solid_box({1.5f, 3.5f, 3.5f}, {4.5f, 7.5f, 7.5f}, 24.0)});
    s.step();
    ASSERT_EQ(s.d.solidU.dims(), (Int3{13, 12, 12}));
    ASSERT_EQ(s.d.solidV.dims(), (Int3{12, 13, 12}));
    ASSERT_EQ(s.d.solidW.dims(), (Int3{12, 12, 13}));
    // Now at x 2.5 ... 5.5: cells 3 to 5 inside.
    EXPECT_TRUE(std::signbit(s.solid(4, 5, 5)));
    EXPECT_FALSE(std::signbit(s.solid(6, 5, 5)));
    const FieldT<float>& u = s.d.solidU.cpu();
    EXPECT_NEAR(u(4, 5, 5), 24.0f, 1e-3f);
    EXPECT_NEAR(u(3, 5, 5), 24.0f, 1e-3f);
    EXPECT_NEAR(u(6, 5, 5), 24.0f, 1e-3f);  // the face at the box's front
    EXPECT_EQ(u(9, 5, 5), 0.0f);
    EXPECT_EQ(u(4, 10, 5), 0.0f);
    EXPECT_NEAR(s.d.solidV.cpu()(4, 5, 5), 0.0f, 1e-4f);
    EXPECT_NEAR(s.d.solidW.cpu()(4, 5, 5), 0.0f, 1e-4f);
}

TEST(SolidsPhase, NothingClosedNothingSolid) {
    // Without a solid group nothing is made.
    SceneEmitter smoke = solid_box({2.5f, 2.5f, 2.5f}, {7.5f, 7.5f, 7.5f});
    smoke.solid = false;
    smoke.channelValues["density"] = {1.0, false};
    SolidScene none({smoke});
    none.step();
    EXPECT_FALSE(none.d.solid.valid());
    EXPECT_FALSE(none.d.solidU.valid());

    // An open square: at most one vote per cell, nothing inside, and no
    // seed survives without an inside cell beside it.
    SceneEmitter sheet;
    sheet.solid = true;
    SceneMesh square;
    square.points = {{1, 1, 5.5f}, {9, 1, 5.5f}, {9, 9, 5.5f}, {1, 9, 5.5f}};
    square.polygons = {{0, 1, 2, 3}};
    sheet.meshes.push_back(square);
    SolidScene open({sheet});
    open.step();
    ASSERT_TRUE(open.d.solid.valid());
    const FieldT<float>& f = open.d.solid.cpu();
    for (int z = 0; z < 12; ++z)
        for (int y = 0; y < 12; ++y)
            for (int x = 0; x < 12; ++x) ASSERT_EQ(f(x, y, z), FLT_MAX) << x << " " << y << " " << z;
}

// Two solids side by side, one turned and growing (each vertex moves its
// own way), the other sliding along x: many cells lie at equal distances
// from several triangles, and which one seeds them shows in the labels and
// so in the face velocities. The result is the same on any thread count.
TEST(SolidsPhase, ResultDoesNotDependOnTheThreadCount) {
    SceneEmitter e;
    e.solid = true;
    SceneMesh turned = box_mesh({-2.5f, -2.5f, -3.0f}, {2.5f, 2.5f, 3.0f});
    turned.placement = [](double) {
        const double c = std::cos(0.4), s = std::sin(0.4);
        Transform3d m = transform_identity();
        m.m.a0 = Vec3d{c, s, 0.0};
        m.m.a1 = Vec3d{-s, c, 0.0};
        m.t = Vec3d{6.0, 6.0, 8.0};
        return m;
    };
    turned.deform = [](double t, std::vector<Vec3f>& points) {
        for (Vec3f& p : points) p = p * float(1.0 + 2.0 * t);
    };
    e.meshes.push_back(turned);
    SceneMesh sliding = box_mesh({2.5f, 2.5f, 1.5f}, {9.5f, 9.5f, 5.0f});
    sliding.placement = [](double t) {
        Transform3d m = transform_identity();
        m.t = Vec3d{12.0 * t, 0.0, 0.0};
        return m;
    };
    e.meshes.push_back(sliding);

    const int threads = omp_get_max_threads();
    std::vector<std::vector<float>> results;
    for (const int n : {1, 3, 8}) {
        omp_set_num_threads(n);
        SolidScene s({e});
        s.d.params.domain_box = IntBox{{0, 0, 0}, {15, 15, 15}};
        s.step();
        std::vector<float> all;
        for (MField* f : {&s.d.solid, &s.d.solidU, &s.d.solidV, &s.d.solidW}) {
            const FieldT<float>& c = f->cpu();
            for (int z = 0; z < c.nz(); ++z)
                for (int y = 0; y < c.ny(); ++y)
                    for (int x = 0; x < c.nx(); ++x) all.push_back(c(x, y, z));
        }
        results.push_back(std::move(all));
    }
    omp_set_num_threads(threads);
    for (size_t k = 1; k < results.size(); ++k) {
        ASSERT_EQ(results[k].size(), results[0].size());
        for (size_t i = 0; i < results[0].size(); ++i)
            ASSERT_EQ(std::memcmp(&results[k][i], &results[0][i], sizeof(float)), 0)
                << "run " << k << " value " << i << ": " << results[k][i] << " vs " << results[0][i];
    }
}

}  // namespace
