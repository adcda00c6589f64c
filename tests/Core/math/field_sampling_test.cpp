// Point samplers, the bound sampler and the refinement of staggered velocity
// components.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Core/math/field.h"
#include "Core/math/grid/field_sampler.h"
#include "Core/simulation/fluid_system.h"
#include "Core/util/field_pool.h"
#include "tests/support/cuda_test_env.h"
#include "Core/util/common/exception.h"

using namespace nbx;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Covers the padding as well, with values that look like cells. Tests that must notice a read of
// the padding use fill_cells instead.
void fill_random(FieldT<float>& f, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (int64_t i = 0; i < f.element_count(); ++i) f.data()[i] = u(rng);
}

// Sets the whole storage to NaN and then the cells to value(i, j, k). A sampler that lets a
// padding element into its weighted sum returns NaN, which fails every comparison made on the
// result.
template <class F>
void fill_cells(FieldT<float>& f, F value) {
    f.fill(std::numeric_limits<float>::quiet_NaN());  // padding must never be read
    for (int k = 0; k < f.nz(); ++k)
        for (int j = 0; j < f.ny(); ++j)
            for (int i = 0; i < f.nx(); ++i) f(i, j, k) = value(i, j, k);
}

using Sampler = std::function<float(const FieldT<float>&, float, float, float)>;

// Gives the samplers one signature so that tests can loop over them. The name is more than a
// label: the linear-field test compares it with "bspline" to choose a tolerance.
struct NamedSampler {
    std::string name;
    Sampler sample;
};

// Holds the samplers that clamp a position outside the field to its border. sample_linear_or is
// left out because it returns a default there. The list is built once, and the returned reference
// stays valid for the whole run.
const std::vector<NamedSampler>& clamped_samplers() {
    static const std::vector<NamedSampler> s = {
        {"linear", [](auto& f, float x, float y, float z) { return f.sample_linear(x, y, z); }},
        {"catmull_rom",
         [](auto& f, float x, float y, float z) { return f.sample_catmull_rom(x, y, z); }},
        {"bspline", [](auto& f, float x, float y, float z) { return f.sample_bspline(x, y, z); }},
        {"monotone_cubic",
         [](auto& f, float x, float y, float z) { return f.sample_monotone_cubic(x, y, z); }},
    };
    return s;
}

// Positions on a 1/8 grid: every weight and product of these samplers is
// exact there for small whole-number samples.
std::vector<Vec3f> eighth_positions(Int3 d, uint32_t seed, int count) {
    std::mt19937 rng(seed);
    std::vector<Vec3f> p;
    for (int n = 0; n < count; ++n) {
        Vec3f v;
        for (int a = 0; a < 3; ++a) {
            const int n_axis = a == 0 ? d.x : (a == 1 ? d.y : d.z);
            // Draws a whole number of eighths from 0 up to the last cell centre, both included.
            // With 10 cells the remainder runs from 0 to 72, which gives 0.0 to 9.0.
            v[a] = static_cast<float>(rng() % (8 * (n_axis - 1) + 1)) / 8.0f;
        }
        p.push_back(v);
    }
    return p;
}

}  // namespace

// ---- reproduction of constant and linear fields -------------------------------------

TEST(FieldSampling, ConstantFieldsComeOutExactlyEverywhere) {
    FieldT<float> f(9, 8, 7);
    // 0.3 has no exact float form, so weights that add up only nearly to 1 could shift the result
    // by a rounding step and fail the exact comparison.
    fill_cells(f, [](int, int, int) { return 0.3f; });
    std::mt19937 rng(1);
    // The last indices are 8, 7 and 6, so this range passes the field on both sides of every axis
    // and the clamping is tested along with the interior.
    std::uniform_real_distribution<float> u(-3.0f, 12.0f);
    for (int n = 0; n < 500; ++n) {
        const float x = u(rng), y = u(rng), z = u(rng);
        for (const auto& s : clamped_samplers()) ASSERT_EQ(s.sample(f, x, y, z), 0.3f) << s.name;
        // Both end planes count as inside, so the default is expected only strictly beyond them.
        const bool inside = x >= 0 && x <= 8 && y >= 0 && y <= 7 && z >= 0 && z <= 6;
        ASSERT_EQ(f.sample_linear_or(x, y, z, -1.0f), inside ? 0.3f : -1.0f);
    }
}

// f = 2i - 3j + k + 5: trilinear, Catmull-Rom and monotone cubic give the
// ramp exactly at eighth positions; the B-spline preserves it up to the
// rounding of its 1/6 weights.
TEST(FieldSampling, LinearFieldsAreReproduced) {
    const Int3 d{10, 9, 8};
    FieldT<float> f(d);
    // A different slope per axis makes swapped coordinates show. At (1.5, 2.25, 0.125) the ramp
    // gives 3 - 6.75 + 0.125 + 5 = 1.375.
    const auto ramp = [](float x, float y, float z) { return 2.0f * x - 3.0f * y + z + 5.0f; };
    fill_cells(f, [&](int i, int j, int k) { return ramp(float(i), float(j), float(k)); });
    for (const Vec3f& p : eighth_positions(d, 2, 2000)) {
        const float expected = ramp(p[0], p[1], p[2]);
        for (const auto& s : clamped_samplers()) {
            const float got = s.sample(f, p[0], p[1], p[2]);
            if (s.name == "bspline")
                ASSERT_NEAR(got, expected, 2e-5f) << p[0] << "," << p[1] << "," << p[2];
            else
                ASSERT_EQ(got, expected) << s.name << " at " << p[0] << "," << p[1] << "," << p[2];
        }
    }
    std::mt19937 rng(3);
    // The shortest axis has 8 cells, so 7 is the furthest position inside on all three. Beyond it
    // the samplers clamp while the ramp goes on, and the two would part. These positions are not
    // multiples of 1/8, so rounding is allowed for.
    std::uniform_real_distribution<float> u(0.0f, 7.0f);
    for (int n = 0; n < 2000; ++n) {
        const float x = u(rng), y = u(rng), z = u(rng);
        for (const auto& s : clamped_samplers())
            ASSERT_NEAR(s.sample(f, x, y, z), ramp(x, y, z), 3e-5f) << s.name;
    }
}

// ---- trilinear ----------------------------------------------------------------------------

TEST(FieldSampling, LinearClampsAndTreatsNaNAsZero) {
    FieldT<float> f(6, 5, 4);
    fill_random(f, 4);
    EXPECT_EQ(f.sample_linear(-5.0f, 0.0f, 0.0f), f(0, 0, 0));
    EXPECT_EQ(f.sample_linear(-5.0f, -1.0f, -7.0f), f(0, 0, 0));
    // At the far border the comparison leaves room for rounding, whereas the loop over cell
    // centres below stops one cell short of the last index on each axis and asks for equality.
    EXPECT_FLOAT_EQ(f.sample_linear(5.0f, 0.0f, 0.0f), f(5, 0, 0));
    EXPECT_FLOAT_EQ(f.sample_linear(50.0f, 40.0f, 30.0f), f(5, 4, 3));
    // A NaN coordinate behaves like 0, on one axis or on several at once.
    EXPECT_EQ(f.sample_linear(kNaN, 2.0f, 1.5f), f.sample_linear(0.0f, 2.0f, 1.5f));
    EXPECT_EQ(f.sample_linear(2.25f, kNaN, kNaN), f.sample_linear(2.25f, 0.0f, 0.0f));
    // At cell centres the sample is the cell (fractions 0).
    for (int k = 0; k < 3; ++k)
        for (int j = 0; j < 4; ++j)
            for (int i = 0; i < 5; ++i) ASSERT_EQ(f.sample_linear(i, j, k), f(i, j, k));
}

TEST(FieldSampling, LinearOrReturnsDefaultOnlyOutside) {
    FieldT<float> f(6, 5, 4);
    fill_random(f, 5);
    EXPECT_FLOAT_EQ(f.sample_linear_or(5.0f, 1.0f, 1.0f, 9.0f), f(5, 1, 1));
    // The last x index is 5, so 5 itself is still sampled, while a thousandth more gives the
    // default.
    EXPECT_EQ(f.sample_linear_or(5.0f + 1e-3f, 1.0f, 1.0f, 9.0f), 9.0f);
    EXPECT_EQ(f.sample_linear_or(0.0f, 0.0f, 0.0f, 9.0f), f(0, 0, 0));
    EXPECT_EQ(f.sample_linear_or(-1e-6f, 1.0f, 1.0f, 9.0f), 9.0f);
    EXPECT_EQ(f.sample_linear_or(1.0f, 4.5f, 1.0f, 9.0f), 9.0f);
    EXPECT_EQ(f.sample_linear_or(1.0f, 1.0f, 3.01f, 9.0f), 9.0f);
    // Here NaN counts as outside and gives the default, unlike in sample_linear, where it is taken
    // as 0.
    EXPECT_EQ(f.sample_linear_or(kNaN, 1.0f, 1.0f, 9.0f), 9.0f);
    EXPECT_EQ(f.sample_linear_or(2.5f, 1.25f, 0.5f, 9.0f), f.sample_linear(2.5f, 1.25f, 0.5f));
}

// ---- tricubic ---------------------------------------------------------------------------------

namespace {

// Plain tensor-product reference in double with the weights written out.
double tensor(const FieldT<float>& f, float x, float y, float z,
              const std::function<void(double t, double w[4])>& weights) {
    // Conversion to int truncates, which is the floor only for positions that are not negative.
    // The sum reads cells i - 1 to i + 2, so callers must keep the cell index between 1 and n - 3
    // on each axis.
    const int i = int(x), j = int(y), k = int(z);
    double wx[4], wy[4], wz[4];
    weights(x - i, wx);
    weights(y - j, wy);
    weights(z - k, wz);
    double s = 0;
    for (int c = 0; c < 4; ++c)
        for (int b = 0; b < 4; ++b)
            for (int a = 0; a < 4; ++a)
                s += wx[a] * wy[b] * wz[c] * f(i - 1 + a, j - 1 + b, k - 1 + c);
    return s;
}

// Weights for the samples at -1, 0, 1 and 2 around the cell. At t = 0 they are 0, 1, 0, 0, so the
// curve passes through the sample; at t = 0.5 they are -1/16, 9/16, 9/16, -1/16.
void catmull_rom_reference(double t, double w[4]) {
    w[0] = -t / 2 + t * t - t * t * t / 2;
    w[1] = 1.5 * t * t * t - 2.5 * t * t + 1;
    w[2] = -1.5 * t * t * t + 2 * t * t + t / 2;
    w[3] = t * t * t / 2 - t * t / 2;
}

// At t = 0 the weights are 1/6, 2/3, 1/6, 0, so this curve smooths and does not pass through the
// samples. That is why the check at cell centres covers Catmull-Rom only.
void bspline_reference(double t, double w[4]) {
    w[0] = (1 - t) * (1 - t) * (1 - t) / 6;
    w[1] = t * t * t / 2 - t * t + 2.0 / 3;
    w[2] = 1.0 / 6 - (t * t * t - t * t - t) / 2;
    w[3] = t * t * t / 6;
}

}  // namespace

TEST(FieldSampling, TricubicMatchesTensorProductInside) {
    FieldT<float> f(8, 7, 9);
    fill_random(f, 6);
    std::mt19937 rng(7);
    // The upper ends stop just short of n - 2, which keeps the cell index at n - 3 or below: 5 for
    // 8 cells, 4 for 7 and 6 for 9. One cell further, the samplers switch to trilinear and the
    // reference would read outside the field.
    std::uniform_real_distribution<float> ux(1.0f, 5.999f), uy(1.0f, 4.999f), uz(1.0f, 6.999f);
    for (int n = 0; n < 500; ++n) {
        const float x = ux(rng), y = uy(rng), z = uz(rng);
        ASSERT_NEAR(f.sample_catmull_rom(x, y, z), tensor(f, x, y, z, catmull_rom_reference), 2e-6);
        ASSERT_NEAR(f.sample_bspline(x, y, z), tensor(f, x, y, z, bspline_reference), 2e-6);
    }
    // Catmull-Rom interpolates: at cell centres it is the cell.
    for (int k = 1; k <= 6; ++k)
        for (int j = 1; j <= 4; ++j)
            for (int i = 1; i <= 5; ++i) ASSERT_EQ(f.sample_catmull_rom(i, j, k), f(i, j, k));
}

// Outside 1 <= cell <= n-3 on any axis the tricubic samplers are exactly the
// clamped trilinear sampler.
TEST(FieldSampling, TricubicFallsBackToLinearNearAndOutsideFaces) {
    FieldT<float> f(8, 7, 9);
    fill_random(f, 8);
    // Cells 1..5, 1..4 and 1..6 are the cubic range for this size, and each position leaves it on
    // at least one axis: 6.0 is cell 6 in x, 5.2 is cell 5 in y, and 0.9 is cell 0. The value 1e20
    // does not fit an int, so the position has to be clamped before it is converted.
    const Vec3f positions[] = {
        {0.5f, 2.0f, 2.0f},   {6.0f, 2.5f, 3.0f},   {6.7f, 2.5f, 3.0f},  {2.5f, 0.9f, 3.0f},
        {2.5f, 5.2f, 3.0f},   {2.5f, 2.0f, 0.1f},   {2.5f, 2.0f, 7.5f},  {-0.5f, 2.0f, 2.0f},
        {20.0f, -3.0f, 40.0f}, {kNaN, 2.0f, 2.0f},  {2.0f, 2.0f, 1e20f}, {2.0f, -1e20f, 2.0f},
    };
    for (const Vec3f& p : positions) {
        // The comparison is exact, so the fallback has to produce the very same float as
        // sample_linear.
        const float linear = f.sample_linear(p[0], p[1], p[2]);
        for (const auto& s : clamped_samplers())
            EXPECT_EQ(s.sample(f, p[0], p[1], p[2]), linear)
                << s.name << " at " << p[0] << "," << p[1] << "," << p[2];
    }
}

TEST(FieldSampling, MonotoneCubicRows) {
    // The arguments are four neighbouring samples and a fraction t; the curve runs from the second
    // sample at t = 0 to the third at t = 1.
    EXPECT_EQ(monotone_cubic_1d(0, 0, 1, 1, 0.5f), 0.5f);
    // Rising segment with a falling neighbour: the slope at p2 becomes 0, so
    // the segment arrives flat instead of falling back to the straight line.
    const float t = 0.9f;
    // Hermite cubic from 0 to 1 with start slope (1 - 0) / 2 = 0.5 and end slope 0. The central
    // slope at the end would be (-1 - 0) / 2 = -0.5, against the rise, and is dropped. At t = 0.9
    // this gives 0.9765, above the straight line's 0.9.
    const float flat_end = ((-1.5f * t + 2.0f) * t + 0.5f) * t;
    EXPECT_NEAR(monotone_cubic_1d(0, 0, 1, -1, t), flat_end, 1e-6f);
    EXPECT_GT(monotone_cubic_1d(0, 0, 1, -1, t), t);
    // Equal middle samples: flat, whatever the neighbours.
    EXPECT_EQ(monotone_cubic_1d(-5, 2, 2, 9, 0.3f), 2.0f);

    // Correcting slopes of the wrong sign would not be enough for {10, 0, 1, 10}. Its start slope
    // is dropped, but the end slope is (10 - 0) / 2 = 5 and has the right sign; the plain cubic
    // 3t^3 - 2t^2 is then about -0.1 at t = 0.3, below both middle samples.
    const float rows[][4] = {{0, 0, 1, 1},  {0, 0, 1, -1}, {3, 0, 1, 0},  {0, 1, 0, 1},
                             {-2, 5, 4, 9}, {1, 1, 1, 1},  {10, 0, 1, 10}, {0, 1, 1.1f, 0}};
    for (const auto& r : rows)
        for (int n = 0; n <= 64; ++n) {
            // Steps of 1/64 are exact in float, and both ends, t = 0 and t = 1, are included.
            const float v = monotone_cubic_1d(r[0], r[1], r[2], r[3], n / 64.0f);
            ASSERT_GE(v, std::min(r[1], r[2]));
            ASSERT_LE(v, std::max(r[1], r[2]));
        }
}

TEST(FieldSampling, MonotoneCubicStaysWithinItsCellCorners) {
    FieldT<float> f(9, 8, 7);
    fill_random(f, 9);
    f(4, 4, 3) = 50.0f;  // a spike that makes unlimited cubics ring
    std::mt19937 rng(10);
    std::uniform_real_distribution<float> ux(0.0f, 8.0f), uy(0.0f, 7.0f), uz(0.0f, 6.0f);
    for (int n = 0; n < 3000; ++n) {
        const float x = ux(rng), y = uy(rng), z = uz(rng);
        // A position on the last cell centre belongs to the cell before it: x = 8 gives min(8, 7)
        // = 7, with corners 7 and 8. Without the limit the corner loop would read index 9.
        const int i = std::min(int(x), 7), j = std::min(int(y), 6), k = std::min(int(z), 5);
        float lo = 1e30f, hi = -1e30f;
        for (int c = 0; c < 8; ++c) {
            // The three bits of c pick the corner: bit 0 steps in x, bit 1 in y and bit 2 in z, so
            // c = 5 is the corner (1, 0, 1).
            const float v = f(i + (c & 1), j + (c >> 1 & 1), k + (c >> 2));
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        const float v = f.sample_monotone_cubic(x, y, z);
        // No tolerance is given, so rounding may not carry the result past the corner values
        // either.
        ASSERT_GE(v, lo) << x << "," << y << "," << z;
        ASSERT_LE(v, hi) << x << "," << y << "," << z;
    }
}

// ---- bound sampler -------------------------------------------------------------------------

TEST(FieldSampler, ModesAndUnboundSampler) {
    auto f = std::make_shared<FieldT<float>>(8, 7, 6);
    fill_random(*f, 11);
    const MField field(f);
    FieldSampler s;
    // A sampler with nothing bound answers 0, and a refused bind of an empty MField leaves it that
    // way.
    EXPECT_EQ(s.sample(Vec3f{2, 2, 2}), 0.0f);
    EXPECT_FALSE(s.bind(MField(), 0));
    EXPECT_EQ(s.sample(Vec3f{2, 2, 2}), 0.0f);

    // The last z index is 5, so 5.01 lies only just outside; the other outside point is half a
    // cell before x = 0.
    const Vec3f inside{2.3f, 3.6f, 2.1f}, outside{-0.5f, 3.0f, 2.0f}, far{3.0f, 3.0f, 5.01f};
    ASSERT_TRUE(s.bind(field, FieldSampler::TRILINEAR));
    EXPECT_EQ(s.cpu_field(), f.get());
    EXPECT_EQ(s.sample(inside), f->sample_linear(2.3f, 3.6f, 2.1f));
    // In this mode a position outside the field gives 0, as sample_linear_or does with a default
    // of 0. The cubic modes below clamp to the border instead.
    EXPECT_EQ(s.sample(outside), 0.0f);
    EXPECT_EQ(s.sample(far), 0.0f);

    ASSERT_TRUE(s.bind(field, FieldSampler::BSPLINE));
    EXPECT_EQ(s.sample(inside), f->sample_bspline(2.3f, 3.6f, 2.1f));
    EXPECT_EQ(s.sample(outside), f->sample_linear(0.0f, 3.0f, 2.0f));
    // Makes sure that the clamped border value is not 0 by chance; otherwise the check above could
    // not tell this mode from the trilinear one.
    EXPECT_NE(s.sample(outside), 0.0f);

    ASSERT_TRUE(s.bind(field, FieldSampler::MONOTONE_CUBIC));
    EXPECT_EQ(s.sample(inside), f->sample_monotone_cubic(2.3f, 3.6f, 2.1f));
    EXPECT_EQ(s.sample(far), f->sample_linear(3.0f, 3.0f, 5.0f));

    // Binding with mode 5 succeeds, yet sampling gives 0 even inside the field, so the result of
    // bind alone does not show that values will come back.
    ASSERT_TRUE(s.bind(field, 5));
    EXPECT_EQ(s.sample(inside), 0.0f);

    // The sampler shares the field: it stays valid after the caller lets go.
    ASSERT_TRUE(s.bind(MField(f), 0));
    const float before = s.sample(inside);
    f.reset();
    EXPECT_EQ(s.sample(inside), before);
}

class FieldSamplerOnDevices : public test::EmulatedDevices {
protected:
    // The thread's device setting is reset and the field pool registries are cleared before the
    // base class takes down its own set-up, so nothing the test put in the pools outlives the
    // emulated devices.
    void TearDown() override {
        set_thread_device(-1);
        clear_field_pool_registries();
        EmulatedDevices::TearDown();
    }
};

TEST_F(FieldSamplerOnDevices, FieldOnTheGpuSamplesZeroAndStaysThere) {
    auto f = std::make_shared<FieldT<float>>(6, 6, 6);
    f->fill(2.0f);
    MField field(f);
    field.set_memory_type(FieldMemoryType::CUDA);
    FieldSampler s;
    EXPECT_TRUE(s.bind(field, FieldSampler::TRILINEAR));  // valid, but not sampleable
    // A null pointer here, although bind returned true, is how a caller can tell that the field
    // cannot be read on the CPU.
    EXPECT_EQ(s.cpu_field(), nullptr);
    EXPECT_EQ(s.sample(Vec3f{2, 2, 2}), 0.0f);
    EXPECT_EQ(field.memory_type(), FieldMemoryType::CUDA);  // binding moved nothing

    // After the field is moved back, the sampler is bound again before it is used; the binding
    // made while the field was on the GPU is not relied on.
    field.set_memory_type(FieldMemoryType::CPU);
    EXPECT_TRUE(s.bind(field, FieldSampler::TRILINEAR));
    EXPECT_EQ(s.sample(Vec3f{2, 2, 2}), 2.0f);
}

// ---- MAC refinement ---------------------------------------------------------------------------

namespace {

// Describes one refinement method, so that the three components go through the same tests. own
// also fixes which axis has the extra face and the different offset.
struct MacCase {
    std::string name;
    int own;  // 0 u, 1 v, 2 w
    // The line of field.cpp named in the exception text when the sizes do not fit. It has to
    // follow when the check moves in that source.
    int line;
    std::function<void(FieldT<float>& fine, const FieldT<float>& coarse, int a)> run;
};

const std::vector<MacCase>& mac_cases() {
    static const std::vector<MacCase> c = {
        {"u", 0, 403, [](auto& f, auto& c, int a) { f.upsample_mac_u(c, a); }},
        {"v", 1, 444, [](auto& f, auto& c, int a) { f.upsample_mac_v(c, a); }},
        {"w", 2, 485, [](auto& f, auto& c, int a) { f.upsample_mac_w(c, a); }},
    };
    return c;
}

// Each comparison adds 1 when true, so only the component's own axis grows by one face: 10 cells
// per axis with own = 0 gives (11, 10, 10).
Int3 component_dims(Int3 cells, int own) {
    return {cells.x + (own == 0), cells.y + (own == 1), cells.z + (own == 2)};
}

}  // namespace

TEST(FieldUpsampleMac, RequiresRefinedDimensions) {
    for (const MacCase& c : mac_cases()) {
        SCOPED_TRACE(c.name);
        const Int3 coarse_dims = component_dims({10, 10, 10}, c.own);  // u: (11, 10, 10)
        // One border cell on each side is not refined, so 10 cells at factor 2 become 2 * (10 - 2)
        // + 2 = 18.
        const Int3 fine_dims = component_dims({18, 18, 18}, c.own);    // u: (19, 18, 18)
        FieldT<float> coarse(coarse_dims), fine(fine_dims);
        coarse.fill(1.0f);
        fine.fill(-1.0f);
        EXPECT_NO_THROW(c.run(fine, coarse, 2));

        // Makes one axis at a time too long by a single entry, so a check that skipped an axis
        // would let its case through.
        for (int axis = 0; axis < 3; ++axis) {
            Int3 wrong = fine_dims;
            (axis == 0 ? wrong.x : axis == 1 ? wrong.y : wrong.z) += 1;
            FieldT<float> bad(wrong);
            bad.fill(-1.0f);
            try {
                c.run(bad, coarse, 2);
                // Records the failure and goes on, so the remaining axes and components are still
                // tried.
                ADD_FAILURE() << "no exception for axis " << axis;
            } catch (const FieldDimensionMismatchException& e) {
                EXPECT_EQ(std::string(e.what()), "FieldDimensionMismatchException in "
                                                 "Core/math/field.cpp:" +
                                                     std::to_string(c.line) + ": ");
            }
            // The coarse field holds 1, so any refined value stored before the throw would raise
            // the maximum above -1.
            EXPECT_EQ(bad.max(), -1.0f);
        }
    }
}

TEST(FieldUpsampleMac, FactorOneCopiesTheCoarseComponent) {
    for (const MacCase& c : mac_cases()) {
        FieldT<float> coarse(component_dims({6, 5, 4}, c.own)), fine(coarse.dims());
        fill_random(coarse, 12);
        fine.fill(0.0f);
        // Factor 1 gives 1 * (n - 2) + 2 = n, so both fields have the same size. The comparison
        // covers the whole storage, so border entries and padding must be copied too, unlike with
        // the larger factors below.
        c.run(fine, coarse, 1);
        for (int64_t i = 0; i < coarse.element_count(); ++i)
            ASSERT_EQ(fine.data()[i], coarse.data()[i]) << c.name;
    }
}

// A coarse component that is linear in its index coordinates refines to the
// same function at the prescribed positions: l/a + 1/2 on the component's
// own axis, l/a + 1/(2a) on the others. The border entries keep their values.
TEST(FieldUpsampleMac, LinearComponentRefinesAtFacePositions) {
    // Slopes of different size and sign on the three axes make an offset applied to the wrong axis
    // visible.
    const auto g = [](double x, double y, double z) { return 0.5 * x - 0.25 * y + 2.0 * z + 1.0; };
    for (const MacCase& c : mac_cases()) {
        for (int a : {2, 3}) {
            SCOPED_TRACE(c.name + " factor " + std::to_string(a));
            const Int3 cells{7, 6, 8};
            // For factor 2 this gives 12, 10 and 14 cells, for factor 3 it gives 17, 14 and 20.
            // Other sizes would be refused with an exception.
            const Int3 fine_cells{a * (cells.x - 2) + 2, a * (cells.y - 2) + 2, a * (cells.z - 2) + 2};
            FieldT<float> coarse(component_dims(cells, c.own)), fine(component_dims(fine_cells, c.own));
            fill_cells(coarse, [&](int i, int j, int k) { return float(g(i, j, k)); });
            // The ramp stays above -7 over this grid, so the value marks entries that were never
            // written.
            fine.fill(-7.0f);
            c.run(fine, coarse, a);
            const Int3 fd = fine.dims(), cd = coarse.dims();
            for (int n = 0; n < fd.z; ++n)
                for (int m = 0; m < fd.y; ++m)
                    for (int l = 0; l < fd.x; ++l) {
                        // Goes by the component's dimensions, not the cells', so along its own
                        // axis the border is the first and the last face.
                        const bool border = l == 0 || m == 0 || n == 0 || l == fd.x - 1 ||
                                            m == fd.y - 1 || n == fd.z - 1;
                        if (border) {
                            ASSERT_EQ(fine(l, m, n), -7.0f);
                            continue;
                        }
                        // For u at factor 2, l = 3 lies at 3/2 + 1/2 = 2.0 in coarse faces, while
                        // m = 3 lies at 3/2 + 1/4 = 1.75 in coarse cells.
                        const double p[3] = {
                            double(l) / a + (c.own == 0 ? 0.5 : 0.5 / a),
                            double(m) / a + (c.own == 1 ? 0.5 : 0.5 / a),
                            double(n) / a + (c.own == 2 ? 0.5 : 0.5 / a)};
                        const bool inside = p[0] <= cd.x - 1 + 1e-6 && p[1] <= cd.y - 1 + 1e-6 &&
                                            p[2] <= cd.z - 1 + 1e-6;
                        // At factor 3 the positions are multiples of 1/6, most of which have no
                        // exact binary form, so a small tolerance is needed.
                        ASSERT_NEAR(fine(l, m, n), inside ? g(p[0], p[1], p[2]) : 0.0, 2e-5)
                            << l << "," << m << "," << n;
                    }
        }
    }
}
