#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "Core/math/noise/wavelet_noise.h"

using namespace nbx;

namespace {

double sum_of(const FieldT<float>& f, const std::function<double(float)>& g) {
    double s = 0.0;
    for (int z = 0; z < f.nz(); ++z)
        for (int y = 0; y < f.ny(); ++y)
            for (int x = 0; x < f.nx(); ++x) s += g(f(x, y, z));
    return s;
}

bool same_cells(const FieldT<float>& a, const FieldT<float>& b) {
    if (a.dims() != b.dims()) return false;
    for (int z = 0; z < a.nz(); ++z)
        for (int y = 0; y < a.ny(); ++y)
            for (int x = 0; x < a.nx(); ++x)
                if (a(x, y, z) != b(x, y, z)) return false;
    return true;
}

void fill_tile(WaveletNoise& noise, int n, const std::function<float(int, int, int)>& f) {
    noise.tile.resize(n, n, n);
    for (int z = 0; z < n; ++z)
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) noise.tile(x, y, z) = f(x, y, z);
}

// The quadratic B-spline interpolant of the tile, evaluated here directly.
double interpolant(const WaveletNoise& noise, double px, double py, double pz) {
    const int n = noise.tile.nx();
    auto weights = [](double p, int& c, double w[3]) {
        const double q = p - 0.5;
        c = static_cast<int>(std::ceil(q));
        const double t = c - q;
        w[0] = t * t / 2;
        w[2] = (1 - t) * (1 - t) / 2;
        w[1] = 1 - w[0] - w[2];
    };
    int cx, cy, cz;
    double wx[3], wy[3], wz[3];
    weights(px, cx, wx);
    weights(py, cy, wy);
    weights(pz, cz, wz);
    auto wrap = [n](int i) { return ((i % n) + n) % n; };
    double v = 0;
    for (int k = 0; k < 3; ++k)
        for (int j = 0; j < 3; ++j)
            for (int i = 0; i < 3; ++i)
                v += wx[i] * wy[j] * wz[k] *
                     noise.tile(wrap(cx + i - 1), wrap(cy + j - 1), wrap(cz + k - 1));
    return v;
}

}  // namespace

TEST(WaveletNoise, TileEdgeIsAPowerOfTwoOfAtLeastFour) {
    const struct {
        int32_t size, edge;
    } cases[] = {{1, 4}, {2, 4}, {3, 4}, {4, 4}, {5, 8}, {-8, 8}, {0, 4}, {64, 64}, {100, 128}};
    for (const auto& c : cases) {
        WaveletNoise noise;
        FieldT<float> t;
        noise.make_tile(t, c.size);
        EXPECT_EQ(t.dims(), (Int3{c.edge, c.edge, c.edge})) << c.size;
    }
}

TEST(WaveletNoise, TileIsBandLimitedWithZeroMean) {
    WaveletNoise noise;
    noise.init();
    const FieldT<float>& t = noise.tile;
    ASSERT_EQ(t.dims(), (Int3{64, 64, 64}));
    const double cells = 64.0 * 64.0 * 64.0;
    const double mean = sum_of(t, [](float v) { return v; }) / cells;
    const double energy = sum_of(t, [](float v) { return double(v) * v; });
    const double sd = std::sqrt(energy / cells);
    EXPECT_LT(std::fabs(mean), 1e-3 * sd);

    // Down-sampling by 2 and up-sampling again keeps only the coarse band;
    // a fine-band tile has little of it.
    FieldT<float> fine, coarse;
    fine.copy_from(t);
    wavelet_detail(fine, coarse, true);
    const double kept = sum_of(coarse, [](float v) { return double(v) * v; }) / energy;
    std::printf("wavelet tile: mean %.3g, deviation %.4f, coarse energy fraction %.4f\n", mean,
                sd, kept);
    RecordProperty("coarse_energy_fraction", std::to_string(kept));
    EXPECT_LT(kept, 0.05);

    // The same measure on a smooth field keeps most of it.
    FieldT<float> smooth(64, 64, 64);
    const float k = 2.0f * 3.14159265f / 64.0f;
    for (int z = 0; z < 64; ++z)
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x) smooth(x, y, z) = std::sin(k * (3 * x + 2 * y + z));
    const double smooth_energy = sum_of(smooth, [](float v) { return double(v) * v; });
    wavelet_detail(smooth, coarse, true);
    EXPECT_GT(sum_of(coarse, [](float v) { return double(v) * v; }) / smooth_energy, 0.9);
}

TEST(WaveletNoise, FirstTileRegression) {
    // Boost's mt19937 seeded 5489 and its ziggurat normal distribution for
    // float make the tiles; these figures pin the first one.
    WaveletNoise noise;
    noise.init();
    EXPECT_EQ(noise.tile(1, 2, 3), 0.799313903f);
    const double s2 = sum_of(noise.tile, [](float v) { return double(v) * v; });
    EXPECT_NEAR(s2 / 460567.022, 1.0, 1e-6);
}

TEST(WaveletNoise, BandSplitOfConstantsAndFlatFields) {
    // The analysis filter sums to 1 (within the published rounding), so a
    // constant field is all coarse, periodic or clamped; nz = 1 skips z.
    for (bool periodic : {true, false}) {
        for (Int3 d : {Int3{8, 6, 5}, Int3{7, 9, 1}}) {
            FieldT<float> f(d), out;
            f.fill(3.0f);
            wavelet_detail(f, out, periodic);
            EXPECT_EQ(out.dims(), d);
            for (int z = 0; z < d.z; ++z)
                for (int y = 0; y < d.y; ++y)
                    for (int x = 0; x < d.x; ++x) {
                        ASSERT_NEAR(out(x, y, z), 3.0f, 1e-5f);
                        ASSERT_NEAR(f(x, y, z), 0.0f, 1e-5f);
                    }
        }
    }
}

TEST(WaveletNoise, SetOctaveReusesTilesAlongTheSequence) {
    WaveletNoise stepped;
    stepped.set_octave(0.0f, 2.25f);
    EXPECT_EQ(stepped.level, 2);
    FieldT<float> old_b;
    old_b.copy_from(stepped.tile_b);
    stepped.set_octave(0.0f, 3.5f);
    EXPECT_EQ(stepped.level, 3);
    EXPECT_TRUE(same_cells(stepped.tile_a, old_b));  // swapped, not rebuilt
    for (int i = 0; i < 64; i += 7)
        EXPECT_FLOAT_EQ(stepped.tile(i, 2 * i % 64, 5),
                        0.5f * stepped.tile_a(i, 2 * i % 64, 5) +
                            0.5f * stepped.tile_b(i, 2 * i % 64, 5));

    // Level 3 reached in one step reads the same stretch of the sequence.
    WaveletNoise jumped;
    jumped.set_octave(0.0f, 3.5f);
    EXPECT_TRUE(same_cells(jumped.tile_a, stepped.tile_a));
    EXPECT_TRUE(same_cells(jumped.tile_b, stepped.tile_b));

    // One level back: the old current tile becomes the next one.
    FieldT<float> old_a;
    old_a.copy_from(stepped.tile_a);
    stepped.set_octave(0.0f, -2.75f);  // |position| is used
    EXPECT_EQ(stepped.level, 2);
    EXPECT_TRUE(same_cells(stepped.tile_b, old_a));
    EXPECT_NEAR(stepped.tile(3, 4, 5), 0.25f * stepped.tile_a(3, 4, 5) + 0.75f * stepped.tile_b(3, 4, 5),
                1e-6f);

    // Farther away: both rebuilt.
    old_a.copy_from(stepped.tile_a);
    old_b.copy_from(stepped.tile_b);
    stepped.set_octave(0.0f, 5.2f);
    EXPECT_EQ(stepped.level, 5);
    EXPECT_FALSE(same_cells(stepped.tile_a, old_a));
    EXPECT_FALSE(same_cells(stepped.tile_a, old_b));
    EXPECT_FALSE(same_cells(stepped.tile_b, old_b));
}

// A move by several levels at once (a sub-step longer than the period)
// makes the tiles that moving one level at a time makes, forward and back,
// and leaves the engine where that leaves it: a level's tiles do not depend
// on the steps that reached it, so a continued run, which skips from the
// first level, meets the uninterrupted run's. That holds after a move back
// too (a period that grows, a time that turns back): the tiles are those a
// new record set up at the position makes, whichever checkpoint the move
// back resumed from.
TEST(WaveletNoise, AMoveBySeveralLevelsMakesTheTilesOfMovingOneAtATime) {
    const std::vector<float> paths[] = {
        {0.5f, 3.25f}, {0.5f, 2.5f, 7.75f}, {9.5f, 4.25f}, {6.5f, 3.5f, 0.25f}, {1.5f, 6.5f, 2.5f, 9.0f},
        {2.5f, 1.5f, 0.5f, 1.25f},
        // Back across several checkpoints, and back to a level between
        // two of them, after the way forward kept them or a move back did.
        {0.5f, 13.5f, 11.25f, 6.5f, 9.5f, 2.5f}, {13.5f, 11.5f, 9.5f, 7.5f, 5.5f, 3.5f, 1.5f},
    };
    for (const std::vector<float>& path : paths) {
        std::string text;
        for (float p : path) text += std::to_string(p) + " ";
        SCOPED_TRACE("positions " + text);
        WaveletNoise jumped, stepped;
        jumped.size = stepped.size = 8;
        for (float p : path) {
            jumped.set_octave(0.0f, p);
            const int32_t to = static_cast<int32_t>(p);
            if (stepped.level >= 0)
                for (int32_t l = stepped.level; l != to;) {
                    l += to > l ? 1 : -1;
                    stepped.set_octave(0.0f, static_cast<float>(l));
                }
            stepped.set_octave(0.0f, p);
            ASSERT_EQ(jumped.level, stepped.level);
            EXPECT_TRUE(same_cells(jumped.tile_a, stepped.tile_a));
            EXPECT_TRUE(same_cells(jumped.tile_b, stepped.tile_b));
            EXPECT_TRUE(same_cells(jumped.tile, stepped.tile));
            WaveletNoise continued;
            continued.size = 8;
            continued.set_octave(0.0f, p);
            EXPECT_TRUE(same_cells(jumped.tile_a, continued.tile_a)) << "at " << p;
            EXPECT_TRUE(same_cells(jumped.tile_b, continued.tile_b)) << "at " << p;
        }
        // The next level's tile comes from the same place in the sequence.
        const float next = static_cast<float>(jumped.level + 1) + 0.5f;
        jumped.set_octave(0.0f, next);
        stepped.set_octave(0.0f, next);
        EXPECT_TRUE(same_cells(jumped.tile_b, stepped.tile_b));
    }
}

TEST(WaveletNoise, ASkipBeyondTheDrawnLevelsJumpsTheEngine) {
    // A start far before the position skips about ten million levels: the engine jumps instead of drawing them,
    // the same way for every record, to tiles of its own.
    WaveletNoise far, again, near;
    far.set_octave(-1.0e7f, 0.5f);
    again.set_octave(-1.0e7f, 0.5f);
    near.set_octave(0.0f, 0.5f);
    EXPECT_EQ(far.level, 0);
    EXPECT_TRUE(same_cells(far.tile_a, again.tile_a));
    EXPECT_TRUE(same_cells(far.tile_b, again.tile_b));
    EXPECT_FALSE(same_cells(far.tile_a, near.tile_a));
    EXPECT_FALSE(same_cells(far.tile_a, far.tile_b));
}

TEST(WaveletNoise, GradientOfConstantAndLinearTilesIsExact) {
    const int n = 16;
    const struct {
        float a, b, c, d;  // N = a x + b y + c z + d before wrap
    } tiles[] = {{0, 0, 0, 3.5f}, {1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {2, -3, 0.5f, 7}};
    // Dyadic fractions keep every weight exact in float.
    const Vec3f dyadic[] = {{5.75f, 6.25f, 7.5f}, {3.0f, 10.625f, 8.875f}, {8.5f, 8.5f, 8.5f}};
    const Vec3f any[] = {{4.3f, 9.17f, 6.61f}, {2.01f, 12.99f, 7.45f}};
    for (const auto& f : tiles) {
        WaveletNoise noise;
        fill_tile(noise, n, [&](int x, int y, int z) { return f.a * x + f.b * y + f.c * z + f.d; });
        const Vec3f want{-f.a, -f.b, -f.c};
        for (const Vec3f& p : dyadic) EXPECT_EQ(noise.gradient(p), want);
        for (const Vec3f& p : any)
            for (int j = 0; j < 3; ++j) EXPECT_NEAR(noise.gradient(p)[j], want[j], 2e-5f);
    }
}

TEST(WaveletNoise, GradientIsTheNegatedSlopeOfTheInterpolant) {
    WaveletNoise noise;
    noise.make_tile(noise.tile, 8);
    const double h = 1e-4;
    for (const Vec3f& p : {Vec3f{1.3f, 2.6f, 3.1f}, Vec3f{-0.4f, 7.9f, 12.2f},
                           Vec3f{100.7f, -33.3f, 0.45f}}) {
        const Vec3f g = noise.gradient(p);
        const double fd[3] = {
            (interpolant(noise, p[0] + h, p[1], p[2]) - interpolant(noise, p[0] - h, p[1], p[2])) / (2 * h),
            (interpolant(noise, p[0], p[1] + h, p[2]) - interpolant(noise, p[0], p[1] - h, p[2])) / (2 * h),
            (interpolant(noise, p[0], p[1], p[2] + h) - interpolant(noise, p[0], p[1], p[2] - h)) / (2 * h)};
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(g[j], -fd[j], 1e-3) << j;
        // periodic over the tile
        const Vec3f shifted = noise.gradient({p[0] + 8.0f, p[1] - 16.0f, p[2] + 8.0f});
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(shifted[j], g[j], 1e-4f);
    }

    const WaveletNoise empty;
    EXPECT_EQ(empty.gradient({1, 2, 3}), (Vec3f{0, 0, 0}));
    EXPECT_EQ(noise.gradient({std::nanf(""), 2, 3}), (Vec3f{0, 0, 0}));
}

TEST(WaveletNoise, SetupNoiseOctaves) {
    const struct {
        double amplitude, s1, s2, voxel, period;
        float octaves, frequency, amplitude_out, inverse_period;
    } cases[] = {
        {2.0, 1.0, 8.0, 0.5, 4.0, 4.0f, 0.0625f, 2.0f, 0.25f},
        {2.0, 8.0, 1.0, 0.5, 4.0, 4.0f, 0.0625f, 2.0f, 0.25f},
        {-1.0, 0.1, 0.2, 0.5, 0.0, 1.0f, 1.0f, 0.0f, 0.0f},
        {1.0, -3.0, 2.0, 0.5, -1.0, 3.0f, 0.25f, 1.0f, 0.0f},
    };
    for (const auto& c : cases) {
        WaveletNoise noise;
        setup_noise_octaves(noise, c.amplitude, c.s1, c.s2, c.voxel, c.period, 6.0, 2.0);
        EXPECT_FLOAT_EQ(noise.octaves, c.octaves);
        EXPECT_FLOAT_EQ(noise.frequency, c.frequency);
        EXPECT_EQ(noise.amplitude, c.amplitude_out);
        EXPECT_EQ(noise.inverse_period, c.inverse_period);
        EXPECT_EQ(noise.time, 6.0f);
        EXPECT_EQ(noise.level, static_cast<int32_t>(4.0f * c.inverse_period));
        EXPECT_EQ(noise.tile.dims(), (Int3{64, 64, 64}));
    }
}
