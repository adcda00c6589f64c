#include "Core/simulation/pipeline/simulation_parameters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

using namespace nbx;

namespace {

struct CubicCase {
    double a, b, c, d;
    bool found;
    double r1, r2, r3;
};

class SolveCubic : public ::testing::TestWithParam<CubicCase> {};

TEST_P(SolveCubic, RootsAndResult) {
    const CubicCase& k = GetParam();
    // r2 starts at a marker: a failed quadratic or linear case copies the
    // untouched r2 into r3.
    double r1 = 0.0, r2 = 99.0, r3 = 0.0;
    EXPECT_EQ(solve_cubic(k.a, k.b, k.c, k.d, r1, r2, r3), k.found);
    EXPECT_NEAR(r1, k.r1, 1e-12);
    EXPECT_NEAR(r2, k.r2, 1e-12);
    EXPECT_NEAR(r3, k.r3, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SolveCubic,
    ::testing::Values(
        // single-root branch with Q = R = 0: three roots 0
        CubicCase{-1, 0, 0, 0, true, 0, 0, 0},
        // x^2 + 1: no real root; r3 takes the untouched r2
        CubicCase{0, 1, 0, 1, false, 0, 99, 99},
        // 2x + 4: one root, repeated
        CubicCase{0, 0, 2, 4, true, -2, -2, -2},
        // x^2 - 3x + 2: the stable pair, larger root first
        CubicCase{0, 1, -3, 2, true, 2, 1, 1},
        // a constant has no root
        CubicCase{0, 0, 0, 5, false, 0, 99, 99},
        // (x - 2)^3: one triple root
        CubicCase{1, -6, 12, -8, true, 2, 2, 2}));

TEST(SolveCubicRoots, ThreeRealRootsSolveThePolynomial) {
    double r[3];
    ASSERT_TRUE(solve_cubic(2, -12, 22, -12, r[0], r[1], r[2]));  // 2(x-1)(x-2)(x-3)
    double sorted[3] = {r[0], r[1], r[2]};
    std::sort(sorted, sorted + 3);
    EXPECT_NEAR(sorted[0], 1.0, 1e-12);
    EXPECT_NEAR(sorted[1], 2.0, 1e-12);
    EXPECT_NEAR(sorted[2], 3.0, 1e-12);
}

TEST(SolveCubicRoots, NanLeadingCoefficientCountsAsCubic) {
    double r1 = 0, r2 = 0, r3 = 0;
    EXPECT_TRUE(solve_cubic(std::numeric_limits<double>::quiet_NaN(), 1, 1, 1, r1, r2, r3));
    EXPECT_TRUE(std::isnan(r1));
}

TEST(SimulationParameters, DefaultsOfTheRunRecord) {
    const SimulationParameters p;
    EXPECT_TRUE(p.domain_box.empty());
    EXPECT_TRUE(p.container_box.empty());
    EXPECT_EQ(p.time_step, 1.0 / 24.0);
    EXPECT_EQ(p.max_substeps, 1);
    EXPECT_EQ(p.upres_octave_ratio, 0.5612310241546865);
    for (const FrameTime& t : {p.current_time, p.start_time, p.end_time, p.resume_time}) {
        EXPECT_EQ(t.frame, 0);
        EXPECT_EQ(t.fraction, Rational(0, 1));
        EXPECT_EQ(t.rate, Rational(1, 1));
    }
    EXPECT_FALSE(p.cache);
    EXPECT_TRUE(p.channel_parameters.empty());
}

TEST(ChannelParameters, DefaultRecordChangesNothing) {
    const ChannelParameters c;
    EXPECT_TRUE(c.conversions.empty());
    EXPECT_EQ(c.mode, 1);
    EXPECT_EQ(c.dissipation, 0.0);
    EXPECT_EQ(c.diffusion, 0.0);
    EXPECT_EQ(c.buoyancy, 0.0);
    EXPECT_EQ(c.contentThreshold, 0.001);
    EXPECT_EQ(c.shapeBlurRadius, 1.0);
    EXPECT_EQ(c.buoyancyDirection.y(), 1.0);
    EXPECT_EQ(c.shapeSpline.knot_count(), 0);
}

TEST(SimulationParameters, CopiesCarryEveryFieldAndTheSettingsGroupAlone) {
    SimulationParameters p;
    p.channel_parameters["density"].conversions["divergence"] = ChannelConversion{0.5, true};
    p.vorticity_spline.add_knot(0.0f, 1.0f, 1, 1);
    p.domain_box.min = Int3{1, 2, 3};
    p.domain_box.max = Int3{4, 5, 6};
    p.elapsed_in_frame = 0.25;

    SimulationParameters q = p;
    EXPECT_EQ(q.channel_parameters["density"].conversions["divergence"].factor, 0.5);
    EXPECT_EQ(q.vorticity_spline.knot_count(), 1);
    EXPECT_EQ(q.domain_box, p.domain_box);

    // The settings group can be taken over without the run state.
    SimulationParameters r;
    static_cast<SimulationSettings&>(r) = p;
    EXPECT_EQ(r.vorticity_spline.knot_count(), 1);
    EXPECT_TRUE(r.domain_box.empty());
    EXPECT_EQ(r.elapsed_in_frame, 0.0);
}

TEST(SimulationParameters, CellTransformScalesWithoutOffset) {
    SimulationParameters p;
    p.voxel_size = 0.25;
    const Vec3d w = transform_point(p.cellTransform(), Vec3d{4.0, -2.0, 8.0});
    EXPECT_EQ(w.x(), 1.0);
    EXPECT_EQ(w.y(), -0.5);
    EXPECT_EQ(w.z(), 2.0);
}

TEST(SimulationParameters, SceneSecondsPerSubstepIgnoreTheTimeScale) {
    SimulationParameters p;
    p.start_time.rate = Rational(48, 2);  // reduced to 24/1
    p.frame_step = 2.0 / 24.0;            // time scale 2
    p.time_step = p.frame_step / 4.0;     // a quarter of the frame
    EXPECT_DOUBLE_EQ(scene_seconds_per_substep(p), 1.0 / 96.0);
    // At time scale 0 no sub-step covers scene time; a particle's motion over
    // one is none, never NaN.
    p.frame_step = 0.0;
    p.time_step = 0.0;
    EXPECT_EQ(scene_seconds_per_substep(p), 0.0);
}

}  // namespace
