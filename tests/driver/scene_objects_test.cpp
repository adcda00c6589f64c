/*
 * Checks scene objects in two ways: through a whole driver run that records when a particle source
 * is asked for its particles, and through a group set updated by hand on a driver that is never
 * started. The first pins down the sample times, the second the scaling of amounts and the
 * transform to grid units.
 */
#include "tests/driver/scene_objects.h"

#include <gtest/gtest.h>

#include "Core/simulation/voxelization/surface_settings.h"
#include "tests/driver/sim_driver.h"

using namespace nbx;
using namespace nbx::driver;

namespace {

TEST(SceneObjects, RunsUpdateEmittersAtEverySubStep) {
    SimulationDriver d;
    d.container->setFrameRange(0, 2);
    // Shared because the source function is copied along with its emitter; every copy appends to
    // this one list.
    auto times = std::make_shared<std::vector<double>>();
    SceneEmitter smoke;
    smoke.channelValues["density"] = {24.0, false};
    smoke.particles.push_back({[times](double t) {
        times->push_back(t);
        return std::vector<SceneParticle>{{{1.0f, 1.0f, 1.0f}, {0.5f, 0.0f, 0.0f}}};
    }});
    SceneEmitter wall;
    wall.solid = true;
    wall.meshes.push_back(box_mesh({0.5f, 0.5f, 0.5f}, {1.5f, 2.5f, 1.0f}));
    d.scene.makeGroups = scene_groups({smoke, wall});
    // Returns after the simulation thread has been joined, so the list can be read without a lock.
    ASSERT_TRUE(d.simulate());
    EXPECT_EQ(d.end, SimulationDriver::End::Finished);
    EXPECT_EQ(d.failureReports, 0);
    // The start check of the emitters and the first-frame initialisation at
    // the start time, then one sub-step per frame at its end.
    ASSERT_EQ(times->size(), 4u);
    EXPECT_DOUBLE_EQ((*times)[0], 0.0);
    EXPECT_DOUBLE_EQ((*times)[1], 0.0);
    EXPECT_DOUBLE_EQ((*times)[2], 1.0 / 24.0);
    EXPECT_DOUBLE_EQ((*times)[3], 2.0 / 24.0);
}

TEST(SceneObjects, GroupsTakeTheEmitterSettingsPerSample) {
    SimulationDriver d;
    d.params.voxel_size = 0.1;
    // Half of the frame step below, so 3.0 and 2.0 per frame become 1.5 and 1.0.
    d.params.time_step = 1.0 / 48.0;
    d.params.frame_step = 1.0 / 24.0;
    SceneEmitter e;
    e.channelValues["density"] = {3.0, true};
    e.forceStrength = 2.0;
    e.thickness = 1.5;
    e.solid = true;
    e.meshes.push_back(box_mesh({0, 0, 0}, {1, 1, 1}));
    SceneGroupSet set(&d, {e});
    set.rebuild();
    set.prepare();
    set.finishUpdate();
    const SimulationObjectGroup& g = *set.groups[0];
    // Half a frame per sub-step, one sample.
    EXPECT_DOUBLE_EQ(g.channelValues.at("density").amount, 1.5);
    EXPECT_TRUE(g.channelValues.at("density").accumulate);
    EXPECT_DOUBLE_EQ(g.forceStrength, 1.0);
    ASSERT_TRUE(g.surface);
    EXPECT_DOUBLE_EQ(g.surface->thickness, 1.5);
    EXPECT_TRUE(g.solid);
    // The box's eight corners are counted once each, although its six quads share them.
    EXPECT_EQ(set.totalVertices.load(), 8);
    // World to grid: ten cells per unit.
    EXPECT_EQ(g.triangleObjects[0]->boundsCurrent.max, (Vec3f{10.0f, 10.0f, 10.0f}));
}

}  // namespace
