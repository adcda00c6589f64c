#include "Core/simulation/objects/simulation_object.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <mutex>

#include "Core/simulation/objects/simulation_object_group.h"
#include "tests/driver/scene_objects.h"
#include "tests/driver/sim_driver.h"
#include "tests/support/log_capture.h"

using namespace nbx;
using namespace nbx::driver;

namespace {

// A manager with world = grid (voxel size 1, identity container), times
// in whole frames at 24 frames per second.
struct Fixture {
    SimulationDriver d;
    std::shared_ptr<SceneGroupSet> set;

    explicit Fixture(std::vector<SceneEmitter> emitters) {
        d.params.voxel_size = 1.0;
        d.params.container_box = IntBox{{0, 0, 0}, {31, 31, 31}};
        d.params.time_step = 0.25;
        d.params.frame_step = 1.0 / 24.0;
        set = std::make_shared<SceneGroupSet>(&d, std::move(emitters));
        d.objectGroups = set;
    }
    // The object update between the two times, as the pipeline runs it.
    void update(double from, double to) {
        d.params.current_time = FrameTime(Rational::from_double(from), Rational(24, 1));
        set->rebuild();
        set->prepare();
        d.params.current_time = FrameTime(Rational::from_double(to), Rational(24, 1));
        set->finishUpdate();
    }
    TriangleSimulationObject& mesh(size_t g = 0, size_t i = 0) {
        return *set->groups[g]->triangleObjects[i];
    }
};

Transform3d rotation_z(double angle, Vec3d t) {
    Transform3d m = transform_identity();
    m.m.a0 = Vec3d{std::cos(angle), std::sin(angle), 0.0};
    m.m.a1 = Vec3d{-std::sin(angle), std::cos(angle), 0.0};
    m.t = t;
    return m;
}

void expect_near(const Vec3f& a, const Vec3f& b, float tol) {
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(a[k], b[k], tol) << "component " << k;
}

SceneEmitter moving_box(bool solid) {
    SceneEmitter e;
    e.solid = solid;
    SceneMesh box = box_mesh({-2.0f, -1.0f, -1.5f}, {2.0f, 1.0f, 1.5f});
    // Turning and moving, and vertex 7 drifting on its own.
    box.placement = [](double t) {
        return rotation_z(0.3 * t, Vec3d{10.0 + 2.0 * t, 12.0, 9.0 + t});
    };
    box.deform = [](double t, std::vector<Vec3f>& p) { p[7] += Vec3f{0.0f, float(0.5 * t), 0.0f}; };
    e.meshes.push_back(box);
    return e;
}

TEST(SimulationObjects, TransformsAtFractionsAndVertexMotionRecords) {
    Fixture f({moving_box(true), moving_box(false)});
    f.update(1.0, 2.0);
    f.d.params.domain_box = IntBox{{3, 4, 5}, {30, 30, 30}};
    TriangleSimulationObject& m = f.mesh();
    const Vec3f origin{3.0f, 4.0f, 5.0f};

    // Fraction 0 is the current sample, -1 the previous one, in domain cells.
    const Transform3f now = f.mesh().transformAt(0.0f), before = m.transformAt(-1.0f);
    const Vec3f p{0.5f, -1.0f, 1.25f};
    expect_near(transform_point(now, p), transform_point(m.objectToGrid, p) - origin, 1e-5f);
    expect_near(transform_point(before, p), transform_point(m.objectToGridPrevious, p) - origin,
                1e-5f);

    // The solid mesh numbers its vertices; the other keeps none.
    EXPECT_EQ(m.firstVertex, 0);
    EXPECT_EQ(f.mesh(1).firstVertex, -1);
    EXPECT_EQ(f.set->totalVertices.load(), 8);

    // Each vertex's record gives, at the vertex's current position, its
    // displacement over the sub-step in world units per second.
    DynArray<Transform3f> records;
    f.set->vertexMotion(records);
    ASSERT_EQ(records.count, 8);
    const std::vector<Vec3f>& points = static_cast<SceneMeshObject&>(m).points();
    for (int i = 0; i < 8; ++i) {
        const Vec3f current = transform_point(m.objectToGrid, points[i]);
        const Vec3f previous =
            transform_point(m.objectToGridPrevious, points[i] - m.vertexSteps[i]);
        const Vec3f expected = (current - previous) * float(1.0 / f.d.params.time_step);
        expect_near(transform_point(records[i], current - origin), expected, 1e-3f);
        // Halfway through the sub-step the vertex is halfway along.
        expect_near(transform_point(m.transformAt(-0.5f), points[i]) + m.get_vertex_step(i) * -0.5f,
                    (current + previous) * 0.5f - origin, 1e-4f);
    }

    // Without solid meshes there are no records.
    Fixture g({moving_box(false)});
    g.update(1.0, 2.0);
    g.set->vertexMotion(records);
    EXPECT_EQ(records.count, 0);
}

TEST(SimulationObjects, MotionSamplesFollowTheLongestVertexPath) {
    struct Case {
        double cells;
        int samples;
    };
    for (const Case c : {Case{5.7, 5}, Case{1.9, 1}, Case{0.0, 1}}) {
        SceneEmitter e;
        SceneMesh m = box_mesh({0, 0, 0}, {1, 1, 1});
        m.placement = [c](double t) {
            Transform3d x = transform_identity();
            x.t = Vec3d{10.0 + c.cells * t, 10.0, 10.0};
            return x;
        };
        e.meshes.push_back(m);
        Fixture f({e});
        f.update(0.0, 1.0);
        EXPECT_EQ(f.mesh().motionSamples(), c.samples) << c.cells;
        EXPECT_EQ(f.set->groups[0]->motionSamples, c.samples) << c.cells;
    }
}

TEST(SimulationObjects, TrianglesOfPolygonsAndDegeneratePlacements) {
    SceneEmitter e;
    e.solid = true;
    SceneMesh m;
    m.points = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {2, 0, 0}};
    m.polygons = {{0, 1, 2, 3}, {1, 4, 2, 2}};
    e.meshes.push_back(m);
    Fixture f({e});
    f.update(0.0, 1.0);
    std::vector<std::array<int32_t, 3>> seen;
    std::mutex mutex;  // triangles may come from several threads
    f.mesh().forEachTriangle(
        [&](VoxelizationTriangle& t) {
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back({t.labelA, t.labelB, t.labelC});
        },
        0.0f);
    std::sort(seen.begin(), seen.end());
    // (a, b, c, d) gives (a, c, b) and (a, d, c); a triangle only (a, c, b).
    const std::vector<std::array<int32_t, 3>> expected{{0, 2, 1}, {0, 3, 2}, {1, 2, 4}};
    EXPECT_EQ(seen, expected);

    VoxelizationMesh mesh;
    MeshOffsets offsets;
    f.mesh().reserveMesh(offsets, mesh, 0.0f);
    f.mesh().appendMesh(offsets, mesh, 0.0f);
    EXPECT_EQ(mesh.vertexCount, 5);
    EXPECT_EQ(mesh.quadCount, 2);
    EXPECT_EQ(mesh.bounds.max, (Vec3f{2.0f, 1.0f, 0.0f}));

    // Scaled to a line: left out of the combined mesh.
    SceneEmitter flat = e;
    flat.meshes[0].placement = [](double) {
        Transform3d x = transform_identity();
        x.m.a1 = Vec3d{0, 0, 0};
        x.m.a2 = Vec3d{0, 0, 0};
        return x;
    };
    Fixture g({flat});
    g.update(0.0, 1.0);
    VoxelizationMesh none;
    g.mesh().reserveMesh(offsets, none, 0.0f);
    EXPECT_EQ(none.vertexCount, 0);
}

TEST(SimulationObjects, VertexStepOutOfRangeIsLoggedAndZero) {
    Fixture f({moving_box(false)});
    f.update(0.0, 1.0);
    test::LogCapture log;
    EXPECT_EQ(f.mesh().get_vertex_step(8), (Vec3f{0.0f, 0.0f, 0.0f}));
    ASSERT_EQ(log.errors().size(), 1u);
    EXPECT_EQ(log.errors()[0], "get_vertex_step idx out of range 8 of 8");
}

// Counts domainChanged calls.
struct CountingGroup : SimulationObjectGroup {
    using SimulationObjectGroup::SimulationObjectGroup;
    void domainChanged() override { ++changes; }
    int changes = 0;
};
struct CountingSet : SimObjGroupSet {
    using SimObjGroupSet::SimObjGroupSet;
    void rebuild() override {}
};

TEST(SimulationObjects, FitDomainTakesTheEmittersCells) {
    SceneEmitter smoke;
    smoke.channelValues["density"] = {1.0, false};
    smoke.thickness = 1.5;
    smoke.particles.push_back({[](double) {
        return std::vector<SceneParticle>{{{8.2f, 9.0f, 10.0f}, {0, 0, 0}},
                                          {{12.0f, 9.5f, 10.4f}, {0, 0, 0}}};
    }});
    Fixture f({smoke});
    f.update(0.0, 1.0);
    f.d.fitBox = IntBox::empty_box();
    f.set->fitDomain();
    // The particles' box grown by the thickness: (6.7, 7.5, 8.5) .. (13.5, 11, 11.9).
    EXPECT_EQ(f.d.fitBox.min, (Int3{7, 8, 9}));
    EXPECT_EQ(f.d.fitBox.max, (Int3{13, 11, 11}));

    // A closed floor pulls the fitted box down to the container's floor.
    f.d.params.fit_domain = true;
    f.d.params.open_y_min = 0;
    f.set->fitDomain();
    EXPECT_EQ(f.d.fitBox.min, (Int3{7, 0, 9}));

    // No objects: an empty request, and every group still hears of it.
    SimulationDriver d;
    CountingSet set(&d);
    auto group = std::make_shared<CountingGroup>(&set);
    set.groups = {group, group};
    set.fitDomain();
    EXPECT_EQ(group->changes, 2);
    EXPECT_TRUE(d.fitBox.empty());
}

}  // namespace
