// A moving solid box in the smoke scene, through the driver: the faces
// inside it carry its velocity and the smoke it pushes stays outside.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "tests/driver/scene_objects.h"
#include "tests/driver/smoke_scene.h"
#include "tests/support/log_capture.h"

using namespace nbx;
using namespace nbx::driver;

namespace {

// What the end of each frame shows.
struct FrameLook {
    float insideDensity = 0.0f;  // largest density in a cell inside the box
    double totalDensity = 0.0;
    float insideFaceSpeed = 0.0f;  // u of a face with the box on both sides
    int insideCells = 0;
};

TEST(SolidRun, MovingBoxPushesSmokeAndKeepsItOut) {
    SimulationDriver d;
    SmokeSceneOptions o;
    o.cells = 20;
    o.frames = 20;
    setup_smoke_scene(d, o);
    // The box (voxel size 0.1) starts beside the blob at cells x 0.5 ... 4.5
    // and moves 6 cells per second along +x, 5 cells in the run: into the
    // place the blob held.
    const double speed = 0.6;
    SceneEmitter box;
    box.solid = true;
    box.meshes.push_back(box_mesh({0.05f, 0.25f, 0.65f}, {0.45f, 0.75f, 1.25f}));
    box.meshes.back().placement = [speed](double t) {
        Transform3d m = transform_identity();
        m.t = Vec3d{speed * t, 0.0, 0.0};
        return m;
    };
    d.scene.makeGroups = scene_groups({box});

    std::vector<FrameLook> looks;
    d.storeHook = [&](SimulationPipelineManager& m) {
        FrameLook look;
        FieldT<float>& rho = m.field("density").cpu();
        for (int k = 0; k < rho.nz(); ++k)
            for (int j = 0; j < rho.ny(); ++j)
                for (int i = 0; i < rho.nx(); ++i) look.totalDensity += rho(i, j, k);
        if (m.solid.valid()) {
            FieldT<float>& s = m.solid.cpu();
            FieldT<float>& u = m.solidU.cpu();
            for (int k = 0; k < s.nz(); ++k)
                for (int j = 0; j < s.ny(); ++j)
                    for (int i = 0; i < s.nx(); ++i) {
                        if (!std::signbit(s(i, j, k))) continue;
                        ++look.insideCells;
                        look.insideDensity = std::max(look.insideDensity, rho(i, j, k));
                        if (i > 0 && std::signbit(s(i - 1, j, k))) look.insideFaceSpeed = u(i, j, k);
                    }
        }
        looks.push_back(look);
        d.keepFrame();
    };
    test::LogCapture log;
    ASSERT_TRUE(d.simulate());
    EXPECT_EQ(d.end, SimulationDriver::End::Finished);
    EXPECT_EQ(d.failureReports, 0);
    for (const std::string& line : log.errors()) ADD_FAILURE() << line;
    ASSERT_EQ(looks.size(), size_t(o.frames + 1));
    const double initial = looks[0].totalDensity;
    ASSERT_GT(initial, 0.0);
    for (size_t f = 1; f < looks.size(); ++f) {
        SCOPED_TRACE(f);
        EXPECT_GT(looks[f].insideCells, 3 * 5 * 5);
        EXPECT_NEAR(looks[f].insideFaceSpeed, speed, 1e-4);
        EXPECT_LT(looks[f].insideDensity, 1e-3f);
    }
    // Mostly pushed aside: what the advection carries into the box in a
    // sub-step is lost there (about a tenth of the blob over this run).
    EXPECT_GT(looks.back().totalDensity / initial, 0.8);
}

}  // namespace
