#include "Core/simulation/modules/curl_noise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "Core/math/rational_spline.h"
#include "Core/simulation/modules/curl_noise_field.h"
#include "Core/util/common/exception.h"
#include "tests/Core/simulation/modules/velocity_force_fixture.h"

using namespace nbx;
using nbx::test::for_cells;
using nbx::test::Mac;

namespace {

const Int3 kCells{10, 9, 8};

// One generator for the field tests, its tile built once (as the force
// builds its own), with the settings of the record's defaults but the
// frequency and the given octave count.
NoiseGenerator& base_generator(float octaves = 1.0f) {
    static NoiseGenerator* g = [] {
        auto* n = new NoiseGenerator;
        n->noise.init();
        n->frequency = 0.37f;
        return n;
    }();
    g->octaves = octaves;
    return *g;
}

struct NoiseFields {
    FieldT<float> x{kCells}, y{kCells}, z{kCells};

    explicit NoiseFields(const NoiseGenerator& g, const FieldT<float>* channel = nullptr,
                         const RationalSpline& spline = RationalSpline()) {
        curl_noise_cpu(x, y, z, channel, spline, g);
    }
    bool all_zero() const {
        bool zero = true;
        for_cells(x, [&](int i, int j, int k) {
            zero &= x(i, j, k) == 0.0f && y(i, j, k) == 0.0f && z(i, j, k) == 0.0f;
        });
        return zero;
    }
    bool same(const NoiseFields& o) const {
        return test::same_bits(x, o.x) && test::same_bits(y, o.y) && test::same_bits(z, o.z);
    }
};

struct NoiseForce : test::ForceFixture {
    CurlNoise noise{&manager};

    NoiseForce() {
        manager.params.noise_amplitude = 0.5f;
        manager.params.noise_frequency = 0.3f;
        manager.params.noise_octaves = 2.0f;
        manager.params.time_step = 0.1;
        set_velocity(Mac(kCells));
    }
    // The change one call makes to a zero velocity at simulated time t.
    Mac step_at(double t) {
        set_velocity(Mac(kCells));
        manager.params.frame_start_time = t;
        noise.addForces(velocity);
        return velocity_now();
    }
};

}  // namespace

TEST(CurlNoise, NoAmplitudeChangesNothingAndDoesNotAnimate) {
    for (float amplitude : {0.0f, -1.0f}) {
        NoiseForce f;
        f.manager.params.noise_amplitude = amplitude;
        const Mac after = f.step_at(3.0);
        EXPECT_TRUE(test::same_bits(after, Mac(kCells)));
        EXPECT_EQ(f.noise.generator.time, 0.0f);
        EXPECT_EQ(f.noise.generator.noise.level, -2);
    }
}

TEST(CurlNoise, PointWithoutPositiveAmplitudeIsZero) {
    const WaveletNoise& tile = base_generator().noise;
    for (float a : {0.0f, -2.0f, std::numeric_limits<float>::quiet_NaN()}) {
        const Vec3f c = curl_noise_at(Vec3f{3.2f, 1.7f, 9.4f}, tile, a, 1.0f, 3.0f, 0.5f, 997.0f);
        EXPECT_EQ(c[0], 0.0f);
        EXPECT_EQ(c[1], 0.0f);
        EXPECT_EQ(c[2], 0.0f);
    }
}

TEST(CurlNoise, OctaveCountIsTruncated) {
    auto with_octaves = [](float n) { return NoiseFields(base_generator(n)); };
    EXPECT_TRUE(with_octaves(0.9f).all_zero());
    const NoiseFields two = with_octaves(2.0f);
    EXPECT_FALSE(two.all_zero());
    EXPECT_TRUE(with_octaves(2.5f).same(two));
    EXPECT_FALSE(with_octaves(1.0f).same(two));
}

// Inside one cell of the noise tile the potentials are polynomials of low
// degree, so a central difference of the noise velocity is its derivative up
// to rounding, and the divergence of a curl vanishes.
TEST(CurlNoise, NoiseIsDivergenceFree) {
    const WaveletNoise& tile = base_generator().noise;
    const float e = 1.0f / 64.0f;
    for (float octaves : {1.0f, 3.0f})
        for (int i = 1; i < 6; ++i)
            for (int j = 1; j < 6; ++j) {
                const Vec3f p{float(i), float(j), float(i + 2 * j)};
                float div = 0.0f, scale = 0.0f;
                for (int a = 0; a < 3; ++a) {
                    Vec3f lo = p, hi = p;
                    lo[a] -= e;
                    hi[a] += e;
                    const float d =
                        (curl_noise_at(hi, tile, 1.0f, 1.0f, octaves, 0.5f, 997.0f)[a] -
                         curl_noise_at(lo, tile, 1.0f, 1.0f, octaves, 0.5f, 997.0f)[a]) /
                        (2.0f * e);
                    div += d;
                    scale += std::fabs(d);
                }
                EXPECT_GT(scale, 1e-2f);
                EXPECT_LT(std::fabs(div), 1e-4f * scale + 1e-5f) << i << "," << j << " " << octaves;
            }
}

TEST(CurlNoise, ChannelScalesTheAmplitudeThroughTheCurve) {
    FieldT<float> channel(kCells);
    test::fill_random(channel, 4);
    RationalSpline zero, one, none;
    zero.add_knot(0.0f, 0.0f, 0, 0);
    one.add_knot(0.0f, 1.0f, 0, 0);
    const NoiseFields plain(base_generator());
    EXPECT_TRUE(NoiseFields(base_generator(), &channel, zero).all_zero());
    EXPECT_TRUE(NoiseFields(base_generator(), &channel, none).all_zero());
    EXPECT_TRUE(NoiseFields(base_generator(), &channel, one).same(plain));

    FieldT<float> wrong(Int3{kCells.x + 1, kCells.y, kCells.z});
    EXPECT_THROW(NoiseFields(base_generator(), &wrong, one), FieldDimensionMismatchException);
}

TEST(CurlNoise, PatternMovesWithTimeOnlyAtATimeFrequency) {
    NoiseForce still;
    still.manager.params.noise_time_frequency = 0.0f;
    const Mac a = still.step_at(0.25);
    EXPECT_FALSE(test::same_bits(a, Mac(kCells)));
    EXPECT_TRUE(test::same_bits(still.step_at(0.6), a));

    NoiseForce moving;
    moving.manager.params.noise_time_frequency = 1.0f;
    EXPECT_TRUE(test::same_bits(moving.step_at(0.0), a));
    EXPECT_FALSE(test::same_bits(moving.step_at(0.6), a));
    EXPECT_EQ(moving.noise.generator.time, 0.6f);
}

// A time that runs back (a time scale turned negative, two levels a frame
// here) gives at every step the force of a run set up at that time, as a
// continue is: a move back resumes from the generator's kept states
// without changing a bit, also after a way forward, and a way forward
// after it.
TEST(CurlNoise, ATimeRunningBackGivesTheForceOfARunSetUpThere) {
    const struct {
        const char* what;
        std::vector<double> times;
    } cases[] = {
        {"back two levels a frame", {30.5, 28.5, 26.5, 24.5, 22.5, 20.5, 18.5, 16.5, 14.5, 12.5, 10.5, 8.5, 6.5}},
        {"forward, then back and forward", {0.25, 1.5, 2.75, 9.5, 17.25, 11.5, 5.75, 3.5, 7.25, 6.5, 0.5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NoiseForce walked;
        walked.manager.params.noise_time_frequency = 1.0f;
        for (double t : c.times) {
            const Mac a = walked.step_at(t);
            NoiseForce fresh;
            fresh.manager.params.noise_time_frequency = 1.0f;
            EXPECT_TRUE(test::same_bits(a, fresh.step_at(t))) << "at " << t;
        }
    }
}

// Each face gains the step times the mean noise of its two cells.
TEST(CurlNoise, ForceIsTheNoiseAsAnAcceleration) {
    NoiseForce f;
    f.manager.params.noise_time_frequency = 0.0f;
    Mac after = f.step_at(0.0);
    NoiseFields n(f.noise.generator);
    const float half = 0.05f;
    for (int k = 2; k < kCells.z - 2; ++k)
        for (int j = 2; j < kCells.y - 2; ++j)
            for (int i = 2; i < kCells.x - 2; ++i) {
                EXPECT_EQ(after.u(i, j, k), half * (n.x(i - 1, j, k) + n.x(i, j, k)));
                EXPECT_EQ(after.v(i, j, k), half * (n.y(i, j - 1, k) + n.y(i, j, k)));
                EXPECT_EQ(after.w(i, j, k), half * (n.z(i, j, k - 1) + n.z(i, j, k)));
            }
    EXPECT_FALSE(f.noise.addDivergence(f.velocity.u));
}

// The noise belongs to the container: a domain that has grown on its low
// sides gives every container cell the force the smaller domain gave it, and
// a noise offset moves the pattern as a domain corner at that offset does.
TEST(CurlNoise, PatternStaysWithTheContainerWhenTheDomainGrows) {
    // The change a call makes, at one time, to a zero velocity of a domain
    // whose lowest container cell is `corner`.
    NoiseForce f;
    f.manager.params.frame_start_time = 0.75;
    auto force = [&f](Int3 corner, Int3 cells, Vec3f offset) {
        f.manager.params.noise_offset = offset;
        f.manager.params.domain_box =
            IntBox{corner, {corner.x + cells.x - 1, corner.y + cells.y - 1, corner.z + cells.z - 1}};
        f.set_velocity(Mac(cells));
        f.noise.addForces(f.velocity);
        return f.velocity_now();
    };
    const Int3 grown{16, 14, 13};
    const Mac whole = force({0, 0, 0}, grown, {0.0f, 0.0f, 0.0f});
    for (Int3 corner : {Int3{5, 0, 0}, Int3{5, 2, 3}}) {
        SCOPED_TRACE(testing::Message() << corner.x << "," << corner.y << "," << corner.z);
        const Int3 cells{grown.x - corner.x, grown.y - corner.y, grown.z - corner.z};
        const Mac small = force(corner, cells, {0.0f, 0.0f, 0.0f});
        // Faces whose two cells both take the force in either domain.
        int compared = 0, moved = 0;
        for (int k = 3; k <= cells.z - 3; ++k)
            for (int j = 3; j <= cells.y - 3; ++j)
                for (int i = 3; i <= cells.x - 3; ++i) {
                    const int I = i + corner.x, J = j + corner.y, K = k + corner.z;
                    EXPECT_FLOAT_EQ(small.u(i, j, k), whole.u(I, J, K));
                    EXPECT_FLOAT_EQ(small.v(i, j, k), whole.v(I, J, K));
                    EXPECT_FLOAT_EQ(small.w(i, j, k), whole.w(I, J, K));
                    ++compared;
                    moved += small.u(i, j, k) != 0.0f;
                }
        EXPECT_GT(compared, 100);
        EXPECT_GT(moved, compared / 2);

        const Vec3f offset{float(corner.x), float(corner.y), float(corner.z)};
        EXPECT_TRUE(test::same_bits(force({0, 0, 0}, cells, offset), small));
    }
}
