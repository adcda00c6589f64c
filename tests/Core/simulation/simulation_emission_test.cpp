// The emission phase: every group's particles splatted into the mask, the
// mask modulated and handed to the velocity, the channels and the
// divergence, the particles' velocity into the force field, and one log
// line with the phase's times.
#include <gtest/gtest.h>

#include <cmath>

#include "Core/simulation/fluid_system.h"
#include "Core/simulation/simulation_object_group.h"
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
    // The name matches the key resting_emitter gives its channel value, so the particle groups of
    // these tests carry a value for this channel.
    explicit MaskChannel(std::shared_ptr<EventLog> log) : RecordingChannel("density", std::move(log)) {}
    // Copies the mask before recording the call. The tests look at it only after the phase, when
    // the manager's own mask is no longer valid.
    void addEmitterValue(SimulationObjectGroup& group, MField& mask) override {
        MField copy;
        copy.copy_from(mask);
        masks.push_back(copy);
        RecordingChannel::addEmitterValue(group, mask);
    }
    // One entry per addEmitterValue call in call order, so masks[0] belongs to the first group
    // emitted and masks[1] to the second.
    std::vector<MField> masks;
};

class ConstantTexture : public VolumeTexture {
public:
    explicit ConstantTexture(float v) : value(v) {}
    float sample(const Vec3f&) override { return value; }
    // sample only reads value, which no call changes, so concurrent calls cannot disturb each
    // other.
    bool parallelSafe() override { return true; }
    float value;
};

// One particle at rest at grid cell (8, 8, 8) of a fixed 16^3 domain
// (voxel size 0.1, the grid frame is the world's).
SceneEmitter resting_emitter(double thickness) {
    // A thickness of 2 reaches two cells: the mask falls from 1 at the particle's cell to 0.5 one
    // cell away and 0 at two. A thickness of 0 writes nothing.
    SceneEmitter e;
    e.thickness = thickness;
    e.perFrame = false;
    e.channelValues["density"] = {1.0, false};
    SceneParticle p;
    p.position = Vec3f{0.8f, 0.8f, 0.8f};
    // The source ignores the time it is asked for and captures the particle by value, so it stays
    // valid after this function returns. Tests that need another particle replace this function
    // through particles[0].at.
    e.particles.push_back({[p](double) { return std::vector<SceneParticle>{p}; }});
    return e;
}

struct EmissionFixture : ::testing::Test {
    SimulationDriver manager;
    std::shared_ptr<MaskChannel> channel = std::make_shared<MaskChannel>(std::make_shared<EventLog>());

    EmissionFixture() {
        SimulationParameters& p = manager.params;
        // Both corners are inclusive, so 0 to 15 gives 16 cells per axis. With the domain fixed,
        // cell indices in the tests equal world position divided by 0.1.
        p.container_box = IntBox{{0, 0, 0}, {15, 15, 15}};
        p.voxel_size = 0.1;
        p.adaptive_domain = false;
        p.frame_step = 1.0 / 24;
        p.time_step = 1.0 / 24;
        // The container gets its own copy of the settings, so they must be complete here, before
        // adaptContainer sets up the domain.
        manager.container->settings = p;
        manager.addModule(channel);
        IntBox all = p.container_box;
        manager.adaptContainer(all);
    }

    // Runs the emission phase alone: the scene becomes object groups, the objects are updated, and
    // then emitSources runs with emissionMutex held. updateObjects runs before the lock is taken.
    void emit(std::vector<SceneEmitter> emitters) {
        manager.objectGroups = scene_groups(std::move(emitters))(manager);
        manager.updateObjects();
        std::lock_guard<std::mutex> lock(manager.emissionMutex);
        manager.emitSources();
    }
};

// Returns the text between the parentheses after key, so "par" in "clr(0) par(12)" gives "12". For
// a key that is absent both finds fail and the whole line comes back, which never equals "0".
std::string field_of(const std::string& line, const std::string& key) {
    // The search with a leading space comes first, so that a longer word ending in the key is not
    // taken for it. The plain search serves a key at the very start of the line.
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
        // Each search starts where the previous key was found, so the loop checks the order of the
        // keys as well as their presence.
        const size_t found = line.find(std::string(key) + "(", at);
        ASSERT_NE(found, std::string::npos) << key << " in " << line;
        at = found;
    }
    // The group is dropped before any mask is taken, so the steps from acq on have spent no time.
    // The earlier ones may take any time and are only checked for presence.
    for (const char* key : {"acq", "clr", "par", "pvel", "fil", "srf", "tex", "nfrc", "add"})
        EXPECT_EQ(field_of(line, key), "0") << key << " in " << line;
    EXPECT_TRUE(channel->masks.empty());
    EXPECT_FALSE(manager.emissionMask.valid());
}

// Both groups sit on the same cell with the same thickness, so their masks differ only by the
// texture of the second and their divergence lands in the same cells.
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
    // Each group adds its divergence value times its mask: 2 + 1.5 = 3.5 at the particle and 1 +
    // 0.75 = 1.75 one cell away. A phase that overwrote the field would leave only the second
    // term.
    EXPECT_FLOAT_EQ(manager.divergence.cpu()(8, 8, 8), 2.0f * 1.0f + 3.0f * 0.5f);
    EXPECT_FLOAT_EQ(manager.divergence.cpu()(9, 8, 8), 2.0f * 0.5f + 3.0f * 0.25f);
    EXPECT_FALSE(manager.emissionMask.valid());  // back to the pool
}

// The strength of 1 turns on the particle velocity step, so the untouched force field comes from
// the empty mask and the resting particle and not from a disabled step.
TEST_F(EmissionFixture, WithoutThicknessTheMaskStaysEmptyButIsStillApplied) {
    SceneEmitter e = resting_emitter(0.0);
    e.particleVelocityStrength = 1.0;
    emit({e});
    ASSERT_EQ(channel->masks.size(), 1u);
    EXPECT_EQ(channel->masks[0].cpu().max(), 0.0f);
    // Either outcome passes: no force field was made, or it holds no positive value. The validity
    // test comes first so that cpu() is not called on a field that was never made.
    EXPECT_FALSE(manager.forceU.valid() && manager.forceU.cpu().max() != 0.0f);
}

TEST_F(EmissionFixture, MovingParticlesWriteTheirVelocityIntoTheForceField) {
    SceneEmitter e = resting_emitter(2.0);
    e.particleVelocityStrength = 1.0;
    // The same place as the resting particle but moving along y only, so of the three force
    // components only V may change.
    e.particles[0].at = [](double) {
        SceneParticle p;
        p.position = Vec3f{0.8f, 0.8f, 0.8f};
        p.velocity = Vec3f{0.0f, 0.5f, 0.0f};
        return std::vector<SceneParticle>{p};
    };
    emit({e});
    ASSERT_TRUE(manager.forceV.valid());
    // V lives on the y faces, one more than the cells along y, hence 17.
    EXPECT_EQ(manager.forceV.dims(), (Int3{16, 17, 16}));
    EXPECT_GT(manager.forceV.cpu().max(), 0.0f);
    // Maximum and minimum are both needed to show that U is zero throughout, as a negative value
    // would pass the first check alone.
    EXPECT_EQ(manager.forceU.cpu().max(), 0.0f);
    EXPECT_EQ(manager.forceU.cpu().min(), 0.0f);
    EXPECT_EQ(manager.forceW.cpu().max(), 0.0f);
}

// ---- on a device ------------------------------------------------------------------------

namespace {

// Overrides domainChanged with nothing, to give a group that can be created directly. It has no
// particles: the test passes its own mask to addEmission.
class BareGroup : public SimulationObjectGroup {
public:
    void domainChanged() override {}
};

class EmissionOnDevice : public test::EmulatedDevices {
protected:
    // The thread's device and the pool registries are reset before the base class tears down. The
    // test resets the device too, but a failed ASSERT leaves its body before that line.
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
    // The first range lies inside the container and the second runs far past it along x. With the
    // container starting at 2, they become mask cells 2 to 5 on each axis, and 0 to 15 by 3 to 4
    // by 3 to 4.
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

        // Chosen only now, so the domain above is set up with no device selected and addEmission
        // is what meets the CPU mask on a device thread.
        set_thread_device(0);
        MField mask;
        mask.allocate(FieldMemoryType::CPU, Int3{16, 16, 16});
        // Filled everywhere, also outside the range, so any cell copied by mistake shows up as a 7
        // where 0 is expected.
        mask.cpu().fill(7.0f);
        manager.addEmission(group, mask, range);
        EXPECT_EQ(mask.memory_type(), FieldMemoryType::CUDA);
        ASSERT_EQ(channel->masks.size(), 1u);
        FieldT<float>& seen = channel->masks[0].cpu();
        // World cells minus the container's minimum of 2 give mask cells. Only x needs clamping,
        // since both ranges stay inside along y and z.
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
        // Guards against a local box that is empty, for which the loop would only have compared
        // zeros.
        EXPECT_GT(inside, 0);
        EXPECT_EQ(manager.divergence.memory_type(), FieldMemoryType::CUDA);
        // Divergence value 2 times mask value 7.
        EXPECT_EQ(mfield_max(manager.divergence), 14.0f);
        set_thread_device(-1);
    }
}
