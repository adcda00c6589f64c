// Host time: the equality rule, frames and exact arithmetic.

#include <gtest/gtest.h>

#include "c4d.h"

namespace {

struct EqualityCase {
    Float a, b, c, d;
    bool equal;
};

// a/b against c/d: equal when both parts are equal, else exactly when
// floor(a*d) == floor(c*b).
TEST(BaseTime, EqualityRule) {
    const EqualityCase cases[] = {
        {1, 25, 1, 25, true},
        {1, 25, 2, 50, true},          // same value, other form
        {0.5, 1, 1, 2, true},
        {24, 25, 1, 1, false},
        {0.3, 1, 0.31, 1, true},       // floor(0.3) == floor(0.31): the rule, not the value
        {0.3, 1, 1.3, 1, false},
        {1, 3, 333333, 1000000, false},  // floor(1000000) vs floor(999999)
        {-1, 25, -2, 50, true},
        {-1, 25, 1, 25, false},
        {1, 0, 2, 0, true},            // both 0 after the cross products
        {7, 30, 7, 30, true},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(BaseTime(k.a, k.b) == BaseTime(k.c, k.d), k.equal) << k.a << "/" << k.b << " vs " << k.c << "/" << k.d;
        EXPECT_EQ(BaseTime(k.a, k.b) != BaseTime(k.c, k.d), !k.equal);
        EXPECT_EQ(BaseTime(k.c, k.d) == BaseTime(k.a, k.b), k.equal);
    }
}

TEST(BaseTime, FramesTruncateAndNeverOverflow) {
    EXPECT_EQ(BaseTime(1, 3).GetFrame(30), 10);
    EXPECT_EQ(BaseTime(333333, 1000000).GetFrame(30), 9);    // 9.99999 truncates
    EXPECT_EQ(BaseTime(24, 25).GetFrame(25), 24);
    EXPECT_EQ(BaseTime(-1, 50).GetFrame(25), 0);             // -0.5 truncates toward 0
    EXPECT_EQ(BaseTime(-3, 50).GetFrame(25), -1);
    EXPECT_EQ(BaseTime(1, 0.5).GetFrame(25), 0);             // floor(den) == 0
    EXPECT_EQ(BaseTime(1e300, 1).GetFrame(25), 2147483647);
    EXPECT_EQ(BaseTime(-1e300, 1).GetFrame(25), -2147483647 - 1);
    EXPECT_EQ(BaseTime(1, 0).Get(), 0.0);
}

TEST(BaseTime, ArithmeticIsExact) {
    const BaseTime s = BaseTime(1, 3) + BaseTime(1, 6);
    EXPECT_EQ(s.GetNumerator(), 1.0);
    EXPECT_EQ(s.GetDenominator(), 2.0);
    const BaseTime same = BaseTime(1, 25) + BaseTime(2, 25);
    EXPECT_EQ(same.GetNumerator(), 3.0);
    EXPECT_EQ(same.GetDenominator(), 25.0);
    const BaseTime d = BaseTime(1, 10) - BaseTime(1, 30);
    EXPECT_EQ(d.GetNumerator(), 1.0);
    EXPECT_EQ(d.GetDenominator(), 15.0);
    // Adding a thirtieth thirty times gives exactly one second.
    BaseTime t(0, 1);
    for (int i = 0; i < 30; ++i) t = t + BaseTime(1, 30);
    EXPECT_EQ(t.Get(), 1.0);
    // Seconds become microseconds, rounded.
    const BaseTime h(1.3723854);
    EXPECT_EQ(h.GetNumerator(), 1372385.0);
    EXPECT_EQ(h.GetDenominator(), 1000000.0);
}

}  // namespace
