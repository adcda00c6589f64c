// Element-wise operations, reductions, fills and the cell-to-face transfer of
// the float field, checked against their scalar definitions.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "Core/math/field.h"
#include "Core/util/common/exception.h"

using namespace nbx;

namespace {

// Serves both as a cell value under test and as the identity of the reductions: the expected max
// of no cells is -kInf, the min kInf.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

uint32_t bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}
// Inverse of bits; it builds the flag patterns, which are chosen by their bits and not by their
// numeric value.
float from_bits(uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// Runs fn with the OpenMP team limited to n threads.
template <class F>
void with_threads(int n, F fn) {
    // The old limit is put back after fn returns, so later tests run with the team size they would
    // have had anyway.
    const int before = omp_get_max_threads();
    omp_set_num_threads(n);
    fn();
    omp_set_num_threads(before);
}

// Fills every element, padding included, with values that exercise the
// corner cases of the arithmetic: signed zeros, infinities, NaN, denormals,
// and ordinary values of both signs.
void fill_mixed(FieldT<float>& f, uint32_t seed) {
    // A fixed seed per call keeps the data, and so any failure, repeatable from run to run.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-4.0f, 4.0f);
    const float specials[] = {0.0f, -0.0f, kInf, -kInf, kNaN, 1e-40f, -1e-40f, 1.0f, -1.0f};
    for (int64_t i = 0; i < f.element_count(); ++i) {
        // About one element in seven becomes a special value, and the quotient picks which one.
        // For r = 21, 21 % 7 is 0 and 21 / 7 % 9 is 3, which selects -kInf. For r = 22 the
        // remainder is 1, so an ordinary value is drawn with a second call to rng.
        const uint32_t r = rng();
        f.data()[i] = (r % 7 == 0) ? specials[r / 7 % 9] : u(rng);
    }
}

// Bit-identical, except that any two NaNs count as equal.
bool same_value(float a, float b) {
    // Comparing bits first keeps 0.0 and -0.0 apart, so a lost sign is an error. NaNs are let
    // through as a class because their sign and payload are not part of what the operations
    // promise here.
    return bits(a) == bits(b) || (std::isnan(a) && std::isnan(b));
}

::testing::AssertionResult matches(const FieldT<float>& f, const std::vector<float>& expected) {
    // Walks the raw storage, padding included, so expected must hold element_count() entries. It
    // stops at the first difference and reports both values with their bits; std::hex is set after
    // the index, which therefore stays decimal.
    for (int64_t i = 0; i < f.element_count(); ++i)
        if (!same_value(f.data()[i], expected[i]))
            return ::testing::AssertionFailure()
                   << "element " << i << ": " << f.data()[i] << " (0x" << std::hex
                   << bits(f.data()[i]) << ") expected " << expected[i] << " (0x"
                   << bits(expected[i]) << ")";
    return ::testing::AssertionSuccess();
}

// Copies with resize and memcpy instead of copy_values, which is itself among the operations under
// test. Equal dimensions give an equal pitch, so one flat copy carries the padding too.
void copy_all(FieldT<float>& dst, const FieldT<float>& src) {
    dst.resize(src.dims());
    std::memcpy(dst.data(), src.data(), sizeof(float) * src.element_count());
}

// The sign bit is ORed in when any of bits 28 to 30 of flags is set, and it is never cleared, so a
// negative v stays negative. With flags 1.0f, which is 0x3F800000, the masked part is 0x30000000
// and v = 2 becomes -2; with flags 0.0f or a denormal, v is returned as it is.
float sign_of_flags(float v, float flags) {
    return from_bits(bits(v) | ((bits(flags) & 0x70000000u) ? 0x80000000u : 0u));
}

// Pairs one field operation with the formula for a single element, so one test can drive them all
// through the same aliasing and thread combinations. A new operation needs only another entry in
// elementwise_cases.
struct ElementwiseCase {
    std::string name;
    // Runs the operation with out as output and x, y as its field operands
    // (one-operand operations ignore y).
    std::function<void(FieldT<float>& out, const FieldT<float>& x, const FieldT<float>& y)> run;
    // The argument order inside std::max and std::min matters for NaN, since they return their
    // first argument when the comparison is false. std::max(B, x) gives B for a NaN x, while
    // std::max(x + B, 0.0f) stays NaN; the field operation has to agree in both cases.
    std::function<float(float x, float y)> scalar;
};

// A is negative, so scaling swaps signs and turns max and min candidates around; 0.3 has no exact
// float form, so adding or scaling by B involves rounding.
const float A = -1.75f, B = 0.3f;

std::vector<ElementwiseCase> elementwise_cases() {
    return {
        {"copy_values", [](auto& o, auto& x, auto&) { o.copy_values(x); },
         [](float x, float) { return x; }},
        {"add_scalar", [](auto& o, auto& x, auto&) { o.add_scalar(x, A); },
         [](float x, float) { return x + A; }},
        {"add_max0", [](auto& o, auto& x, auto&) { o.add_max0(x, B); },
         [](float x, float) { return std::max(x + B, 0.0f); }},
        {"max_a_x", [](auto& o, auto& x, auto&) { o.max_a_x(B, x); },
         [](float x, float) { return std::max(B, x); }},
        {"min_a_x", [](auto& o, auto& x, auto&) { o.min_a_x(B, x); },
         [](float x, float) { return std::min(B, x); }},
        {"scal", [](auto& o, auto& x, auto&) { o.scal(A, x); },
         [](float x, float) { return A * x; }},
        {"axpy", [](auto& o, auto& x, auto& y) { o.axpy(A, x, y); },
         [](float x, float y) { return A * x + y; }},
        {"max_ax_y", [](auto& o, auto& x, auto& y) { o.max_ax_y(A, x, y); },
         [](float x, float y) { return std::max(A * x, y); }},
        {"axpby", [](auto& o, auto& x, auto& y) { o.axpby(A, x, B, y); },
         [](float x, float y) { return A * x + B * y; }},
        {"transfer_sign", [](auto& o, auto& x, auto& y) { o.transfer_sign(x, y); },
         [](float x, float y) { return sign_of_flags(x, y); }},
        {"sqrt_transfer_sign", [](auto& o, auto& x, auto& y) { o.sqrt_transfer_sign(x, y); },
         [](float x, float y) { return sign_of_flags(std::sqrt(x), y); }},
    };
}

}  // namespace

// Every operation, over every element including the padding, with a separate
// output (streaming stores), the output aliasing either input, both operands
// the same field, and on one and on eight threads.
TEST(FieldElementwise, MatchesScalarFormulaBitForBit) {
    // Rows of 70 cells get a pitch of 128, so each row carries 58 padding elements and the field
    // holds 128 * 5 * 3 = 1920 elements, all of which are compared.
    FieldT<float> x(70, 5, 3), y(70, 5, 3);
    fill_mixed(x, 1);
    // A different seed from x, so that special values meet ordinary ones and other specials
    // instead of pairing with themselves.
    fill_mixed(y, 2);
    // Flag patterns right at the bits that matter.
    y.data()[0] = from_bits(0x10000000u);
    // The largest pattern with bits 28 to 30 all clear: one more would be 0x10000000, which sets
    // the sign.
    y.data()[1] = from_bits(0x0FFFFFFFu);
    y.data()[2] = from_bits(0x40000000u);
    // Only bit 31 is set, the sign of the flag value itself, which must not carry over to the
    // result.
    y.data()[3] = from_bits(0x80000000u);
    // With zero values, the four flag patterns must give -0, +0, -0, +0. Only the bitwise
    // comparison in same_value can see that difference.
    x.data()[0] = x.data()[1] = x.data()[2] = x.data()[3] = 0.0f;

    for (const auto& c : elementwise_cases()) {
        SCOPED_TRACE(c.name);
        // Both references are computed before any operation runs, from x and y, which are only
        // ever passed as inputs. expected_xx is for the call where one field is both operands.
        std::vector<float> expected(x.element_count()), expected_xx(x.element_count());
        for (int64_t i = 0; i < x.element_count(); ++i) {
            expected[i] = c.scalar(x.data()[i], y.data()[i]);
            expected_xx[i] = c.scalar(x.data()[i], x.data()[i]);
        }
        for (int threads : {1, 8}) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            with_threads(threads, [&] {
                FieldT<float> out(70, 5, 3);
                // Fresh storage is zero, which could pass for a correct result where zero is
                // expected. With 123 in place, an element the operation skips shows up.
                out.fill(123.0f);
                c.run(out, x, y);
                EXPECT_TRUE(matches(out, expected)) << "separate output";

                // The aliased calls overwrite an operand, so they work on copies and leave x and y
                // intact for the next thread count and the next case.
                FieldT<float> ox, oy;
                copy_all(ox, x);
                copy_all(oy, y);
                c.run(ox, ox, y);
                EXPECT_TRUE(matches(ox, expected)) << "output is x";
                // The previous call replaced ox with its result, so the operand has to be
                // restored. The call after this one writes only oy, which is why ox can be used
                // once more without another copy.
                copy_all(ox, x);
                c.run(oy, ox, oy);
                EXPECT_TRUE(matches(oy, expected)) << "output is y";
                c.run(ox, ox, ox);
                EXPECT_TRUE(matches(ox, expected_xx)) << "output is x and y";
            });
        }
    }
}

TEST(FieldElementwise, TransferSignReadsOnlyBits28To30) {
    struct Case {
        uint32_t flags;
        float v;
        uint32_t expected;
    };
    // Bits 28, 29 and 30 are each tried alone. The -2.0 row shows that a sign already set is kept
    // and not flipped, and the last row that clear flags do not erase the sign of -0.0.
    const Case cases[] = {
        {0x10000000u, 2.0f, bits(-2.0f)},  {0x20000000u, 2.0f, bits(-2.0f)},
        {0x40000000u, -2.0f, bits(-2.0f)}, {0x0FFFFFFFu, 2.0f, bits(2.0f)},
        {0x80000000u, 2.0f, bits(2.0f)},   {0x70000000u, 0.0f, 0x80000000u},
        {0u, -0.0f, 0x80000000u},
    };
    FieldT<float> v(1, 1, 1), flags(1, 1, 1), out(1, 1, 1);
    for (const Case& c : cases) {
        v.fill(c.v);
        flags.fill(from_bits(c.flags));
        out.transfer_sign(v, flags);
        EXPECT_EQ(bits(out(0, 0, 0)), c.expected) << std::hex << c.flags;
    }
}

// The checks compare element counts pitch*ny*nz, and throw before writing.
TEST(FieldElementwise, SizeCheckComparesElementCounts) {
    // ok says whether all three fields have the same element count, which is the condition for
    // axpy; add_scalar looks at out and x only.
    struct Case {
        Int3 out, x, y;
        bool ok;
    };
    // The fourth row separates the two checks: out and x both have 64 * 2 * 2 = 256 elements, so
    // add_scalar runs, but y has 64 * 2 * 3 = 384 and axpy must throw. In the last row x has no
    // elements at all, which counts as a mismatch like any other.
    const Case cases[] = {
        {{64, 2, 2}, {64, 4, 1}, {64, 1, 4}, true},   // 256 elements each
        {{10, 2, 2}, {64, 2, 2}, {1, 4, 1}, true},    // pitch 64 for all
        {{64, 2, 2}, {65, 2, 2}, {64, 2, 2}, false},  // pitch 128
        {{64, 2, 2}, {64, 2, 2}, {64, 2, 3}, false},
        {{64, 2, 2}, {0, 2, 2}, {64, 2, 2}, false},
    };
    for (const Case& c : cases) {
        FieldT<float> out(c.out), x(c.x), y(c.y);
        x.fill(1.0f);
        y.fill(2.0f);
        out.fill(7.0f);
        // An empty string stands for no exception, since the messages compared below are never
        // empty.
        std::string one, two;
        try {
            out.add_scalar(x, 1.0f);
        } catch (const FieldDimensionMismatchException& e) {
            one = e.what();
        }
        // When add_scalar succeeds it leaves 1 + 1 = 2 in out. Filling again makes the later
        // search for 7 a statement about axpy alone.
        out.fill(7.0f);
        try {
            out.axpy(1.0f, x, y);
        } catch (const FieldDimensionMismatchException& e) {
            two = e.what();
        }
        // Worked out from the fields because c.ok also covers y and would be wrong for add_scalar
        // in the fourth row.
        const bool one_ok = out.element_count() == x.element_count();
        EXPECT_EQ(one.empty(), one_ok);
        EXPECT_EQ(two.empty(), c.ok);
        if (!one_ok) {
            // The text holds the source file and line of the check, so moving that check within
            // field.cpp means updating the number here.
            EXPECT_EQ(one, "FieldDimensionMismatchException in Core/math/field.cpp:43: ");
        }
        if (!c.ok) {
            EXPECT_EQ(two, "FieldDimensionMismatchException in Core/math/field.h:744: ");
            // Each element still holding 7 shows that the size check comes before the first store,
            // padding included.
            for (int64_t i = 0; i < out.element_count(); ++i) ASSERT_EQ(out.data()[i], 7.0f);
        }
    }
}

TEST(FieldElementwise, CopyFromResizesAndCopiesPadding) {
    FieldT<float> src(5, 3, 2), dst;
    fill_mixed(src, 3);
    dst.copy_from(src);
    EXPECT_EQ(dst.dims(), src.dims());
    // ASSERT and not EXPECT, because the memcmp that follows reads src.element_count() floats from
    // dst and would run past its end if dst were smaller.
    ASSERT_EQ(dst.element_count(), src.element_count());
    EXPECT_EQ(std::memcmp(dst.data(), src.data(), sizeof(float) * src.element_count()), 0);

    FieldT<Vec3f> v(3, 2, 1), w;
    for (int64_t i = 0; i < v.element_count(); ++i) v.data()[i] = Vec3f{float(i), 1.0f, -1.0f};
    w.copy_from(v);
    EXPECT_EQ(w.dims(), v.dims());
    for (int64_t i = 0; i < v.element_count(); ++i) EXPECT_EQ(w.data()[i], v.data()[i]);
}

// ---- reductions -------------------------------------------------------------------

namespace {

// Scalar reference over the cells; NaN cells are passed over by max, min and
// infnorm, as the field's reductions do.
struct Reference {
    // These starting values are also the answers for a field with no cells, or with NaN in every
    // cell. The sum is kept in double so that its rounding stays far below that of the float
    // result it is compared with.
    float max = -kInf, min = kInf, infnorm = 0.0f;
    double sum = 0.0;
};

Reference reference_of(const FieldT<float>& f) {
    Reference r;
    for (int k = 0; k < f.nz(); ++k)
        for (int j = 0; j < f.ny(); ++j)
            for (int i = 0; i < f.nx(); ++i) {
                const float v = f(i, j, k);
                // Added before the NaN test on purpose: a NaN cell makes the sum NaN, while the
                // other three reductions skip it.
                r.sum += v;
                if (std::isnan(v)) continue;
                r.max = std::max(r.max, v);
                r.min = std::min(r.min, v);
                r.infnorm = std::max(r.infnorm, std::fabs(v));
            }
    return r;
}

// Writes the elements from nx up to the pitch in each row. With nx = 64 the pitch is also 64 and
// there is nothing to write.
void fill_padding(FieldT<float>& f, float value) {
    for (int k = 0; k < f.nz(); ++k)
        for (int j = 0; j < f.ny(); ++j)
            for (int i = f.nx(); i < f.pitch(); ++i) f(i, j, k) = value;
}

}  // namespace

TEST(FieldReduce, SmallFieldsIgnoreWhatThePaddingHolds) {
    FieldT<float> f(3, 1, 1);
    f(0, 0, 0) = 1.0f;
    f(1, 0, 0) = 2.0f;
    f(2, 0, 0) = 3.0f;
    // Each value would spoil a different result if it were read: 1e30 the max, -1e30 the min,
    // either of them infnorm, and NaN the sum.
    for (float pad : {kNaN, 1e30f, -1e30f, kInf, -kInf}) {
        SCOPED_TRACE(pad);
        fill_padding(f, pad);
        EXPECT_EQ(f.sum(), 6.0f);
        EXPECT_EQ(f.max(), 3.0f);
        EXPECT_EQ(f.min(), 1.0f);
        EXPECT_EQ(f.infnorm(), 3.0f);
    }
    FieldT<float> neg(5, 2, 1);
    neg.fill(-1e30f);
    for (int j = 0; j < 2; ++j)
        for (int i = 0; i < 5; ++i) neg(i, j, 0) = -1.0f - float(i + j);
    // The cells run from -1 at (0, 0) to -1 - (4 + 1) = -6 at (4, 1). A max that read the zero
    // padding, or started from 0, would answer 0 here instead of -1.
    fill_padding(neg, 0.0f);
    EXPECT_EQ(neg.max(), -1.0f);
    EXPECT_EQ(neg.min(), -6.0f);
    EXPECT_EQ(neg.infnorm(), 6.0f);
}

// Row lengths around the four-lane groups, padding poisoned, random cells
// with a few NaNs; max, min and infnorm equal the scalar reference on one and
// on eight threads.
TEST(FieldReduce, MatchReferenceForEveryRowLengthAndThreadCount) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-100.0f, 100.0f);
    for (int nx : {1, 2, 3, 4, 5, 7, 8, 63, 64, 65, 130}) {
        SCOPED_TRACE(nx);
        FieldT<float> f(nx, 9, 5);
        for (int k = 0; k < 5; ++k)
            for (int j = 0; j < 9; ++j)
                for (int i = 0; i < nx; ++i) f(i, j, k) = u(rng);
        // Larger in magnitude than every cell, the -1e34 below included, so reading one padding
        // element would change max, infnorm and the sum.
        fill_padding(f, 1e35f);
        f(nx - 1, 8, 4) = -1e34f;  // the extreme sits in the last, masked group
        const Reference r = reference_of(f);
        for (int threads : {1, 8}) {
            with_threads(threads, [&] {
                EXPECT_EQ(f.max(), r.max);
                EXPECT_EQ(f.min(), r.min);
                EXPECT_EQ(f.infnorm(), r.infnorm);
                // The sum is close to -1e34, where neighbouring floats lie about 6e26 apart, so
                // 1e29 allows some 160 steps of rounding yet is far too tight to hide a padding
                // element of 1e35.
                EXPECT_NEAR(f.sum(), r.sum, 1e29);
            });
        }
        // Whole-number cells: the float sum is exact in any order.
        for (int k = 0; k < 5; ++k)
            for (int j = 0; j < 9; ++j)
                for (int i = 0; i < nx; ++i) f(i, j, k) = float((i * 7 + j * 3 + k) % 11) - 5.0f;
        // The cells are whole numbers from -5 to 5, so no partial sum exceeds 130 * 9 * 5 * 5 =
        // 29250 in magnitude. That is well below 2^24, up to which floats hold every integer, and
        // so threads may add in any order.
        fill_padding(f, kNaN);
        const double exact = reference_of(f).sum;
        with_threads(8, [&] { EXPECT_EQ(f.sum(), exact); });
        with_threads(1, [&] { EXPECT_EQ(f.sum(), exact); });
    }
}

TEST(FieldReduce, NaNCellsArePassedOverByMaxMinInfnormButNotBySum) {
    FieldT<float> f(6, 4, 4);
    f.fill(0.5f);
    // The NaN comes before the -2 in storage order, so a reduction that got stuck on it would miss
    // the minimum and report an infnorm of 0.5.
    f(3, 2, 1) = kNaN;
    f(5, 3, 3) = -2.0f;
    for (int threads : {1, 8}) {
        with_threads(threads, [&] {
            EXPECT_EQ(f.max(), 0.5f);
            EXPECT_EQ(f.min(), -2.0f);
            EXPECT_EQ(f.infnorm(), 2.0f);
            EXPECT_TRUE(std::isnan(f.sum()));
        });
    }
}

// largest_magnitude answers infnorm while every cell is a number, and tells
// an infinite or NaN cell anywhere (the last masked group included, the
// padding never); the copy that reports it copies every element.
TEST(FieldReduce, LargestMagnitudeTellsCellsThatAreNotNumbers) {
    const struct {
        const char* what;
        float cell;
        float expected;
    } cases[] = {{"finite", -7.5f, 7.5f}, {"infinite", -kInf, kInf}, {"NaN", kNaN, kNaN}};
    // A row of 3 is a single partial group, 64 has full groups and no padding, and 65 leaves one
    // cell after the full groups.
    for (int nx : {3, 64, 65}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " nx " + std::to_string(nx));
            FieldT<float> f(nx, 5, 3);
            f.fill(0.25f);
            fill_padding(f, kNaN);
            f(nx - 1, 4, 2) = c.cell;
            for (int threads : {1, 8}) {
                with_threads(threads, [&] {
                    const float m = f.largest_magnitude();
                    // NaN never equals itself, so that case has to be asked with isnan.
                    EXPECT_TRUE(std::isnan(c.expected) ? std::isnan(m) : m == c.expected) << m;
                    FieldT<float> copy(nx, 5, 3);
                    // Copying and reducing in one call must give the same answer as the separate
                    // reduction, on either thread count.
                    const float copied = copy.copy_values_largest_magnitude(f);
                    EXPECT_TRUE(std::isnan(m) ? std::isnan(copied) : copied == m) << copied;
                    EXPECT_EQ(std::memcmp(copy.data(), f.data(), size_t(f.element_count()) * sizeof(float)), 0);
                });
            }
        }
    }
    EXPECT_EQ(FieldT<float>(0, 4, 4).largest_magnitude(), 0.0f);
}

TEST(FieldReduce, FieldsWithoutCellsGiveTheIdentities) {
    // A zero on any one axis is enough to leave no cells; the negative size is clamped to 0 by
    // resize.
    for (Int3 d : {Int3{0, 0, 0}, Int3{-3, 4, 5}, Int3{4, 0, 5}, Int3{4, 5, 0}}) {
        FieldT<float> f(d);
        EXPECT_EQ(f.infnorm(), 0.0f);
        EXPECT_EQ(f.max(), -kInf);
        EXPECT_EQ(f.min(), kInf);
        EXPECT_EQ(f.sum(), 0.0f);
    }
    // A field that once held cells keeps its storage, but not its cells.
    FieldT<float> shrunk(8, 8, 8);
    shrunk.fill(3.0f);
    // The old 3s are still in the storage, so the reductions must go by the dimensions and not by
    // the capacity, or max would return 3.
    shrunk.resize(0, 8, 8);
    EXPECT_EQ(shrunk.max(), -kInf);
    EXPECT_EQ(shrunk.sum(), 0.0f);
}

// ---- fills --------------------------------------------------------------------------

TEST(FieldFill, FillCoversPaddingAndFillBoxClampsToTheField) {
    FieldT<float> f(3, 3, 3);
    f.fill(2.0f);
    for (int64_t i = 0; i < f.element_count(); ++i) ASSERT_EQ(f.data()[i], 2.0f);

    struct Case {
        // Both corners belong to the box: {1, 2, 0} to {1, 2, 2} is 1 * 1 * 3 = 3 cells, and {-5,
        // -5, -5} to {1, 1, 1} is cut to 0..1 on each axis, giving 8.
        IntBox box;
        int cells;
    };
    const Case cases[] = {
        {IntBox{{-5, -5, -5}, {1, 1, 1}}, 8},
        {IntBox::empty_box(), 0},
        {IntBox{{3, 0, 0}, {9, 2, 2}}, 0},     // wholly outside
        {IntBox{{0, 0, 0}, {99, 99, 99}}, 27},
        {IntBox{{1, 2, 0}, {1, 2, 2}}, 3},
    };
    for (const Case& c : cases) {
        f.fill(0.0f);
        f.fill_box(1.0f, c.box);
        int ones = 0;
        // Counts over the whole storage, so a box reaching to 99 that spilled into the padding
        // would give more than 27.
        for (int64_t i = 0; i < f.element_count(); ++i) ones += f.data()[i] == 1.0f;
        EXPECT_EQ(ones, c.cells);
        for (int k = 0; k < 3; ++k)
            for (int j = 0; j < 3; ++j)
                for (int i = 0; i < 3; ++i) {
                    const bool inside = i >= c.box.min.x && i <= c.box.max.x && j >= c.box.min.y &&
                                        j <= c.box.max.y && k >= c.box.min.z && k <= c.box.max.z;
                    EXPECT_EQ(f(i, j, k), inside ? 1.0f : 0.0f);
                }
    }
}

// ---- cell-to-face transfer ------------------------------------------------------

TEST(FieldCenterToMac, AddsClampedFaceAveragesToInteriorFaces) {
    // A small grid, and one past the size from which its rows go to a team
    // (axes of unequal length, so that a row split that mixed them up
    // would show).
    for (const Int3 n : {Int3{5, 4, 6}, Int3{41, 36, 33}}) {
        SCOPED_TRACE(n.x);
        const int nx = n.x, ny = n.y, nz = n.z;
        // Each component has one more entry than the cells along its own axis, since n cells have
        // n + 1 faces.
        FieldT<float> c(nx, ny, nz), u(nx + 1, ny, nz), v(nx, ny + 1, nz), w(nx, ny, nz + 1);
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> dist(-0.5f, 1.5f);
        // The range goes half a unit past 0 and 1 on either side, so both ends of the clamp are
        // used.
        for (int64_t i = 0; i < c.element_count(); ++i) c.data()[i] = dist(rng);
        c(2, 2, 2) = kNaN;
        u.fill(1.0f);
        v.fill(2.0f);
        w.fill(3.0f);
        // Three different factors, one of them negative, make a mix-up between the components
        // visible.
        const float su = 0.25f, sv = -0.5f, sw = 2.0f;
        u.add_center_to_mac(v, w, c, su, sv, sw);

        // The comparison with 0 is false for NaN, so a NaN cell counts as 0, just like a negative
        // one.
        const auto clamp = [](float x) { return x > 0.0f ? (x < 1.0f ? x : 1.0f) : 0.0f; };
        for (int k = 0; k < nz; ++k)
            for (int j = 0; j < ny; ++j)
                for (int i = 0; i < nx; ++i) {
                    // The outermost layer of cells is left out on all axes, so with nx = 5 only i
                    // = 1 to 3 changes.
                    const bool inner = i >= 1 && i <= nx - 2 && j >= 1 && j <= ny - 2 && k >= 1 &&
                                       k <= nz - 2;
                    const float s = clamp(c(i, j, k));
                    // The two clamped cells are added and not halved. With cells 0.5 and 1.5 and
                    // su = 0.25, the face becomes 1 + 0.25 * (0.5 + 1) = 1.375.
                    ASSERT_EQ(u(i, j, k), inner ? 1.0f + su * (s + clamp(c(i - 1, j, k))) : 1.0f);
                    ASSERT_EQ(v(i, j, k), inner ? 2.0f + sv * (s + clamp(c(i, j - 1, k))) : 2.0f);
                    ASSERT_EQ(w(i, j, k), inner ? 3.0f + sw * (s + clamp(c(i, j, k - 1))) : 3.0f);
                }
        // The last face of each component lies beyond the loop over cells, so it is checked here.
        EXPECT_EQ(u(nx, 2, 2), 1.0f);
        EXPECT_EQ(v(2, ny, 2), 2.0f);
        EXPECT_EQ(w(2, 2, nz), 3.0f);
    }
}

TEST(FieldCenterToMac, ZeroScaleLeavesComponentUntouchedEvenWithNaN) {
    FieldT<float> c(4, 4, 4), u(5, 4, 4), v(4, 5, 4), w(4, 4, 5);
    c.fill(kNaN);
    // -0.0 detects even an addition of zero: -0.0 + 0.0 is 0.0, which changes the bits checked
    // below.
    u.fill(-0.0f);
    v.fill(1.0f);
    w.fill(1.0f);
    u.add_center_to_mac(v, w, c, 0.0f, 1.0f, 1.0f);
    for (int64_t i = 0; i < u.element_count(); ++i) ASSERT_EQ(bits(u.data()[i]), 0x80000000u);
    EXPECT_EQ(v(1, 1, 1), 1.0f);  // NaN cells clamp to 0
}

TEST(FieldCenterToMac, WrongComponentSizesThrowBeforeWriting) {
    FieldT<float> c(4, 4, 4), u(5, 4, 4), v(4, 5, 4), w(4, 4, 5), bad(4, 4, 4);
    c.fill(1.0f);
    u.fill(0.0f);
    v.fill(0.0f);
    try {
        // Only the last component is wrong: bad has 4 entries in z where 5 are needed. A check
        // made one component at a time would already have written u and v.
        u.add_center_to_mac(v, bad, c, 1.0f, 1.0f, 1.0f);
        FAIL() << "no exception";
    } catch (const FieldDimensionMismatchException& e) {
        EXPECT_STREQ(e.what(), "FieldDimensionMismatchException in Core/math/field.cpp:922: ");
    }
    // With cells of 1 and scales of 1, a written inner face would hold 0 + 1 * (1 + 1) = 2.
    EXPECT_EQ(u.max(), 0.0f);
    EXPECT_EQ(v.max(), 0.0f);
}
