// The upres velocity of the velocity field: the source frame's coarse
// velocity refined to the fine domain, with turbulence, once per frame.
#include <gtest/gtest.h>

#include <cmath>

#include "Core/simulation/domain_boundary.h"
#include "Core/simulation/upres/upres_domain.h"
#include "Core/simulation/modules/velocity_field.h"
#include "tests/Core/simulation/fluid_test_fields.h"
#include "tests/Core/simulation/upres/upres_source_frames.h"
#include "tests/driver/sim_driver.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_env.h"

using namespace nbx;
using namespace nbx::test;

namespace {

// The minimum differs on every axis, so an origin that is dropped or has its axes swapped gives a
// wrong result.
const IntBox kCoarse{{2, 0, 1}, {11, 8, 9}};

// A velocity with structure on every scale, the same for every frame.
float lively(int c, int i, int j, int k) {
    // A smooth wave plus a jagged term between -0.6 and 0.6 that changes from cell to cell. The
    // component number enters both, so u, v and w differ.
    return std::sin(1.3f * float(i) + 0.7f * float(c)) *
               std::cos(0.9f * float(j) - 2.1f * float(k)) +
           0.3f * float((i * 7 + j * 13 + k * 5 + c) % 5 - 2);
}

// Sets up a manager and a velocity field on its source cache. The field holds a pointer to the
// manager, so the manager must be declared first: it is then built before the field and destroyed
// after it.
struct Upres {
    driver::SimulationDriver manager{driver::DriverOptions{.upres = true}};
    VelocityField field{&manager};

    explicit Upres(int factor = 2, double amplitude = 1.0) {
        auto source = coarse_cache(make_temp_dir("source"));
        for (int f = 1; f <= 2; ++f) write_velocity_frame(*source, f, kCoarse, 0.5, lively);
        SimulationParameters& p = manager.params;
        p.upres_source_cache = source;
        p.upres_factor = factor;
        p.upres_noise_amplitude = amplitude;
        p.voxel_size = 0.5 / factor;
        // Must not be zero, or upresVelocity leaves the field untouched.
        p.time_step = 0.04;
        p.container_box = IntBox{{-100, -100, -100}, {100, 100, 100}};
        // The box the domain adaptation would choose, set directly here. For factor 2 it runs from
        // (5, 1, 3) to (22, 16, 18), well inside the container.
        p.domain_box = upres_box(kCoarse, factor);
        p.current_time.frame = 0;  // the source frame is frame 1
    }
    // Copies the three components, so the result can be compared after a later upresVelocity call.
    Mac velocity() {
        Mac m(manager.params.domain_box.extent());
        m.u.copy_from(field.u.cpu());
        m.v.copy_from(field.v.cpu());
        m.w.copy_from(field.w.cpu());
        return m;
    }
    // The coarse velocity refined and bounded, without turbulence.
    Mac refinement() {
        // Builds the expected result from the same source frame the field reads. The boundary is
        // applied after the upsampling, and same_bits allows no rounding difference between the
        // two results.
        seqcache::Handle h = manager.params.upresSourceFrame();
        auto frame = h.get<CacheFrameGuard>();
        Mac m(manager.params.domain_box.extent());
        const int s = manager.params.upres_factor;
        m.u.upsample_mac_u(frame->get_field("velocity.u").cpu(), s);
        m.v.upsample_mac_v(frame->get_field("velocity.v").cpu(), s);
        m.w.upsample_mac_w(frame->get_field("velocity.w").cpu(), s);
        const DomainBoundary b = DomainBoundary::from_parameters(manager.params);
        apply_domain_boundary_u_cpu(m.u, b);
        apply_domain_boundary_v_cpu(m.v, b);
        apply_domain_boundary_w_cpu(m.w, b);
        return m;
    }
};

}  // namespace

TEST(UpresVelocityField, WithoutTurbulenceTheVelocityIsTheRefinedSource) {
    // Amplitude 0 switches the turbulence off at factors 2 and 3. At factor 1 it is absent even
    // with amplitude 1, since that factor has no noise octaves.
    for (auto [factor, amplitude] : {std::pair{2, 0.0}, std::pair{1, 1.0}, std::pair{3, 0.0}}) {
        Upres r(factor, amplitude);
        r.field.upresVelocity();
        ASSERT_TRUE(r.field.u.valid()) << factor;
        EXPECT_TRUE(same_bits(r.velocity(), r.refinement())) << factor << " " << amplitude;
        EXPECT_FALSE(r.field.velocityIsZero);
        // A new velocity makes any maximum speed found earlier out of date.
        EXPECT_TRUE(r.field.maxSpeedStale);
    }
}

TEST(UpresVelocityField, TurbulenceAddsSmallScalesWhereTheSourceHasThem) {
    Upres r(2, 1.0);
    r.field.upresVelocity();
    Mac got = r.velocity(), plain = r.refinement();
    // Sums absolute differences, so that additions of opposite sign cannot cancel out.
    double added = 0.0;
    for_cells(got.u,
              [&](int i, int j, int k) { added += std::fabs(got.u(i, j, k) - plain.u(i, j, k)); });
    EXPECT_GT(added, 1.0);
    // The texture coordinates cover the coarse cells of the source frame.
    EXPECT_EQ(r.field.textureOrigin, kCoarse.min);
    // One texture coordinate per coarse cell, 10 x 9 x 9, and not per fine cell.
    EXPECT_EQ(r.field.textureX.dims(), kCoarse.extent());
}

// Tests the two conditions one at a time: a later substep with a normal time step, then the first
// substep with a time step of zero. In both cases u is not even allocated.
TEST(UpresVelocityField, OnlyTheFirstSubstepOfAFrameSetsTheVelocity) {
    Upres r;
    r.manager.params.substep_index = 1;
    r.field.upresVelocity();
    EXPECT_FALSE(r.field.u.valid());
    r.manager.params.substep_index = 0;
    r.manager.params.time_step = 0.0;
    r.field.upresVelocity();
    EXPECT_FALSE(r.field.u.valid());
}

TEST(UpresVelocityField, MissingSourceKeepsTheVelocityAndSaysSo) {
    Upres r;
    r.field.upresVelocity();
    // The velocity of a successful call, which both failing calls below must leave bit for bit as
    // it is.
    const Mac before = r.velocity();
    r.manager.params.current_time.frame = 5;  // no source frame 6
    LogCapture log;
    r.field.upresVelocity();
    EXPECT_TRUE(same_bits(r.velocity(), before));
    ASSERT_EQ(log.errors().size(), 1u);
    EXPECT_EQ(log.errors()[0], "Missing velocity cache in upres mode");

    r.manager.params.upres_source_cache.reset();
    r.field.upresVelocity();
    // The log still holds the first error, so a count of 2 means that the missing cache was
    // reported once more.
    EXPECT_EQ(log.errors().size(), 2u);
    EXPECT_TRUE(same_bits(r.velocity(), before));
}
