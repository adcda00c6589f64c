/*
 * Checks the numerical steps behind the upres turbulence on small CPU fields, with no manager or
 * cache involved. Texture builds coordinates with a known linear distortion, and Turbulence feeds
 * them with an energy field through upres_turbulence_cpu and keeps the fine result and the
 * distortion measure. The remaining tests call the Jacobian, the coordinate reset and the energy
 * directly. One noise generator is shared by all tests and set up again by each generator_for
 * call, so its settings hold only until the next call.
 */
#include "Core/simulation/upres/upres_velocity.h"

#include <gtest/gtest.h>

#include <cmath>

#include "Core/simulation/modules/curl_noise_cells.h"
#include "Core/simulation/modules/curl_noise_field.h"
#include "Core/simulation/pipeline/simulation_parameters.h"
#include "Core/util/common/exception.h"
#include "tests/Core/simulation/fluid_test_fields.h"

using namespace nbx;
using nbx::test::for_cells;

namespace {

// Three different sizes, so swapped axes do not go unnoticed. Without the border planes 5 x 4 x 6
// = 120 cells remain.
const Int3 kCoarse{7, 6, 8};

// Texture fields holding their cells' own positions shifted by origin, then
// mapped through the linear map m (rows: texture fields).
struct Texture {
    FieldT<float> x{kCoarse}, y{kCoarse}, z{kCoarse};

    // With the default identity map each cell holds its own position. The derivative of field r
    // along axis a is m[r][a] everywhere, and origin adds only a constant, which differences
    // cancel.
    explicit Texture(const float (&m)[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
                     Int3 origin = {0, 0, 0}) {
        FieldT<float>* f[3] = {&x, &y, &z};
        for_cells(x, [&](int i, int j, int k) {
            const float p[3] = {float(i + origin.x), float(j + origin.y), float(k + origin.z)};
            for (int r = 0; r < 3; ++r)
                (*f[r])(i, j, k) = m[r][0] * p[0] + m[r][1] * p[1] + m[r][2] * p[2];
        });
    }
};

// Returns the shared generator, set up for this factor and amplitude. The reference always shows
// the latest call's settings, so read them before calling again.
NoiseGenerator& generator_for(int factor, double amplitude = 1.0) {
    // The noise is initialised once, on the first call, and the generator is never deleted.
    static NoiseGenerator* g = [] {
        auto* n = new NoiseGenerator;
        n->noise.init();
        return n;
    }();
    SimulationParameters p;
    p.upres_factor = factor;
    p.upres_noise_amplitude = amplitude;
    set_upres_noise(*g, p);
    return *g;
}

struct Turbulence {
    FieldT<float> x, y, z, measure{kCoarse};

    Turbulence(const Texture& t, const FieldT<float>& energy, int factor) {
        // Each inner coarse cell gives factor fine cells per axis, plus one border cell on each
        // side. Factor 2 turns 7 x 6 x 8 into 12 x 10 x 14, the same rule as upres_box.
        const Int3 fine{factor * (kCoarse.x - 2) + 2, factor * (kCoarse.y - 2) + 2,
                        factor * (kCoarse.z - 2) + 2};
        x.resize(fine);
        y.resize(fine);
        z.resize(fine);
        upres_turbulence_cpu(x, y, z, measure, energy, t.x, t.y, t.z, factor,
                             generator_for(factor));
    }
    // Counts a cell once if any of its three components is nonzero.
    int nonzero() const {
        int count = 0;
        for_cells(x, [&](int i, int j, int k) {
            count += x(i, j, k) != 0.0f || y(i, j, k) != 0.0f || z(i, j, k) != 0.0f;
        });
        return count;
    }
};

FieldT<float> constant_energy(float e) {
    FieldT<float> f(kCoarse);
    f.fill(e);
    return f;
}

}  // namespace

TEST(UpresVelocity, OneOctavePerDoublingOfTheFactor) {
    // The base 2 logarithm of the factor, rounded down: factor 3 has not yet doubled twice and
    // gets one octave like factor 2.
    const int expected[] = {0, 1, 1, 2};
    for (int s = 1; s <= 4; ++s)
        EXPECT_EQ(curl_noise_cell::octave_count(generator_for(s).octaves), expected[s - 1]) << s;
    const NoiseGenerator& g = generator_for(2, 0.7);
    EXPECT_EQ(g.frequency, 2.0f);
    // A time frequency of zero keeps the noise pattern from changing with time.
    EXPECT_EQ(g.time_frequency, 0.0f);
    EXPECT_EQ(g.amplitude, 0.7f);
}

TEST(UpresVelocity, DistortionOfTheTextureCoordinates) {
    struct Case {
        float m[3][3];
        float measure;
    };
    // Stretching by 2 and squeezing to a quarter both raise the measure, to 2 and 4, while a
    // rotation leaves it at 1. The last map has a row of zeros, for which the measure is 10 and
    // not infinite.
    const Case cases[] = {
        {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, 1.0f},           // untouched
        {{{2, 0, 0}, {0, 1, 0}, {0, 0, 1}}, 2.0f},           // stretched by 2
        {{{1, 0, 0}, {0, 0.25f, 0}, {0, 0, 1}}, 4.0f},       // squeezed by 4
        {{{0, 1, 0}, {-1, 0, 0}, {0, 0, 1}}, 1.0f},          // turned: one real root
        {{{1e-4f, 0, 0}, {0, 0, 0}, {0, 0, 1e-4f}}, 10.0f},  // all but gone
    };
    for (const Case& c : cases) {
        const Texture t(c.m, Int3{5, -3, 2});
        // The two opposite corners of the interior and one cell between them, so cells beside the
        // border planes are covered too.
        for (Int3 p : {Int3{1, 1, 1}, Int3{3, 2, 4}, Int3{5, 4, 6}}) {
            const TextureJacobian j = texture_jacobian(t.x, t.y, t.z, p.x, p.y, p.z);
            for (int r = 0; r < 3; ++r)
                for (int a = 0; a < 3; ++a) EXPECT_NEAR(j.m[r][a], c.m[r][a], 1e-6f);
            EXPECT_NEAR(texture_distortion(j), c.measure, 1e-4f * c.measure) << c.measure;
        }
    }
}

TEST(UpresVelocity, JacobianNeverReadsAcrossTheBorderPlanes) {
    Texture t;
    for (FieldT<float>* f : {&t.x, &t.y, &t.z}) {
        // A difference that read one of these border values would be off by a huge amount, so
        // cells next to the border must take theirs from inside.
        f->set_border(1e6f, 0);
    }
    for (Int3 p : {Int3{1, 1, 1}, Int3{kCoarse.x - 2, kCoarse.y - 2, kCoarse.z - 2}}) {
        const TextureJacobian j = texture_jacobian(t.x, t.y, t.z, p.x, p.y, p.z);
        for (int r = 0; r < 3; ++r)
            for (int a = 0; a < 3; ++a) EXPECT_EQ(j.m[r][a], r == a ? 1.0f : 0.0f);
    }
}

TEST(UpresVelocity, TurbulenceOnlyWithOctavesEnergyAndUndistortedCoordinates) {
    const Texture plain;
    EXPECT_EQ(Turbulence(plain, constant_energy(1.0f), 1).nonzero(), 0);
    const Turbulence two(plain, constant_energy(1.0f), 2);
    // Every fine cell of the interior coarse cells.
    EXPECT_EQ(two.nonzero(), 8 * (kCoarse.x - 2) * (kCoarse.y - 2) * (kCoarse.z - 2));
    // Energy exactly at the floor still gives nothing; it has to be above it.
    EXPECT_EQ(Turbulence(plain, constant_energy(kUpresEnergyFloor), 2).nonzero(), 0);

    const float stretched[3][3] = {{2, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    const Turbulence distorted(Texture(stretched), constant_energy(1.0f), 2);
    // A measure of 2 is already too distorted, so no turbulence is added although the energy is
    // sufficient.
    EXPECT_EQ(distorted.nonzero(), 0);
    for_cells(distorted.measure, [&](int i, int j, int k) {
        const bool interior =
            i > 0 && j > 0 && k > 0 && i < kCoarse.x - 1 && j < kCoarse.y - 1 && k < kCoarse.z - 1;
        // The measure is still written where the turbulence is suppressed. Border cells have none
        // and read 0.
        EXPECT_FLOAT_EQ(distorted.measure(i, j, k), interior ? 2.0f : 0.0f);
    });

    // The turbulence grows with the energy.
    const Turbulence strong(plain, constant_energy(3.0f), 2);
    for_cells(two.x, [&](int i, int j, int k) {
        // The growth is linear: three times the energy gives three times the turbulence in each
        // cell.
        EXPECT_NEAR(strong.x(i, j, k), 3.0f * two.x(i, j, k), 1e-6f);
    });

    // One plane too many along z, which must throw and not be read with the wrong size.
    FieldT<float> wrong(Int3{kCoarse.x, kCoarse.y, kCoarse.z + 1});
    EXPECT_THROW(Turbulence(plain, wrong, 2), FieldDimensionMismatchException);
}

TEST(UpresVelocity, DistortedCoordinatesAreReset) {
    const Int3 origin{4, -2, 9};
    const float stretched[3][3] = {{2, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    Texture t(stretched, origin);
    FieldT<float> measure(kCoarse);
    measure.fill(1.0f);
    // This cell and the next are above the limit and get reset, while a measure of 1 leaves the
    // coordinates alone.
    measure(2, 3, 4) = 2.0f;
    measure(1, 1, 1) = 7.5f;
    measure(0, 0, 0) = 9.0f;  // border cells are never reset themselves
    const Texture before(stretched, origin);
    regenerate_texture_coordinates(t.x, t.y, t.z, measure, origin);
    for (Int3 p : {Int3{2, 3, 4}, Int3{1, 1, 1}}) {
        // A reset cell holds its own position plus the origin again: x at (2, 3, 4) becomes 2 + 4
        // = 6, where the stretched map had 12.
        EXPECT_EQ(t.x(p.x, p.y, p.z), float(p.x + origin.x));
        EXPECT_EQ(t.y(p.x, p.y, p.z), float(p.y + origin.y));
        EXPECT_EQ(t.z(p.x, p.y, p.z), float(p.z + origin.z));
    }
    EXPECT_EQ(t.x(3, 3, 4), before.x(3, 3, 4));
    // Border planes copy the plane inside.
    EXPECT_EQ(t.x(0, 1, 1), t.x(1, 1, 1));
    // A corner lies on three border planes and still ends up with the value of the nearest inner
    // cell.
    EXPECT_EQ(t.x(0, 0, 0), t.x(1, 1, 1));
    EXPECT_EQ(t.y(3, kCoarse.y - 1, 4), t.y(3, kCoarse.y - 2, 4));
}

TEST(UpresVelocity, EnergyIsTheFinestBandOfTheSquaredSpeed) {
    // A uniform velocity has no fine band: next to no energy anywhere (the
    // published analysis filter sums to 1 only to about 3e-6).
    test::Mac uniform(kCoarse);
    uniform.u.fill(2.0f);
    uniform.v.fill(-1.0f);
    FieldT<float> energy, scratch;
    upres_energy_cpu(energy, scratch, uniform.u, uniform.v, uniform.w);
    ASSERT_EQ(energy.dims(), kCoarse);
    for_cells(energy, [&](int i, int j, int k) { EXPECT_LT(energy(i, j, k), 1e-2f); });

    // A checkerboard speed is all fine band.
    test::Mac checker(kCoarse);
    // The pattern alternates along j and k but not along i, so the two u faces of a cell agree.
    // Alternating along i, their average would be 0.5 everywhere and the pattern would vanish.
    for_cells(checker.u,
              [&](int i, int j, int k) { checker.u(i, j, k) = ((j + k) % 2) ? 1.0f : 0.0f; });
    upres_energy_cpu(energy, scratch, checker.u, checker.v, checker.w);
    float largest = 0.0f;
    for_cells(energy, [&](int i, int j, int k) {
        // The energy may not go negative, even though a fine band in itself swings both ways
        // around zero.
        EXPECT_GE(energy(i, j, k), 0.0f);
        largest = std::max(largest, energy(i, j, k));
    });
    EXPECT_GT(largest, 0.3f);
}
