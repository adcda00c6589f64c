#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "Core/math/types/geometry.h"
#include "Core/rendering/blackbody.h"
#include "Core/util/common/constants.h"

using namespace nbx;

namespace {

// Tristimulus values of a black body computed here from Planck's law with
// the SI defining constants, summed over the colour-matching table in 5 nm
// steps (the 5 nm width in metres), independently of the ramp code.
Vec3d planck_xyz(double t) {
    const double h = 6.62607015e-34, c = 299792458.0, k = 1.380649e-23;
    const double pi = 3.14159265358979323846;
    Vec3d xyz{0.0, 0.0, 0.0};
    for (int row = 0; row < CMF_ROWS; ++row) {
        const double l = (380.0 + 5.0 * row) * 1e-9;
        const double radiance = 2.0 * pi * h * c * c / std::pow(l, 5) / std::expm1(h * c / (l * k * t));
        for (int j = 0; j < 3; ++j) xyz[j] += JUDD_VOS_CMF[row][j] * radiance * 5e-9;
    }
    return xyz;
}

// The ramp's colour before the RGB step, recovered from an entry whose
// channels were not lifted.
Vec3d ramp_xyz(const Vec3f& rgb) {
    return mat3_mul_vec(mat3_inverse(XYZ_TO_SRGB), Vec3d{rgb[0], rgb[1], rgb[2]});
}

Vec3f ramp_at(double t, double blend) {
    DiscreteFunction1D<Vec3f> table;
    fill_blackbody_ramp(table, 0.0, t, 1.0, blend, {1, 1, 1}, 2);
    return table.values.at(1);
}

}  // namespace

TEST(Blackbody, ColourMatchingTableEnds) {
    static_assert(sizeof(JUDD_VOS_CMF) == 90 * 3 * sizeof(float));
    const float first[3] = {0.0026899f, 0.0002f, 0.01226f};
    const float last[3] = {1.6377e-06f, 6.3564e-07f, 1.5476e-10f};
    for (int j = 0; j < 3; ++j) {
        EXPECT_EQ(JUDD_VOS_CMF[0][j], first[j]);
        EXPECT_EQ(JUDD_VOS_CMF[89][j], last[j]);
    }
    // ȳ peaks at 555 nm; no value is negative.
    int peak = 0;
    for (int r = 0; r < CMF_ROWS; ++r) {
        for (int j = 0; j < 3; ++j) EXPECT_GE(JUDD_VOS_CMF[r][j], 0.0f);
        if (JUDD_VOS_CMF[r][1] > JUDD_VOS_CMF[peak][1]) peak = r;
    }
    EXPECT_EQ(CMF_FIRST_NM + CMF_STEP_NM * peak, 555);
    EXPECT_EQ(JUDD_VOS_CMF[peak][1], 1.0001f);
    // Column sums of the published table: a mistyped row shows here, while
    // the locus test below, which shares the table, cannot see it.
    const double sums[3] = {21.4042061585, 21.49605221226, 21.01396819311};
    for (int j = 0; j < 3; ++j) {
        double s = 0.0;
        for (int r = 0; r < CMF_ROWS; ++r) s += JUDD_VOS_CMF[r][j];
        EXPECT_NEAR(s, sums[j], 1e-6) << j;
    }
}

TEST(Blackbody, ChromaticityLiesOnThePlanckianLocus) {
    for (double t : {2000.0, 4000.0, 6500.0, 10000.0}) {
        const Vec3d ref = planck_xyz(t);
        const double rs = ref[0] + ref[1] + ref[2];
        for (double blend : {1.0, 0.0, 0.3}) {
            SCOPED_TRACE(testing::Message() << t << " K, blend " << blend);
            const Vec3f rgb = ramp_at(t, blend);
            ASSERT_GT(std::min({rgb[0], rgb[1], rgb[2]}), 0.0f);  // nothing lifted
            const Vec3d xyz = ramp_xyz(rgb);
            const double s = xyz[0] + xyz[1] + xyz[2];
            EXPECT_NEAR(xyz[0] / s, ref[0] / rs, 0.0005);
            EXPECT_NEAR(xyz[1] / s, ref[1] / rs, 0.0005);
            // blend 1 keeps the physical brightness, blend 0 compresses it
            // to its fourth root.
            const double want = blend * rs + (1.0 - blend) * std::pow(rs, 0.25);
            EXPECT_NEAR(s / want, 1.0, 1e-4);
        }
    }
}

TEST(Blackbody, RampEndsAndLiftedChannels) {
    DiscreteFunction1D<Vec3f> table;
    fill_blackbody_ramp(table, 1500.0, 9000.0, 2.0, 0.5, {1, 0.5f, 0.25f}, 256);
    ASSERT_EQ(table.values.size(), 256u);
    EXPECT_EQ(table.x_min, 0.0);
    EXPECT_EQ(table.x_max, 1.0);
    EXPECT_EQ(table.width, 1.0);
    EXPECT_EQ(table.values[0], (Vec3f{0, 0, 0}));
    // The last entry is t_max with tint and scale applied.
    const Vec3f top = ramp_at(9000.0, 0.5);
    for (int j = 0; j < 3; ++j)
        EXPECT_FLOAT_EQ(table.values[255][j], top[j] * (j == 0 ? 2.0f : j == 1 ? 1.0f : 0.5f));

    // 1000 K: the matrix gives a negative blue; lifting makes it 0 and adds
    // the same amount to red and green.
    const Vec3f red = ramp_at(1000.0, 1.0);
    EXPECT_EQ(red[2], 0.0f);
    EXPECT_GT(red[0], 0.0f);
    EXPECT_NEAR(red[1] / red[0], 0.034, 0.001);

    // 6500 K is close to grey.
    const Vec3f white = ramp_at(6500.0, 1.0);
    EXPECT_NEAR(white[1] / white[0], 1.0, 0.06);
    EXPECT_NEAR(white[2] / white[0], 1.0, 0.06);
}

TEST(Blackbody, DegenerateArguments) {
    DiscreteFunction1D<Vec3f> table;
    table.values = {{1, 2, 3}};
    fill_blackbody_ramp(table, 1000.0, 2000.0, 1.0, 1.0, {1, 1, 1}, 0);
    EXPECT_EQ(table.values, (std::vector<Vec3f>{{1, 2, 3}}));  // count 0 is refused

    fill_blackbody_ramp(table, 1000.0, 2000.0, 1.0, 1.0, {1, 1, 1}, 1);
    EXPECT_EQ(table.values, (std::vector<Vec3f>{{0, 0, 0}}));

    // At or below 0 K a body emits nothing: black, not NaN.
    fill_blackbody_ramp(table, -500.0, 500.0, 1.0, 0.0, {1, 1, 1}, 5);
    for (int i = 0; i <= 2; ++i) EXPECT_EQ(table.values[i], (Vec3f{0, 0, 0})) << i;
    for (const Vec3f& v : table.values)
        for (int j = 0; j < 3; ++j) EXPECT_TRUE(std::isfinite(v[j]));
}

TEST(GradientKnots, ThinningKeepsEndsAndLimitsCount) {
    std::vector<GradientKnot> knots;
    simplify_gradient_knots(std::vector<Vec3f>(256, Vec3f{0.2f, 0.4f, 0.6f}), knots);
    ASSERT_EQ(knots.size(), 2u);
    EXPECT_EQ(knots[0].position, 0.0f);
    EXPECT_EQ(knots[1].position, 1.0f);
    EXPECT_EQ(knots[1].g, 0.4f);

    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<Vec3f> noisy(256);
    for (auto& c : noisy) c = {u(rng), u(rng), u(rng)};
    knots.clear();
    simplify_gradient_knots(noisy, knots);
    EXPECT_LE(knots.size(), 40u);
    EXPECT_EQ(knots.front().position, 0.0f);
    EXPECT_EQ(knots.back().position, 1.0f);

    // A hard step from black to white survives as a step.
    std::vector<Vec3f> step(256, Vec3f{0, 0, 0});
    for (int i = 128; i < 256; ++i) step[i] = {1, 1, 1};
    knots.clear();
    simplify_gradient_knots(step, knots);
    ASSERT_EQ(knots.size(), 4u);
    EXPECT_EQ(knots[1].r, 0.0f);
    EXPECT_EQ(knots[2].r, 1.0f);
    EXPECT_LT(knots[2].position - knots[1].position, 0.01f);

    // A one-entry spike sits closer than 0.02 to both neighbours and goes
    // whatever its colour.
    std::vector<Vec3f> spike(256, Vec3f{0, 0, 0});
    spike[128] = {1, 1, 1};
    knots.clear();
    simplify_gradient_knots(spike, knots);
    EXPECT_EQ(knots.size(), 2u);

    knots.clear();
    simplify_gradient_knots({Vec3f{1, 0, 0}}, knots);
    ASSERT_EQ(knots.size(), 1u);
    EXPECT_EQ(knots[0].position, 0.0f);
}
