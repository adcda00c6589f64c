/*
 * Checks the channel names and colour constants against literals and the timer against lower and
 * upper bounds. A reordered name list or a changed matrix fails on exact values, while the timer
 * test sleeps and compares loosely, because a busy machine may sleep longer than asked.
 */
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "Core/math/types/geometry.h"
#include "Core/util/common/constants.h"
#include "Core/util/common/timer.h"

using namespace nbx;

TEST(Constants, ChannelNamesInDeclarationOrder) {
    const char* expected[] = {"",          "density",    "temperature", "fuel",
                              "burn",      "solid",      "divergence",  "velocity.u",
                              "velocity.v", "velocity.w", "texture.u",   "texture.v",
                              "texture.w", "texture.max_eigen_value"};
    const auto& all = ChannelNames::all();
    ASSERT_EQ(all.size(), 14u);
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(*all[i], expected[i]);
        EXPECT_EQ(all[i]->size(), std::char_traits<char>::length(expected[i]));
    }
    std::map<std::string, int> by_name;
    by_name[ChannelNames::density] = 1;
    EXPECT_EQ(by_name.count(ChannelNames::none), 0u);  // the empty name is its own key
}

TEST(Constants, Sqrt3AndXyzToSrgb) {
    EXPECT_EQ(SQRT3, 1.7320508075688772);
    const Vec3d white = mat3_mul_vec(XYZ_TO_SRGB, Vec3d{0.95047, 1.0, 1.08883});
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(white[i], 1.0, 1e-4);
    // A vector of (1, 0, 0) picks out the first column of the matrix, so a transposed matrix fails
    // here.
    const Vec3d x = mat3_mul_vec(XYZ_TO_SRGB, Vec3d{1, 0, 0});
    EXPECT_EQ(x[0], 3.240479);
    EXPECT_EQ(x[1], -0.969256);
    EXPECT_EQ(x[2], 0.055648);
}

TEST(Timer, ElapsedAndRestart) {
    Timer t;
    t.start();
    const double e0 = t.elapsed();
    EXPECT_GE(e0, 0.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const double e1 = t.elapsed();
    EXPECT_GE(e1, 0.004);
    Timer whole;
    whole.start();
    // restart returns the time since the last start and begins again: a covers the 5 ms sleep, so
    // it is at least e1, and b covers just the span after it. whole started before either restart,
    // so b cannot exceed it.
    const double a = t.restart();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const double b = t.restart();
    EXPECT_GE(a, e1);
    EXPECT_GE(b, 0.002);
    EXPECT_LE(b, whole.elapsed());
    t.reset();
    EXPECT_LT(t.elapsed(), 0.5);
}
