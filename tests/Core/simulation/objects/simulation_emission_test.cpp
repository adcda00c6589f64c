// The emission phase: every group's particles splatted into the mask, the
// mask modulated and handed to the velocity, the channels and the
// divergence, the particles' velocity into the force field, and one log
// line with the phase's times.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>

#include "Core/simulation/fluid_system.h"
#include "Core/simulation/objects/object_loops.h"
#include "Core/simulation/objects/simulation_object_group.h"
#include "Core/util/field_pool.h"
#include "tests/Core/simulation/pipeline_test_modules.h"
#include "tests/driver/scene_objects.h"
#include "tests/driver/sim_driver.h"
#include "tests/support/cuda_test_env.h"
#include "tests/support/log_capture.h"

using namespace nbx;
using namespace nbx::driver;
using namespace nbx::test;

namespace {

// A channel that keeps a copy of every mask it is handed.
class MaskChannel : public RecordingChannel {
public:
    explicit MaskChannel(std::shared_ptr<EventLog> log) : RecordingChannel("density", std::move(log)) {}
    void addEmitterValue(SimulationObjectGroup& group, MField& mask) override {
        MField copy;
        copy.copy_from(mask);
        masks.push_back(copy);
        RecordingChannel::addEmitterValue(group, mask);
    }
    std::vector<MField> masks;
};

class ConstantTexture : public VolumeTexture {
public:
    explicit ConstantTexture(float v) : value(v) {}
    float sample(const Vec3f&) override { return value; }
    bool parallelSafe() override { return true; }
    float value;
};

// One particle at rest at grid cell (8, 8, 8) of a fixed 16^3 domain
// (voxel size 0.1, the grid frame is the world's).
SceneEmitter resting_emitter(double thickness) {
    SceneEmitter e;
    e.thickness = thickness;
    e.perFrame = false;
    e.channelValues["density"] = {1.0, false};
    SceneParticle p;
    p.position = Vec3f{0.8f, 0.8f, 0.8f};
    e.particles.push_back({[p](double) { return std::vector<SceneParticle>{p}; }});
    return e;
}

struct EmissionFixture : ::testing::Test {
    SimulationDriver manager;
    std::shared_ptr<MaskChannel> channel = std::make_shared<MaskChannel>(std::make_shared<EventLog>());

    EmissionFixture() {
        SimulationParameters& p = manager.params;
        p.container_box = IntBox{{0, 0, 0}, {15, 15, 15}};
        p.voxel_size = 0.1;
        p.adaptive_domain = false;
        p.frame_step = 1.0 / 24;
        p.time_step = 1.0 / 24;
        // The scene clock runs at the frame rate the steps assume: a frame
        // of it lasts frame_step seconds, as the objects see it.
        p.start_time.rate = p.end_time.rate = p.current_time.rate = Rational(24, 1);
        manager.container->settings = p;
        manager.addModule(channel);
        IntBox all = p.container_box;
        manager.adaptContainer(all);
    }

    void emit(std::vector<SceneEmitter> emitters) {
        manager.objectGroups = scene_groups(std::move(emitters))(manager);
        manager.updateObjects();
        std::lock_guard<std::mutex> lock(manager.emissionMutex);
        manager.emitSources();
    }
};

std::string field_of(const std::string& line, const std::string& key) {
    const size_t at = line.find(" " + key + "(") != std::string::npos ? line.find(" " + key + "(") + 1
                                                                       : line.find(key + "(");
    const size_t open = line.find('(', at);
    return line.substr(open + 1, line.find(')', open) - open - 1);
}

}  // namespace

TEST_F(EmissionFixture, TheLineNamesEveryStepAndAGroupOutsideTheContainerCostsNothing) {
    SceneEmitter far = resting_emitter(2.0);
    far.particles[0].at = [](double) {
        SceneParticle p;
        p.position = Vec3f{5.0f, 5.0f, 5.0f};  // cell 50: far outside
        return std::vector<SceneParticle>{p};
    };
    LogCapture log;
    emit({far});
    const std::string line = log.lines().back();
    ASSERT_EQ(line.rfind("emit int(", 0), 0u) << line;
    const char* keys[] = {"int", "prp", "adv", "upd", "res", "bbx", "acq", "clr",
                          "par", "pvel", "fil", "srf", "tex", "nfrc", "add"};
    size_t at = 0;
    for (const char* key : keys) {
        const size_t found = line.find(std::string(key) + "(", at);
        ASSERT_NE(found, std::string::npos) << key << " in " << line;
        at = found;
    }
    for (const char* key : {"acq", "clr", "par", "pvel", "fil", "srf", "tex", "nfrc", "add"})
        EXPECT_EQ(field_of(line, key), "0") << key << " in " << line;
    EXPECT_TRUE(channel->masks.empty());
    EXPECT_FALSE(manager.emissionMask.valid());
}

TEST_F(EmissionFixture, AParticleGroupReachesTheChannelsAndTheGroupsDivergenceAddsUp) {
    SceneEmitter a = resting_emitter(2.0);
    a.channelValues["divergence"] = {2.0, false};
    SceneEmitter b = resting_emitter(2.0);
    b.channelValues["divergence"] = {3.0, false};
    b.volumeTexture = std::make_shared<ConstantTexture>(0.5f);
    emit({a, b});
    ASSERT_EQ(channel->masks.size(), 2u);
    FieldT<float>& first = channel->masks[0].cpu();
    EXPECT_FLOAT_EQ(first(8, 8, 8), 1.0f);
    EXPECT_FLOAT_EQ(first(9, 8, 8), 0.5f);
    EXPECT_FLOAT_EQ(first(10, 8, 8), 0.0f);  // exactly the radius: not written
    EXPECT_FLOAT_EQ(channel->masks[1].cpu()(8, 8, 8), 0.5f);  // the texture halves it
    EXPECT_FLOAT_EQ(manager.divergence.cpu()(8, 8, 8), 2.0f * 1.0f + 3.0f * 0.5f);
    EXPECT_FLOAT_EQ(manager.divergence.cpu()(9, 8, 8), 2.0f * 0.5f + 3.0f * 0.25f);
    EXPECT_FALSE(manager.emissionMask.valid());  // back to the pool
}

TEST_F(EmissionFixture, WithoutThicknessTheMaskStaysEmptyButIsStillApplied) {
    SceneEmitter e = resting_emitter(0.0);
    e.particleVelocityStrength = 1.0;
    emit({e});
    ASSERT_EQ(channel->masks.size(), 1u);
    EXPECT_EQ(channel->masks[0].cpu().max(), 0.0f);
    EXPECT_FALSE(manager.forceU.valid() && manager.forceU.cpu().max() != 0.0f);
}

TEST_F(EmissionFixture, MovingParticlesWriteTheirVelocityIntoTheForceField) {
    SceneEmitter e = resting_emitter(2.0);
    e.particleVelocityStrength = 1.0;
    e.particles[0].at = [](double) {
        SceneParticle p;
        p.position = Vec3f{0.8f, 0.8f, 0.8f};
        p.velocity = Vec3f{0.0f, 0.5f, 0.0f};
        return std::vector<SceneParticle>{p};
    };
    emit({e});
    ASSERT_TRUE(manager.forceV.valid());
    EXPECT_EQ(manager.forceV.dims(), (Int3{16, 17, 16}));
    EXPECT_GT(manager.forceV.cpu().max(), 0.0f);
    EXPECT_EQ(manager.forceU.cpu().max(), 0.0f);
    EXPECT_EQ(manager.forceU.cpu().min(), 0.0f);
    EXPECT_EQ(manager.forceW.cpu().max(), 0.0f);
}

// ---- meshes ------------------------------------------------------------------------------

namespace {

// A mesh emitter in the fixture's grid (voxel size 0.1: world 0.1 = one
// cell), with per-sample amounts given as they are.
SceneEmitter mesh_emitter(SceneMesh mesh) {
    SceneEmitter e;
    e.perFrame = false;
    e.thickness = 0.0;
    e.meshes.push_back(std::move(mesh));
    return e;
}

// One square in the plane z = zc (world), (lo, lo) to (hi, hi), wound as a
// host winds a face seen from +z, so that the pipeline's triangles face +z.
SceneMesh square_mesh(float lo, float hi, float zc) {
    SceneMesh m;
    m.points = {Vec3f{lo, lo, zc}, Vec3f{lo, hi, zc}, Vec3f{hi, hi, zc}, Vec3f{hi, lo, zc}};
    m.polygons = {MeshQuad{0, 1, 2, 3}};
    return m;
}

// The sub-step of the next object update runs over one whole frame (1/24 s
// scene time), so a mesh placed by scene time moves in it.
void plan_one_substep(SimulationDriver& m) {
    m.remainingFraction = Rational(1, 1);
    m.remainingSubsteps = 1;
}

// The cells of a mask that hold v exactly, as a box; empty when none.
IntBox cells_holding(FieldT<float>& f, float v) {
    FloatBox b;
    for (int z = 0; z < f.nz(); ++z)
        for (int y = 0; y < f.ny(); ++y)
            for (int x = 0; x < f.nx(); ++x)
                if (f(x, y, z) == v) b.extend(Vec3f{float(x), float(y), float(z)});
    return inner_cell_range(b);
}

int64_t count_nonzero(FieldT<float>& f) {
    int64_t n = 0;
    for (int z = 0; z < f.nz(); ++z)
        for (int y = 0; y < f.ny(); ++y)
            for (int x = 0; x < f.nx(); ++x) n += f(x, y, z) != 0.0f;
    return n;
}

}  // namespace

// A closed box with fill and no thickness: 1.0 exactly in the cells whose
// centres lie inside, nothing elsewhere. A solid group with fill is left to
// the solids phase; its surface still emits (thickness 1), so its middle
// stays empty while a non-solid one is filled there.
TEST_F(EmissionFixture, ClosedMeshesAreFilledUnlessSolid) {
    SceneEmitter filled = mesh_emitter(box_mesh({0.25f, 0.35f, 0.45f}, {0.85f, 1.15f, 1.05f}));
    filled.fill = true;
    filled.channelValues["density"] = {1.0, false};
    emit({filled});
    ASSERT_EQ(channel->masks.size(), 1u);
    FieldT<float>& mask = channel->masks[0].cpu();
    EXPECT_EQ(cells_holding(mask, 1.0f), (IntBox{{3, 4, 5}, {8, 11, 10}}));
    EXPECT_EQ(count_nonzero(mask), 6 * 8 * 6);

    for (const bool solid : {false, true}) {
        SCOPED_TRACE(solid);
        channel->masks.clear();
        SceneEmitter e = mesh_emitter(box_mesh({0.25f, 0.25f, 0.25f}, {1.05f, 1.05f, 1.05f}));
        e.fill = true;
        e.solid = solid;
        e.thickness = 1.0;
        e.channelValues["density"] = {1.0, false};
        emit({e});
        ASSERT_EQ(channel->masks.size(), 1u);
        FieldT<float>& m = channel->masks[0].cpu();
        EXPECT_EQ(m(6, 6, 6), solid ? 0.0f : 1.0f);  // 3.5 cells inside every face
        EXPECT_FLOAT_EQ(m(2, 6, 6), 0.5f);           // half a cell outside the x face
        EXPECT_FLOAT_EQ(m(3, 6, 6), solid ? 0.5f : 1.0f);
    }
}

// A mesh moving d cells along its path in the sub-step is sampled
// int(d) times (once below 2), at the fractions -(n-1)/n ... 0 of the
// sub-step: each sample fills the box where it was then. Moved by its
// placement or by its points alike.
TEST_F(EmissionFixture, MovingMeshesAreSampledAlongTheirPath) {
    struct Case {
        float cells;  // x motion over the sub-step
        bool deform;  // moved by its points, not its placement
        int samples;
    } cases[] = {{5.7f, false, 5}, {5.7f, true, 5}, {1.9f, false, 1}, {2.6f, false, 2}, {0.0f, false, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cells << (c.deform ? " deformed" : " placed"));
        channel->masks.clear();
        // Cells 1.5 ... 4.5 along x at the start of the sub-step.
        SceneMesh box = box_mesh({0.15f, 0.45f, 0.45f}, {0.45f, 0.95f, 0.95f});
        const double speed = c.cells * 0.1 * 24.0;  // world units per second
        if (c.deform) {
            box.deform = [speed](double t, std::vector<Vec3f>& points) {
                for (Vec3f& p : points) p[0] += float(speed * t);
            };
        } else {
            box.placement = [speed](double t) {
                Transform3d m = transform_identity();
                m.t = Vec3d{speed * t, 0.0, 0.0};
                return m;
            };
        }
        SceneEmitter e = mesh_emitter(box);
        e.fill = true;
        e.channelValues["density"] = {1.0, false};
        plan_one_substep(manager);
        manager.params.current_time.frame = 0;
        emit({e});
        ASSERT_EQ(manager.objectGroups->groups.at(0)->motionSamples, c.samples);
        ASSERT_EQ(channel->masks.size(), size_t(c.samples));
        for (int k = 0; k < c.samples; ++k) {
            SCOPED_TRACE(k);
            const float shift = c.cells * float(k + 1) / float(c.samples);
            const IntBox expected{{int(std::ceil(1.5f + shift)), 5, 5}, {int(std::floor(4.5f + shift)), 9, 9}};
            EXPECT_EQ(cells_holding(channel->masks[k].cpu(), 1.0f), expected);
            EXPECT_EQ(count_nonzero(channel->masks[k].cpu()),
                      int64_t(expected.max.x - expected.min.x + 1) * 5 * 5);
        }
    }
}

// The surface of a square in the plane z = 5 (x and y 2.5 to 12.5):
// weight 1 - d/2 with thickness 2; its force of strength 2 points along +z
// (the face's outside) onto the w faces below and above each cell, and
// nothing reaches u or v. Wound the other way it points down.
TEST_F(EmissionFixture, MeshSurfaceWeightsAndForcesReachTheRightFaces) {
    for (const bool flipped : {false, true}) {
        SCOPED_TRACE(flipped);
        channel->masks.clear();
        manager.forceU.clear();
        manager.forceV.clear();
        manager.forceW.clear();
        SceneMesh square = square_mesh(0.25f, 1.25f, 0.5f);
        if (flipped) square.polygons = {MeshQuad{0, 3, 2, 1}};
        SceneEmitter e = mesh_emitter(square);
        e.thickness = 2.0;
        e.forceStrength = 2.0;
        e.channelValues["density"] = {1.0, false};
        emit({e});
        ASSERT_EQ(channel->masks.size(), 1u);
        FieldT<float>& mask = channel->masks[0].cpu();
        ASSERT_TRUE(manager.forceW.valid());
        FieldT<float>& w = manager.forceW.cpu();
        const float sign = flipped ? -1.0f : 1.0f;
        struct Row {
            int z;
            float weight, face;  // the cell's weight, the w face below it
        } rows[] = {{2, 0.0f, 0.0f}, {3, 0.0f, 0.0f}, {4, 0.5f, 1.0f},
                    {5, 1.0f, 2.0f}, {6, 0.5f, 2.0f}, {7, 0.0f, 1.0f}, {8, 0.0f, 0.0f}};
        for (const Row& r : rows) {
            EXPECT_FLOAT_EQ(mask(7, 9, r.z), r.weight) << "z " << r.z;
            EXPECT_FLOAT_EQ(w(7, 9, r.z), sign * r.face) << "z " << r.z;
        }
        // Beyond the edge x = 12.5 the distance is to the edge.
        EXPECT_FLOAT_EQ(mask(13, 9, 5), 0.75f);
        EXPECT_FLOAT_EQ(w(13, 9, 5), sign * 1.5f);
        EXPECT_FLOAT_EQ(mask(14, 9, 5), 0.25f);
        EXPECT_FLOAT_EQ(w(14, 9, 5), sign * 0.5f);
        EXPECT_EQ(count_nonzero(manager.forceU.cpu()), 0);
        EXPECT_EQ(count_nonzero(manager.forceV.cpu()), 0);
    }

    // A closed box (cells 2.5 to 10.5), thickness 1: every face pushes
    // outwards onto the faces of its own axis only; the middle of a face is
    // out of reach of the other five.
    manager.forceU.clear();
    manager.forceV.clear();
    manager.forceW.clear();
    SceneEmitter box = mesh_emitter(box_mesh({0.25f, 0.25f, 0.25f}, {1.05f, 1.05f, 1.05f}));
    box.thickness = 1.0;
    box.forceStrength = 2.0;
    emit({box});
    FieldT<float>& u = manager.forceU.cpu();
    FieldT<float>& v = manager.forceV.cpu();
    FieldT<float>& w = manager.forceW.cpu();
    EXPECT_FLOAT_EQ(u(3, 6, 6), -1.0f);
    EXPECT_FLOAT_EQ(u(11, 6, 6), 1.0f);
    EXPECT_FLOAT_EQ(v(6, 3, 6), -1.0f);
    EXPECT_FLOAT_EQ(v(6, 11, 6), 1.0f);
    EXPECT_FLOAT_EQ(w(6, 6, 3), -1.0f);
    EXPECT_FLOAT_EQ(w(6, 6, 11), 1.0f);
    for (int z : {10, 11}) EXPECT_EQ(u(6, 6, z), 0.0f) << z;  // above the top face
    EXPECT_EQ(u(7, 6, 6), 0.0f);                              // deep inside
}

// A texture that may not be sampled from several threads: from the second
// sub-sample on the surface emission samples it too (the mesh force of the
// sample before left it in the surface settings), and with as many moving
// meshes as processors no two samples may still overlap.
class SerialTexture : public VolumeTexture {
public:
    float sample(const Vec3f&) override {
        const int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(5);
        while (std::chrono::steady_clock::now() < until) {
        }
        ++calls;
        --inside;
        return 1.0f;
    }
    bool parallelSafe() override { return false; }
    std::atomic<int> inside{0}, most{0}, calls{0};
};

TEST_F(EmissionFixture, ATextureNotSafeForThreadsIsSampledByOneThreadAtATime) {
    auto texture = std::make_shared<SerialTexture>();
    SceneEmitter e = mesh_emitter(SceneMesh{});
    e.meshes.clear();
    const int objects = std::max(processor_count(), 2);
    for (int i = 0; i < objects; ++i) {
        const float y = 0.25f + 0.1f * float(i % 10);
        e.meshes.push_back(box_mesh({0.15f, y, 0.45f}, {0.25f, y + 0.1f, 0.55f}));
        e.meshes.back().placement = [](double t) {
            Transform3d m = transform_identity();
            m.t = Vec3d{0.32 * 24.0 * t, 0.0, 0.0};  // 3.2 cells in the sub-step
            return m;
        };
    }
    e.thickness = 1.0;
    e.forceStrength = 1.0;
    e.channelValues["density"] = {1.0, false};
    e.volumeTexture = texture;
    plan_one_substep(manager);
    emit({e});
    ASSERT_EQ(manager.objectGroups->groups.at(0)->motionSamples, 3);
    EXPECT_GT(texture->calls.load(), 0);
    EXPECT_EQ(texture->most.load(), 1);
}

// ---- on a device ------------------------------------------------------------------------

namespace {

class BareGroup : public SimulationObjectGroup {
public:
    void domainChanged() override {}
};

class EmissionOnDevice : public test::EmulatedDevices {
protected:
    void TearDown() override {
        set_thread_device(-1);
        clear_field_pool_registries();
        EmulatedDevices::TearDown();
    }
};

}  // namespace

// Only the group's cells cross to the device; every other cell of the
// device mask reads 0 whatever the CPU mask held there, and a range
// reaching past the mask is cut to it.
TEST_F(EmissionOnDevice, OnlyTheGroupsCellsReachTheDeviceMask) {
    for (const IntBox range : {IntBox{{4, 4, 4}, {7, 7, 7}}, IntBox{{-9, 5, 5}, {40, 6, 6}}}) {
        SimulationDriver manager;
        auto channel = std::make_shared<MaskChannel>(std::make_shared<EventLog>());
        manager.addModule(channel);
        manager.params.container_box = IntBox{{2, 2, 2}, {17, 17, 17}};
        manager.params.adaptive_domain = false;
        IntBox all = manager.params.container_box;
        manager.adaptContainer(all);
        auto group = std::make_shared<BareGroup>();
        group->channelValues["divergence"] = {2.0, false};

        set_thread_device(0);
        MField mask;
        mask.allocate(FieldMemoryType::CPU, Int3{16, 16, 16});
        mask.cpu().fill(7.0f);
        manager.addEmission(group, mask, range);
        EXPECT_EQ(mask.memory_type(), FieldMemoryType::CUDA);
        ASSERT_EQ(channel->masks.size(), 1u);
        FieldT<float>& seen = channel->masks[0].cpu();
        const IntBox local = IntBox{{std::max(range.min.x - 2, 0), range.min.y - 2, range.min.z - 2},
                                    {std::min(range.max.x - 2, 15), range.max.y - 2, range.max.z - 2}};
        int64_t inside = 0;
        for (int z = 0; z < 16; ++z)
            for (int y = 0; y < 16; ++y)
                for (int x = 0; x < 16; ++x) {
                    const bool in = x >= local.min.x && x <= local.max.x && y >= local.min.y &&
                                    y <= local.max.y && z >= local.min.z && z <= local.max.z;
                    inside += in;
                    ASSERT_EQ(seen(x, y, z), in ? 7.0f : 0.0f) << x << "," << y << "," << z;
                }
        EXPECT_GT(inside, 0);
        EXPECT_EQ(manager.divergence.memory_type(), FieldMemoryType::CUDA);
        EXPECT_EQ(mfield_max(manager.divergence), 14.0f);
        set_thread_device(-1);
    }
}
