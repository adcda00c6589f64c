// The samplers advection adds to the field: trilinear over the non-zero
// corners and trilinear without clamping.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Core/math/field.h"

using namespace nbx;

namespace {

// A 2 x 2 x 2 field is one cell; its corner (a, b, c) is element (a, b, c).
TEST(GridSampling, NonzeroTrilinearSkipsZeroCorners) {
    FieldT<float> f(2, 2, 2);
    const float fractions[][3] = {{0.3f, 0.6f, 0.2f}, {0.0f, 0.5f, 1.0f}, {0.9f, 0.1f, 0.7f}};

    // One non-zero corner: its value wherever its weight is positive, 0 where
    // the point lies on a face that does not hold it.
    f.fill(0.0f);
    f(1, 0, 1) = 2.5f;
    for (const auto& t : fractions) {
        const float expected = t[0] > 0.0f && t[2] > 0.0f && t[1] < 1.0f ? 2.5f : 0.0f;
        EXPECT_NEAR(f.lerp_cell_nonzero(0, t[0], t[1], t[2]), expected, 1e-6f);
    }
    // All zero: 0, not 0/0.
    f.fill(0.0f);
    EXPECT_EQ(f.lerp_cell_nonzero(0, 0.5f, 0.5f, 0.5f), 0.0f);
    // No zero corner: plain trilinear (to rounding: the weights are divided out).
    for (int c = 0; c < 8; ++c) f(c & 1, (c >> 1) & 1, c >> 2) = 1.0f + float(c * c);
    for (const auto& t : fractions)
        EXPECT_NEAR(f.lerp_cell_nonzero(0, t[0], t[1], t[2]), f.lerp_cell(0, t[0], t[1], t[2]),
                    1e-5f);
}

// Outside the field the border cell's trilinear function goes on; the
// clamped sampler stops at the border value. Positions that are not numbers
// or lie far out read nothing outside the field.
TEST(GridSampling, UnclampedTrilinearExtrapolatesTheBorderCell) {
    FieldT<float> f(5, 4, 3);
    for (int k = 0; k < 3; ++k)
        for (int j = 0; j < 4; ++j)
            for (int i = 0; i < 5; ++i) f(i, j, k) = 2.0f * i + 0.5f * j - k;
    EXPECT_FLOAT_EQ(f.sample_linear_unclamped(-0.5f, 1.0f, 1.0f), -1.0f + 0.5f - 1.0f);
    EXPECT_FLOAT_EQ(f.sample_linear(-0.5f, 1.0f, 1.0f), 0.0f + 0.5f - 1.0f);
    EXPECT_FLOAT_EQ(f.sample_linear_unclamped(5.0f, 3.5f, 2.5f), 10.0f + 1.75f - 2.5f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(std::isnan(f.sample_linear_unclamped(nan, 1.0f, 1.0f)));
    EXPECT_TRUE(std::isfinite(f.sample_linear_unclamped(1.0f, -3e9f, 1.0f)));
}

}  // namespace
