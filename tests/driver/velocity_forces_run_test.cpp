// Vorticity confinement and curl noise inside whole runs: they act through
// the velocity field's force phase and change how the smoke moves, the
// velocity stays finite, and the same run on an emulated device matches.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/driver/smoke_scene.h"
#include "tests/support/cuda_test_env.h"

using namespace nbx;
using namespace nbx::driver;

namespace {

struct Forces {
    double vorticity = 0.0;
    float noise = 0.0f;
};

MField final_density(Forces forces, int device = -1) {
    SimulationDriver d(DriverOptions{.device = device});
    SmokeSceneOptions o;
    o.cells = 20;
    o.frames = 3;
    setup_smoke_scene(d, o);
    d.container->settings.vorticity_strength = forces.vorticity;
    d.container->settings.noise_amplitude = forces.noise;
    d.container->settings.noise_frequency = 0.2f;
    EXPECT_TRUE(d.simulate());
    EXPECT_EQ(d.end, SimulationDriver::End::Finished);
    return d.storedFrames.back().fields.at("density");
}

double difference(MField a, MField b) {
    const FieldT<float>&x = a.cpu(), &y = b.cpu();
    double sum = 0.0;
    for (int k = 0; k < x.nz(); ++k)
        for (int j = 0; j < x.ny(); ++j)
            for (int i = 0; i < x.nx(); ++i) {
                EXPECT_TRUE(std::isfinite(x(i, j, k)));
                sum += std::fabs(double(x(i, j, k)) - y(i, j, k));
            }
    return sum;
}

class VelocityForcesRun : public test::EmulatedDevices {};

}  // namespace

TEST_F(VelocityForcesRun, ForcesStirTheSmokeAlikeOnBothSides) {
    const MField plain = final_density({});
    const MField confined = final_density({0.8, 0.0f});
    const MField stirred = final_density({0.0, 0.5f});
    EXPECT_GT(difference(confined, plain), 1e-3);
    EXPECT_GT(difference(stirred, plain), 1e-3);
    const MField both = final_density({0.8, 0.5f});
    const MField both_gpu = final_density({0.8, 0.5f}, 0);
    // Sums on the device add in another order: equal within rounding.
    EXPECT_LT(difference(both_gpu, both), 1e-2 * difference(both, plain) + 1e-3);
}
