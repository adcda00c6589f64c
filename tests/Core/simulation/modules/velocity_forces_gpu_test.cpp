// Vorticity confinement and curl noise on an emulated device: the same
// velocity as on the CPU, and the CPU result when the device runs out of
// memory at any allocation.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Core/math/rational_spline.h"
#include "Core/simulation/modules/curl_noise.h"
#include "Core/simulation/fluid_system.h"
#include "Core/simulation/modules/vorticity_confinement.h"
#include "Core/util/field_pool.h"
#include "tests/Core/simulation/modules/velocity_force_fixture.h"
#include "tests/support/cuda_test_env.h"
#include "tests/support/log_capture.h"

using namespace nbx;
using nbx::test::Mac;

namespace {

// The extents differ on each axis, so the three face fields differ in size and a mix-up of axes
// cannot pass as a match.
const Int3 kCells{14, 12, 11};

// The seeds are fixed, so each call returns the same velocity; the CPU run, the device run and the
// check for a changed result all rely on that.
Mac random_velocity() {
    Mac m(kCells);
    test::fill_random(m.u, 21);
    test::fill_random(m.v, 22);
    test::fill_random(m.w, 23);
    return m;
}

// One force, configured on a fixture of its own, run from the same start.
struct Force {
    std::string name;
    std::function<void(test::ForceFixture&)> configure;
    std::function<void(test::ForceFixture&)> run;
};

// The out-of-memory test picks its variants by the word "channel" in the name, so an entry renamed
// without it silently drops out of that test.
std::vector<Force> forces() {
    RationalSpline ramp;
    ramp.add_knot(-1.0f, 0.25f, 0, 0);
    ramp.add_knot(1.0f, 2.0f, 0, 0);
    // The lambdas that use the field outlive this function; they hold the shared pointer by value,
    // so their copies keep one field alive.
    auto channel = std::make_shared<FieldT<float>>(kCells);
    test::fill_random(*channel, 5);
    auto confinement = [](test::ForceFixture& f) {
        f.manager.params.vorticity_strength = 0.7;
        f.manager.params.voxel_size = 0.25;
        f.manager.params.time_step = 0.05;
    };
    // The domain box has inclusive bounds: 14 cells along x starting at 7 end at 20, which keeps
    // the box the same size as the velocity grid.
    auto noise = [](test::ForceFixture& f) {
        f.manager.params.noise_amplitude = 0.8f;
        f.manager.params.noise_frequency = 0.3f;
        f.manager.params.noise_octaves = 2.0f;
        f.manager.params.time_step = 0.05;
        f.manager.params.frame_start_time = 0.4;
        // The device samples where the domain lies in the container too.
        f.manager.params.domain_box =
            IntBox{{7, -3, 2}, {7 + kCells.x - 1, -3 + kCells.y - 1, 2 + kCells.z - 1}};
        f.manager.params.noise_offset = Vec3f{0.5f, 4.0f, -1.25f};
    };
    // The flag must fit the force the entry runs, since each force has its own channel and curve
    // settings.
    auto with_channel = [channel, ramp](test::ForceFixture& f, bool vorticity) {
        f.add_channel("density", *channel);
        if (vorticity) {
            f.manager.params.vorticity_channel = "density";
            f.manager.params.vorticity_spline = ramp;
        } else {
            f.manager.params.curl_noise_channel = "density";
            f.manager.params.curl_noise_spline = ramp;
        }
    };
    auto confine = [](test::ForceFixture& f) {
        VorticityConfinement(&f.manager).addForces(f.velocity);
    };
    auto stir = [](test::ForceFixture& f) { CurlNoise(&f.manager).addForces(f.velocity); };
    return {
        {"confinement", confinement, confine},
        {"confinement with channel",
         [=](test::ForceFixture& f) {
             confinement(f);
             with_channel(f, true);
         },
         confine},
        {"curl noise", noise, stir},
        {"curl noise with channel",
         [=](test::ForceFixture& f) {
             noise(f);
             with_channel(f, false);
         },
         stir},
    };
}

class VelocityForcesOnDevice : public test::EmulatedDevices {
protected:
    // The thread is unbound and the pool registries are cleared before the base class takes the
    // emulated devices down.
    void TearDown() override {
        set_thread_device(-1);
        clear_field_pool_registries();
        EmulatedDevices::TearDown();
    }

    // The velocity after the force, on the thread's side as bound.
    Mac run(const Force& force, int device) {
        set_thread_device(device);
        test::ForceFixture f;
        force.configure(f);
        f.set_velocity(random_velocity());
        force.run(f);
        // Without these checks a silent fall-back to the CPU would make the later comparison pass
        // without testing the device.
        if (device >= 0) {
            EXPECT_TRUE(thread_uses_gpu(current_thread_id())) << force.name;
            EXPECT_EQ(f.velocity.u.memory_type(), FieldMemoryType::CUDA) << force.name;
        }
        // The copy is made while the thread is still bound, because the fields may be in device
        // memory at this point.
        Mac m = f.velocity_now();
        set_thread_device(-1);
        return m;
    }
};

}  // namespace

TEST_F(VelocityForcesOnDevice, DeviceGivesTheCpuVelocity) {
    for (const Force& force : forces()) {
        const Mac cpu = run(force, -1);
        const Mac gpu = run(force, 0);
        // Two runs that both did nothing would also agree, so the force must first be seen to
        // change the start velocity.
        EXPECT_FALSE(test::same_bits(cpu, random_velocity())) << force.name;
        EXPECT_TRUE(test::same_bits(gpu, cpu)) << force.name;
    }
}

// The variants with a channel make every allocation the plain ones make.
TEST_F(VelocityForcesOnDevice, OutOfMemoryAtAnyAllocationFinishesOnTheCpu) {
    for (const Force& force : forces()) {
        if (force.name.find("channel") == std::string::npos) continue;
        const Mac cpu = run(force, -1);
        // Each round fails one later allocation on a fresh fixture. If a force made six
        // allocations, rounds 1 to 6 would fall back and round 7, where the fault is never
        // reached, would end the loop.
        for (int n = 1;; ++n) {
            const std::string what = force.name + ", allocation " + std::to_string(n);
            test::LogCapture log;
            cudaemu::fail_allocation(n);
            set_thread_device(0);
            test::ForceFixture f;
            force.configure(f);
            f.set_velocity(random_velocity());
            force.run(f);
            // This has to be read before the thread is unbound below, which would make every round
            // look like a fall-back. The fault is then cleared so that it cannot hit the read-back
            // of the velocity.
            const bool fell_back = !thread_uses_gpu(current_thread_id());
            cudaemu::clear_faults();
            EXPECT_TRUE(test::same_bits(f.velocity_now(), cpu)) << what;
            set_thread_device(-1);
            if (!fell_back) break;
            // A bound on the rounds, so that a run that falls back every time fails the test
            // instead of looping forever.
            ASSERT_LT(n, 40) << force.name;
        }
    }
}
