// Box and Gaussian filters, convolution, slice and border operations and the
// coordinate ramp of the float field.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <limits>
#include <iterator>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "Core/math/field.h"
#include "Core/util/common/exception.h"
#include "Core/util/system/log.h"
#include "tests/support/test_env.h"

using namespace nbx;

namespace {

// Occurrences of text in the log so far (the log is shared by all tests of
// one process, so tests compare counts before and after).
int log_count(const std::string& text) {
    const std::string log = test::read_file(log_file_path());
    int n = 0;
    for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) ++n;
    return n;
}

void fill_random(FieldT<float>& f, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(lo, hi);
    for (int64_t i = 0; i < f.element_count(); ++i) f.data()[i] = u(rng);
}

bool same_elements(const FieldT<float>& a, const std::vector<float>& b) {
    return a.element_count() == static_cast<int64_t>(b.size()) &&
           std::memcmp(a.data(), b.data(), sizeof(float) * b.size()) == 0;
}

std::vector<float> elements_of(const FieldT<float>& f) {
    return std::vector<float>(f.data(), f.data() + f.element_count());
}

// One-sided taps 0 .. n of a box radius.
std::vector<double> box_taps(double r) {
    const BoxBlurWeights w = box_blur_weights(r);
    std::vector<double> t;
    for (int o = 0; o <= w.n; ++o) t.push_back(w.tap(o));
    return t;
}

double two_sided_sum(const std::vector<double>& taps) {
    double s = taps.empty() ? 0.0 : taps[0];
    for (size_t o = 1; o < taps.size(); ++o) s += 2.0 * taps[o];
    return s;
}

}  // namespace

// ---- box weights ----------------------------------------------------------------

TEST(BoxBlurWeights, TapsForGivenRadii) {
    struct Case {
        double r;
        int n;
        std::vector<double> taps;  // distances 0 .. n
    };
    const Case cases[] = {
        {1.0, 1, {0.5, 0.25}},
        {0.5, 1, {0.75, 0.125}},
        {2.5, 3, {0.2, 0.2, 0.175, 0.025}},
        {1.5, 2, {1.0 / 3, 0.875 / 3, 0.125 / 3}},
        // Whole radii above 1 reach one cell further than the radius below
        // them, with the outermost tap half the inner ones.
        {2.0, 2, {0.25, 0.25, 0.125}},
        {3.0, 3, {1.0 / 6, 1.0 / 6, 1.0 / 6, 1.0 / 12}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.r);
        EXPECT_EQ(box_blur_weights(c.r).n, c.n);
        const std::vector<double> t = box_taps(c.r);
        ASSERT_EQ(t.size(), c.taps.size());
        for (size_t o = 0; o < t.size(); ++o) EXPECT_NEAR(t[o], c.taps[o], 1e-12) << o;
        EXPECT_EQ(box_blur_weights(c.r).tap(c.n + 1), 0.0);
    }
}

// The taps sum to one for every radius and change continuously with it, also
// across whole radii.
TEST(BoxBlurWeights, SumToOneAndContinuousInTheRadius) {
    for (double r = 0.05; r < 6.0; r += 0.05) {
        SCOPED_TRACE(r);
        EXPECT_NEAR(two_sided_sum(box_taps(r)), 1.0, 1e-12);
    }
    for (double r : {1.0, 2.0, 3.0, 4.0, 0.5, 2.5}) {
        SCOPED_TRACE(r);
        const double e = 1e-7;
        std::vector<double> lo = box_taps(r - e), hi = box_taps(r + e);
        const size_t n = std::max(lo.size(), hi.size());
        lo.resize(n, 0.0);
        hi.resize(n, 0.0);
        for (size_t o = 0; o < n; ++o) EXPECT_NEAR(lo[o], hi[o], 1e-6) << o;
        const std::vector<double> at = box_taps(r);
        for (size_t o = 0; o < at.size(); ++o) EXPECT_NEAR(at[o], hi[o], 1e-6) << o;
    }
}

// The widest blur still has its taps counted; a wider one (a setting far out
// of scale, or no finite number) is refused with its width, never counted in
// a wrapped or undefined 32-bit count.
TEST(BoxBlurWeights, ARadiusWiderThanABlurReachesIsRefused) {
    EXPECT_EQ(box_blur_weights(kMaxBoxBlurRadius).n, int32_t(kMaxBoxBlurRadius));
    for (double r : {std::nextafter(kMaxBoxBlurRadius, 1e300), 2147483647.0, 1e30,
                     std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(r);
        try {
            box_blur_weights(r);
            ADD_FAILURE() << "not refused";
        } catch (const Exception& e) {
            EXPECT_NE(e.message().find(" cells is wider than a blur reaches (1073741824 cells)"), std::string::npos)
                << e.message();
        }
    }
}

// ---- box blur ---------------------------------------------------------------------------

TEST(BoxBlur, ImpulseBecomesSymmetricOuterProductOfTaps) {
    const int n = 13, c = 6;
    FieldT<float> f(n, n, n), tmp(n, n, n);
    f.fill(0.0f);
    f(c, c, c) = 1.0f;
    box_blur3D(2.5, f, tmp);
    EXPECT_EQ(f.dims(), (Int3{n, n, n}));
    const std::vector<double> t = box_taps(2.5);
    const auto tap = [&](int d) {
        d = std::abs(d);
        return d < int(t.size()) ? t[d] : 0.0;
    };
    for (int k = 0; k < n; ++k)
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i) {
                const double expected = tap(i - c) * tap(j - c) * tap(k - c);
                ASSERT_NEAR(f(i, j, k), expected, 1e-7) << i << "," << j << "," << k;
                ASSERT_EQ(f(i, j, k), f(2 * c - i, j, k));
                ASSERT_EQ(f(i, j, k), f(i, 2 * c - j, k));
                ASSERT_EQ(f(i, j, k), f(i, j, 2 * c - k));
            }
    EXPECT_NEAR(f.sum(), 1.0f, 1e-6);
}

TEST(BoxBlur, ConstantFieldDarkensOnlyNearTheFaces) {
    const int n = 12;
    FieldT<float> f(n, 9, 10), tmp(n, 9, 10);
    f.fill(2.0f);
    box_blur3D(1.0, f, tmp);
    EXPECT_FLOAT_EQ(f(5, 4, 5), 2.0f);
    EXPECT_FLOAT_EQ(f(0, 4, 5), 2.0f * 0.75f);  // the tap beyond the face is dropped
    EXPECT_FLOAT_EQ(f(0, 0, 0), 2.0f * 0.75f * 0.75f * 0.75f);
}

TEST(BoxBlur, NonPositiveRadiusLogsAndLeavesFieldUnchanged) {
    for (double r : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
        FieldT<float> f(7, 6, 5), tmp(7, 6, 5);
        fill_random(f, 3);
        const std::vector<float> before = elements_of(f);
        const int logged = log_count("box_blur3D: radius <= 0.");
        box_blur3D(r, f, tmp);
        EXPECT_TRUE(same_elements(f, before)) << r;
        EXPECT_EQ(log_count("box_blur3D: radius <= 0."), logged + 1) << r;
    }
}

TEST(BoxBlur, UnequalTemporaryThrowsBeforeLogging) {
    // Same element count, other dimensions: the filters compare dimensions.
    FieldT<float> f(7, 4, 2), tmp(7, 2, 4);
    const int logged = log_count("box_blur3D: radius <= 0.");
    try {
        box_blur3D(0.0, f, tmp);
        FAIL() << "no exception";
    } catch (const FieldDimensionMismatchException& e) {
        EXPECT_STREQ(e.what(), "FieldDimensionMismatchException in Core/math/field.cpp:713: ");
    }
    EXPECT_EQ(log_count("box_blur3D: radius <= 0."), logged);
}

// ---- convolution --------------------------------------------------------------------

TEST(Convolve, NarrowFilterLogsAndIdentityFilterKeepsCells) {
    FieldT<float> f(9, 7, 6), tmp(9, 7, 6), filter(1, 1, 1);
    fill_random(f, 4);
    const std::vector<float> before = elements_of(f);
    filter(0, 0, 0) = 1.0f;
    const int logged = log_count("convole3d: filter width < 2");
    convole3d(filter, f, tmp);
    EXPECT_TRUE(same_elements(f, before));
    EXPECT_EQ(log_count("convole3d: filter width < 2"), logged + 1);

    FieldT<float> identity(2, 1, 1);
    identity(0, 0, 0) = 1.0f;
    identity(1, 0, 0) = 0.0f;
    FieldT<float> g(9, 7, 6);
    g.copy_from(f);
    convole3d(identity, f, tmp);
    for (int k = 0; k < 6; ++k)
        for (int j = 0; j < 7; ++j)
            for (int i = 0; i < 9; ++i) ASSERT_EQ(f(i, j, k), g(i, j, k));
}

TEST(Convolve, MatchesBoxBlurWithTheBoxTapsAndChecksSizes) {
    FieldT<float> a(11, 8, 9), b(11, 8, 9), tmp(11, 8, 9);
    fill_random(a, 5);
    b.copy_from(a);
    const std::vector<double> t = box_taps(1.7);
    FieldT<float> filter(static_cast<int>(t.size()), 1, 1);
    for (size_t o = 0; o < t.size(); ++o) filter.data()[o] = static_cast<float>(t[o]);
    box_blur3D(1.7, a, tmp);
    convole3d(filter, b, tmp);
    for (int k = 0; k < 9; ++k)
        for (int j = 0; j < 8; ++j)
            for (int i = 0; i < 11; ++i) ASSERT_EQ(a(i, j, k), b(i, j, k));

    FieldT<float> other(11, 8, 8);
    try {
        convole3d(filter, a, other);
        FAIL() << "no exception";
    } catch (const FieldDimensionMismatchException& e) {
        EXPECT_STREQ(e.what(), "FieldDimensionMismatchException in Core/math/field.cpp:629: ");
    }
}

// ---- Gaussian weights ---------------------------------------------------------------

namespace {

std::vector<double> filter_taps(const GaussianWeights& g) {
    std::vector<double> t;
    for (int o = 0; o < g.filter.nx(); ++o) t.push_back(g.filter.data()[o]);
    return t;
}

}  // namespace

TEST(GaussianWeights, RecomputesOnlyWhenParametersChange) {
    GaussianWeights g;
    g.update(1.0, 0.5, 1.0, 2);
    ASSERT_EQ(g.filter.nx(), 2);
    EXPECT_NEAR(two_sided_sum(filter_taps(g)), 1.0, 1e-6);
    g.update(1.0, 0.5, 1.0 + 1e-12, 50);
    EXPECT_GT(g.filter.nx(), 2);
    const int wide = g.filter.nx();
    g.update(1.0, 0.25, 1.0 + 1e-12, 50);
    EXPECT_LT(g.filter.nx(), wide);
    g.update(2.0, 0.25, 1.0 + 1e-12, 50);
    EXPECT_LT(g.filter.nx(), wide);
    EXPECT_EQ(g.h, 2.0);
    EXPECT_EQ(g.b, 0.25);
}

// The filter is the one the arguments give, whatever the earlier ones were:
// a channel's diffusion then depends on the domain at hand only, not on the
// sizes it had before (which a continued run never went through). A filter
// cut at max_taps is made again when max_taps changes; one its own weights
// ended stays while it fits.
TEST(GaussianWeights, FilterDependsOnTheArgumentsOnlyNotOnEarlierMaxTaps) {
    GaussianWeights fresh_wide;
    fresh_wide.update(1.0, 2.0, 1.0, 64);
    const int natural = fresh_wide.filter.nx();
    ASSERT_GT(natural, 4);
    ASSERT_LT(natural, 40);
    // One cache through every max_taps of the list in turn.
    GaussianWeights cached;
    for (const int max_taps : {2, 3, natural - 1, natural, natural + 1, 40, 64, 3, 64, natural, natural - 1, 2}) {
        SCOPED_TRACE(max_taps);
        GaussianWeights fresh;
        fresh.update(1.0, 2.0, 1.0, max_taps);
        EXPECT_EQ(fresh.filter.nx(), std::min(max_taps, natural));
        cached.update(1.0, 2.0, 1.0, max_taps);
        EXPECT_EQ(filter_taps(cached), filter_taps(fresh));
    }
}

TEST(GaussianWeights, NarrowGaussianKeepsTwoTapsWithTheTail) {
    GaussianWeights g;
    g.update(10.0, 0.1, 0.1, 20);  // sqrt(2bc) ~ 0.14 cells of spacing 10
    ASSERT_EQ(g.filter.nx(), 2);
    const std::vector<double> t = filter_taps(g);
    EXPECT_NEAR(t[0], 1.0, 1e-6);
    EXPECT_GE(t[1], 0.0);
    EXPECT_NEAR(two_sided_sum(t), 1.0, 1e-6);

    g.update(1.0, 0.0, 1.0, 20);  // no diffusion: the identity filter
    ASSERT_EQ(g.filter.nx(), 2);
    EXPECT_EQ(g.filter.data()[0], 1.0f);
    EXPECT_EQ(g.filter.data()[1], 0.0f);
}

// A blurred interior impulse keeps its mass and spreads with the variance of
// the distribution in every axis: 2bc / h^2 cells squared, plus h^2/12 from
// the weights being whole-cell integrals.
TEST(GaussianWeights, BlurredImpulseSumsToOneWithExpectedVariance) {
    struct Case {
        double h, b, c;
    };
    const Case cases[] = {{1.0, 1.125, 1.0}, {0.5, 0.2, 0.5}, {1.0, 0.5, 0.5}};
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.b);
        GaussianWeights g;
        g.update(cs.h, cs.b, cs.c, 64);
        const int n = 2 * g.filter.nx() + 3, c = n / 2;
        FieldT<float> f(n, n, n), tmp(n, n, n);
        f.fill(0.0f);
        f(c, c, c) = 1.0f;
        convole3d(g.filter, f, tmp);
        EXPECT_NEAR(f.sum(), 1.0, 1e-5);
        const double expected = 2.0 * cs.b * cs.c / (cs.h * cs.h) + 1.0 / 12.0;
        double vx = 0, vy = 0, vz = 0, mx = 0;
        for (int k = 0; k < n; ++k)
            for (int j = 0; j < n; ++j)
                for (int i = 0; i < n; ++i) {
                    const double v = f(i, j, k);
                    vx += v * (i - c) * (i - c);
                    vy += v * (j - c) * (j - c);
                    vz += v * (k - c) * (k - c);
                    mx += v * (i - c);
                }
        EXPECT_NEAR(mx, 0.0, 1e-6);
        EXPECT_NEAR(vx, expected, 0.01 * expected);
        EXPECT_NEAR(vy, vx, 1e-5);
        EXPECT_NEAR(vz, vx, 1e-5);
    }
}

// ---- slices and borders ---------------------------------------------------------------

TEST(FieldBorder, SetBorderAndOutOfRangeSlices) {
    FieldT<float> f(4, 4, 4);
    f.fill(0.0f);
    f.set_border(5.0f, 0);
    int fives = 0;
    for (int k = 0; k < 4; ++k)
        for (int j = 0; j < 4; ++j)
            for (int i = 0; i < 4; ++i) {
                const bool surface = i == 0 || i == 3 || j == 0 || j == 3 || k == 0 || k == 3;
                EXPECT_EQ(f(i, j, k), surface ? 5.0f : 0.0f);
                fives += f(i, j, k) == 5.0f;
            }
    EXPECT_EQ(fives, 56);

    const std::vector<float> before = elements_of(f);
    f.set_x_slice(1.0f, 4);
    f.set_y_slice(1.0f, -1);
    f.set_z_slice(1.0f, 4);
    EXPECT_TRUE(same_elements(f, before));

    f.set_border(2.0f, 1);  // the inner shell of a 4^3 field is its 8 inner cells
    for (int k = 1; k < 3; ++k)
        for (int j = 1; j < 3; ++j)
            for (int i = 1; i < 3; ++i) EXPECT_EQ(f(i, j, k), 2.0f);

    FieldT<float> empty(0, 4, 4);
    empty.set_border(1.0f, 0);  // nothing to do, nothing to crash
    empty.copy_border(1);
}

// After copy_border(d) every border cell holds the cell reached by moving
// each coordinate on a face d cells inwards.
TEST(FieldBorder, CopyBorderReachesEdgesAndCorners) {
    for (Int3 dims : {Int3{6, 5, 7}, Int3{8, 8, 5}}) {
        for (int d : {1, 2}) {
            FieldT<float> f(dims), original(dims);
            fill_random(f, 11);
            original.copy_from(f);
            f.copy_border(d);
            const auto inward = [d](int i, int n) {
                return i == 0 ? d : (i == n - 1 ? n - 1 - d : i);
            };
            for (int k = 0; k < dims.z; ++k)
                for (int j = 0; j < dims.y; ++j)
                    for (int i = 0; i < dims.x; ++i)
                        ASSERT_EQ(f(i, j, k), original(inward(i, dims.x), inward(j, dims.y),
                                                       inward(k, dims.z)))
                            << i << "," << j << "," << k << " d " << d;
        }
    }
}

TEST(FieldBorder, SliceCopiesInEachDirection) {
    FieldT<float> f(5, 6, 7), g(5, 6, 7);
    fill_random(f, 12);
    struct Case {
        int axis;
        bool from_lower;
        int d, s;
    };
    const Case cases[] = {{0, true, 2, 4}, {0, false, 1, 0}, {1, true, 3, 5},
                          {1, false, 2, 1}, {2, true, 1, 6}, {2, false, 4, 2}};
    for (const Case& c : cases) {
        g.copy_from(f);
        switch (c.axis * 2 + (c.from_lower ? 0 : 1)) {
            case 0: g.copy_x_slice_from_lower(c.d, c.s); break;
            case 1: g.copy_x_slice_from_upper(c.d, c.s); break;
            case 2: g.copy_y_slice_from_lower(c.d, c.s); break;
            case 3: g.copy_y_slice_from_upper(c.d, c.s); break;
            case 4: g.copy_z_slice_from_lower(c.d, c.s); break;
            default: g.copy_z_slice_from_upper(c.d, c.s); break;
        }
        const int src = c.from_lower ? c.s - c.d : c.s + c.d;
        for (int k = 0; k < 7; ++k)
            for (int j = 0; j < 6; ++j)
                for (int i = 0; i < 5; ++i) {
                    int p[3] = {i, j, k};
                    const bool in_slice = p[c.axis] == c.s;
                    if (in_slice) p[c.axis] = src;
                    ASSERT_EQ(g(i, j, k), f(p[0], p[1], p[2]))
                        << "axis " << c.axis << " cell " << i << "," << j << "," << k;
                }
    }
}

// A source slice outside the field would be read from the neighbouring rows
// or slices, or from outside the storage: such copies do nothing.
TEST(FieldBorder, SourceSliceOutsideTheFieldCopiesNothing) {
    FieldT<float> f(4, 3, 3);
    fill_random(f, 13);
    const std::vector<float> before = elements_of(f);
    f.copy_y_slice_from_upper(1, 2);   // would read y = 3, the next slice's row 0
    f.copy_x_slice_from_lower(5, 1);
    f.copy_z_slice_from_upper(3, 1);
    f.copy_z_slice_from_lower(-2, 2);  // a negative distance reaches upwards
    EXPECT_TRUE(same_elements(f, before));

    // A field one cell thick: the border copy has no cell d inside.
    FieldT<float> flat(1, 5, 5);
    fill_random(flat, 14);
    const std::vector<float> flat_before = elements_of(flat);
    flat.copy_x_slice_from_lower(1, 0);
    flat.copy_x_slice_from_upper(1, 0);
    EXPECT_TRUE(same_elements(flat, flat_before));
}

// A batch of x- and y-slice operations acts as the operations one after
// another, each on every row or plane: later ones read what earlier ones
// wrote, across the two axes too, and an operation outside the field is
// skipped. 96 x 96 rows are enough for the team.
TEST(FieldBorder, SliceBatchActsInOrderOnEveryRowAndPlane) {
    using K = SliceOp::Kind;
    const SliceOp ops[] = {{K::Set, 0, 0, -3.0f},     {K::CopyFrom, 1, 0, 0.0f},
                           {K::Max0, 1, 0, 0.0f},     {K::CopyFrom, 2, 1, 0.0f, 1},
                           {K::CopyFrom, 4, 2, 0.0f}, {K::Min0, 4, 0, 0.0f},
                           {K::Set, 0, 0, 5.0f, 1},   {K::Set, 5, 0, 9.0f},
                           {K::CopyFrom, 3, 6, 0.0f}, {K::Set, -1, 0, 7.0f},
                           {K::Max0, 1, 0, 0.0f, 1},  {K::CopyFrom, 0, 99, 0.0f, 1}};
    const int count = static_cast<int>(std::size(ops));
    for (Int3 dims : {Int3{5, 96, 96}, Int3{5, 3, 2}}) {
        FieldT<float> f(dims);
        fill_random(f, 15);
        f(2, 1, 1) = std::numeric_limits<float>::quiet_NaN();
        FieldT<float> expected(dims);
        expected.copy_from(f);
        for (int k = 0; k < dims.z; ++k) {
            for (int j = 0; j < dims.y; ++j) {
                float* r = expected.row(j, k);
                r[0] = -3.0f;
                r[1] = std::max(r[0], 0.0f);
            }
            std::copy_n(expected.row(1, k), dims.x, expected.row(2, k));
            for (int j = 0; j < dims.y; ++j) {
                float* r = expected.row(j, k);
                r[4] = r[2] < 0.0f ? r[2] : 0.0f;  // NaN becomes 0
            }
            std::fill_n(expected.row(0, k), dims.x, 5.0f);
            for (float& v : std::span(expected.row(1, k), dims.x)) v = v > 0.0f ? v : 0.0f;
        }
        f.apply_slice_ops(ops, count);
        for (int k = 0; k < dims.z; ++k)
            for (int j = 0; j < dims.y; ++j)
                for (int i = 0; i < dims.x; ++i)
                    ASSERT_EQ(std::bit_cast<uint32_t>(f(i, j, k)),
                              std::bit_cast<uint32_t>(expected(i, j, k)))
                        << i << "," << j << "," << k;
    }
}

// ---- coordinate ramp ---------------------------------------------------------------------

TEST(FieldRamp, InteriorRampsWithBorderFromDepthOne) {
    const int nx = 6, ny = 5, nz = 7;
    const Vec3f dir{0.5f, -2.0f, 3.0f};
    for (int mode : {0, 1, 2, 3, 4}) {
        SCOPED_TRACE(mode);
        FieldT<float> f(nx, ny, nz);
        f.fill(-9.0f);
        f.fill_coordinate_ramp(mode, dir);
        const auto inner = [](int i, int n) { return std::min(std::max(i, 1), n - 2); };
        for (int k = 0; k < nz; ++k)
            for (int j = 0; j < ny; ++j)
                for (int i = 0; i < nx; ++i) {
                    const int a = inner(i, nx), b = inner(j, ny), c = inner(k, nz);
                    const float x = float(a - 1) / float(nx - 2);
                    const float y = float(b - 1) / float(ny - 2);
                    const float z = float(c - 1) / float(nz - 2);
                    const float expected[] = {x, y, z, y * dir[1] + x * dir[0] + z * dir[2], -9.0f};
                    ASSERT_EQ(f(i, j, k), expected[mode]) << i << "," << j << "," << k;
                }
        if (mode == 0) {
            EXPECT_EQ(f(1, 1, 1), 0.0f);
            EXPECT_EQ(f(nx - 2, 2, 2), float(nx - 3) / float(nx - 2));
            EXPECT_EQ(f(0, 0, 0), f(1, 1, 1));
        }
    }
}

TEST(FieldRamp, ThinFieldsGetNoInteriorButStayIntact) {
    FieldT<float> f(2, 5, 5);
    f.fill(4.0f);
    f(0, 2, 2) = 1.0f;
    f.fill_coordinate_ramp(0, Vec3f{1.0f, 0.0f, 0.0f});
    // No interior cell is written; the border copy runs: x-slice 1 takes
    // slice 0, then slice 0 takes (the new) slice 1.
    EXPECT_EQ(f(1, 2, 2), 1.0f);
    EXPECT_EQ(f(0, 2, 2), 1.0f);
    EXPECT_EQ(f(1, 3, 2), 4.0f);
    FieldT<float> thin(1, 4, 4);
    thin.fill(3.0f);
    thin.fill_coordinate_ramp(0, Vec3f{1.0f, 0.0f, 0.0f});
    EXPECT_EQ(thin.min(), 3.0f);
    EXPECT_EQ(thin.max(), 3.0f);
}
