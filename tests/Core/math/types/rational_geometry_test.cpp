/*
 * Checks exact fractions, frame timing, integer boxes, 3x3 matrices and a resizable int array
 * against values worked out by hand. Fractions are mostly compared by numerator and denominator,
 * so a result of the right value but not in lowest terms would fail. A FrameTime is built from a
 * time and a rate and has to give that same time back. The matrix checks allow a small tolerance
 * because doubles round, while the array test takes one object through owned and borrowed storage,
 * each step relying on the one before.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "Core/math/types/geometry.h"
#include "Core/math/types/int_array.h"
#include "Core/math/types/rational.h"

using namespace nbx;

TEST(Rational, Normalises) {
    struct Case {
        int64_t n, d, en, ed;
    };
    // The sign moves to the numerator and the common factor is divided out: 6/-4 shares 2 and
    // becomes -3/2, and 0/5 becomes 0/1. A zero denominator is kept as given, so 3/0 is not
    // reduced to 1/0.
    const Case cases[] = {{6, -4, -3, 2}, {0, 5, 0, 1}, {3, 0, 3, 0}, {-8, -12, 2, 3}, {7, 1, 7, 1}};
    for (const auto& c : cases) {
        const Rational r(c.n, c.d);
        EXPECT_EQ(r.num, c.en) << c.n << "/" << c.d;
        EXPECT_EQ(r.den, c.ed) << c.n << "/" << c.d;
    }
}

TEST(Rational, Arithmetic) {
    EXPECT_EQ(Rational(1, 2) + Rational(1, 3), Rational(5, 6));
    EXPECT_EQ(Rational(1, 4) + Rational(1, 4), Rational(1, 2));
    EXPECT_EQ(Rational(1, 2) - Rational(3, 4), Rational(-1, 4));
    EXPECT_EQ(Rational(2, 3) * Rational(9, 4), Rational(3, 2));
    // Dividing gives 18/-12, which needs both the sign moved and the factor 6 removed.
    EXPECT_EQ(Rational(2, 3) / Rational(-4, 9), Rational(-3, 2));
    EXPECT_DOUBLE_EQ(Rational(-3, 4).to_double(), -0.75);
}

// Results whose lowest terms fit are exact however large the terms on the
// way; those that do not fit are refused rather than wrapped.
TEST(Rational, ExactNearTheInt64Range) {
    constexpr int64_t kMax = INT64_MAX, kMin = INT64_MIN;
    constexpr int64_t k2to62 = int64_t(1) << 62, k2to61 = int64_t(1) << 61;
    struct Case {
        const char* what;
        Rational got, expected;
    };
    const Case cases[] = {
        {"cross-cancelled product", Rational(k2to62, 3) * Rational(3, k2to61), Rational(2, 1)},
        {"quotient", Rational(kMax, 7) / Rational(kMax, 14), Rational(2, 1)},
        {"sum over one denominator", Rational(kMax, 2) + Rational(kMax, 2), Rational(kMax, 1)},
        {"sum over two denominators", Rational(kMax, 6) + Rational(kMax, 3), Rational(kMax, 2)},
        {"difference", Rational(kMin, 3) - Rational(kMax, 3), Rational(-6148914691236517205, 1)},
        {"most negative numerator", Rational(kMin, 2), Rational(-k2to62, 1)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.got.num, c.expected.num) << c.what;
        EXPECT_EQ(c.got.den, c.expected.den) << c.what;
    }
    // None of these fits even in lowest terms. The difference is -1 over kMax * (kMax - 1), close
    // to 2^126; the last three need +2^63, one more than kMax, as a numerator or, for the
    // reciprocal, as a denominator that must be positive.
    EXPECT_THROW(Rational(kMax, 1) * Rational(2, 1), RationalOverflowException);
    EXPECT_THROW(Rational(1, kMax) - Rational(1, kMax - 1), RationalOverflowException);
    EXPECT_THROW(Rational(kMin, 1) / Rational(-1, 1), RationalOverflowException);
    EXPECT_THROW(Rational(kMin, -1), RationalOverflowException);
    EXPECT_THROW(reciprocal(Rational(kMin, 1)), RationalOverflowException);
}

TEST(Rational, FromDouble) {
    struct Case {
        double x;
        int64_t num, den;
    };
    // The result is a bounded approximation: 0.1 becomes 53687091/2^29 and not 1/10, 1e-12 drops
    // to 0/1, and 5e9 is held at 2^30 - 1 with its sign kept.
    const Case cases[] = {
        {2.5, 5, 2},           {-0.75, -3, 4},       {0.1, 53687091, 536870912},
        {1e-12, 0, 1},         {5e9, 1073741823, 1}, {-5e9, -1073741823, 1},
        {0.0, 0, 1},           {24.0, 24, 1},
    };
    for (const auto& c : cases) {
        const Rational r = Rational::from_double(c.x);
        EXPECT_EQ(r.num, c.num) << c.x;
        EXPECT_EQ(r.den, c.den) << c.x;
    }
    // 29.97 stops on the numerator bound with denominator 2^25.
    const Rational r = Rational::from_double(29.97);
    EXPECT_EQ(r.den, 1 << 25);
    EXPECT_NEAR(r.to_double(), 29.97, 1e-7);
}

TEST(FrameTime, FrameAndFraction) {
    struct Case {
        Rational t, rate;
        int64_t frame;
        Rational fraction;
    };
    // The frame is floor(t * rate) and the fraction is what remains, so it stays in [0, 1) for
    // negative times too: -7/240 * 24 = -0.7 gives frame -1 and fraction 3/10.
    const Case cases[] = {
        {{7, 2}, {24, 1}, 84, {0, 1}},
        {{-1, 48}, {24, 1}, -1, {1, 2}},
        {{1, 30}, {24, 1}, 0, {4, 5}},
        {{-3, 1}, {24, 1}, -72, {0, 1}},
        {{-7, 240}, {24, 1}, -1, {3, 10}},
        {{1001, 30000}, {30000, 1001}, 1, {0, 1}},
    };
    for (const auto& c : cases) {
        const FrameTime ft(c.t, c.rate);
        EXPECT_EQ(ft.frame, c.frame) << c.t.num << "/" << c.t.den;
        EXPECT_EQ(ft.fraction, c.fraction) << c.t.num << "/" << c.t.den;
        EXPECT_EQ(ft.to_rational(), c.t);
        EXPECT_DOUBLE_EQ(ft.seconds(), c.t.to_double());
    }
    // A start two billion frames before 0, timed in frame steps of 1/24 s
    // as doubles: the frame's terms need 80 bits before they cancel.
    const Rational t = Rational::from_double(-2147483648.0 / 24.0);
    // The step 1/24 has no exact double, so this rate is not exactly 24, yet the round trip still
    // has to be exact.
    const FrameTime far(t, reciprocal(Rational::from_double(1.0 / 24.0)));
    EXPECT_EQ(far.to_rational(), t);
    EXPECT_EQ(FrameTime({7, 2}, {24, 1}).seconds(), 3.5);
    EXPECT_DOUBLE_EQ(FrameTime({0, 1}, {25, 1}).frame_duration(), 0.04);
}

TEST(IntBox, ExtendAndExtent) {
    const IntBox empty;
    EXPECT_TRUE(empty.empty());
    // An empty box has min above max, at the far ends of the range, so the first extend replaces
    // both bounds.
    EXPECT_EQ(empty.min.x, 2147483647);
    EXPECT_EQ(empty.max.x, -2147483647);
    const IntBox a{{1, 2, 3}, {4, 5, 6}};
    IntBox b = empty;
    b.extend(a);
    EXPECT_EQ(b, a);
    IntBox c{{0, 0, 0}, {1, 1, 1}};
    c.extend(empty);
    EXPECT_EQ(c, (IntBox{{0, 0, 0}, {1, 1, 1}}));
    c.extend(IntBox{{-2, 5, 0}, {0, 6, 0}});
    EXPECT_EQ(c, (IntBox{{-2, 0, 0}, {1, 6, 1}}));
    // Both bounds are inclusive, so the extent is max - min + 1: 0..9 holds 10 cells and 0..0
    // holds 1. An empty box has to give 0, as that formula would overflow on its bounds.
    EXPECT_EQ((IntBox{{0, 0, 0}, {9, 4, 0}}).extent(), (Int3{10, 5, 1}));
    EXPECT_EQ(empty.extent(), (Int3{0, 0, 0}));
    std::ostringstream s;
    s << Int3{64, 32, -1};
    EXPECT_EQ(s.str(), "[64,32,-1]");
}

TEST(Matrix, ProductsAndInverses) {
    // Each inner brace is a column, not a row. Both matrices can be inverted: the determinants are
    // 25 for a and -8.5 for b.
    const Matrix3d a{{2, 1, 0}, {0, 3, 1}, {1, 0, 4}};
    const Matrix3d b{{1, -1, 2}, {0.5, 2, 0}, {3, 1, 1}};
    const Vec3d v{0.3, -1.2, 2.5};
    const Vec3d lhs = mat3_mul_vec(mat3_mul(a, b), v);
    const Vec3d rhs = mat3_mul_vec(a, mat3_mul_vec(b, v));
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(lhs[i], rhs[i], 1e-12);
    // M*v = v.x*a0 + v.y*a1 + v.z*a2
    const Vec3d e = mat3_mul_vec(a, Vec3d{0, 1, 0});
    EXPECT_EQ(e, (Vec3d{0, 3, 1}));

    const Transform3d t{a, {5, -2, 1}};
    const Transform3d ti = transform_inverse(t);
    for (const Vec3d p : {Vec3d{0, 0, 0}, Vec3d{1, 2, 3}, Vec3d{-4, 0.5, 9}}) {
        const Vec3d q = transform_point(ti, transform_point(t, p));
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(q[i], p[i], 1e-12);
    }
    const Matrix3d id = mat3_mul(mat3_inverse(b), b);
    const Matrix3d ref = mat3_identity();
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(id.a0[i], ref.a0[i], 1e-12);
        EXPECT_NEAR(id.a1[i], ref.a1[i], 1e-12);
        EXPECT_NEAR(id.a2[i], ref.a2[i], 1e-12);
    }
}

TEST(IntArray, ResizeKeepsAndBorrows) {
    IntArray a;
    EXPECT_EQ(a.data, nullptr);
    a.resize(4, false);
    for (int i = 0; i < 4; ++i) a.data[i] = i * 10;
    // The second argument asks for the old contents to be kept; only the first four values are
    // checked, as the two added ones have not been written.
    a.resize(6, true);
    EXPECT_EQ(a.count, 6);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(a.data[i], i * 10);
    a.resize(2, true);
    EXPECT_EQ(a.data[1], 10);
    int32_t foreign[3] = {7, 8, 9};
    a.borrow(foreign, 3);
    a.resize(3, true);  // same count, but borrowed: takes a copy of its own
    EXPECT_FALSE(a.borrowed);
    EXPECT_NE(a.data, foreign);
    EXPECT_EQ(a.data[2], 9);
}
