#pragma once
// Band-limited 3-D noise after Cook and DeRose: a periodic tile of random
// values minus their coarse-scale part, animated by cross-fading between
// successive random tiles, read through quadratic B-spline weights.
#include <cstdint>
#include <vector>

#include <boost/random/mersenne_twister.hpp>

#include "Core/math/field.h"
#include "Core/math/types/vector.h"

namespace nbx {

class WaveletNoise {
public:
    WaveletNoise() = default;

    float time = 0.0f;  // the time passed to the last set-up
    // The record's own random source; every tile rebuild advances it, so
    // tile contents depend on the record's history since construction.
    boost::random::mt19937 engine{5489u};
    // The engine as the last set-up without usable tiles found it, before
    // it skipped to its level: a move back sets up again from here.
    boost::random::mt19937 setup_engine{5489u};
    FieldT<float> tile_a;  // random tile of the current level
    FieldT<float> tile_b;  // random tile of the next level
    FieldT<float> tile;    // the blend every lookup reads
    int32_t level = -2;    // level of tile_a; -2 means none
    int32_t size = 64;     // tile edge length
    float frequency = 1.0f;       // caller positions to tile positions
    float inverse_period = 1.0f;  // tile levels per unit of time
    float amplitude = 1.0f;       // weight of the first octave
    float octaves = 1.0f;         // the fraction weights a last partial octave
    float gain = 0.56123102f;     // 2^(-5/6), weight factor between octaves
    Vec3f offset{0.0f, 0.0f, 0.0f};

    // Rebuilds `tile` at the record's size.
    void init();

    // Fills target with an n^3 tile, n = |size| rounded up to a power of two
    // of at least 4: normal random values (n^3 draws in storage order), their
    // fine band, plus the band shifted by n/2 + 1 on every axis, which evens
    // out the variance between even and odd positions.
    void make_tile(FieldT<float>& target, int32_t size);

    // Selects the tiles of level trunc(|position|) and the next, reusing a
    // tile when the level moves one on, and blends them into `tile` by the
    // fractional part. A move on by more levels makes the tiles that moving
    // one level at a time would have made. Without usable tiles the engine
    // first skips the tiles of trunc(|position| - start) levels. A move back
    // sets up again from the engine that set-up started with: a level's
    // tiles are the same whatever levels came before (a continued run sets
    // up where the uninterrupted run went back to), at the cost of drawing
    // the levels up to it again.
    void set_octave(float start, float position);

    // Levels up to which a skip draws and discards every value, so that a
    // level reads the same stretch of the engine's sequence however it is
    // reached (a continued run gets the noise of the uninterrupted one).
    // Longer skips jump the engine instead and take no time.
    static constexpr int64_t kDrawnSkipLevels = 1024;

    // The engine as it stands every kCheckpointLevels levels drawn from
    // setup_engine: checkpoints[i] after i * kCheckpointLevels levels. They
    // are taken on the way, forward or back, up to kDrawnSkipLevels (a
    // jumped engine has no level count to resume from).
    static constexpr int64_t kCheckpointLevels = 4;
    std::vector<boost::random::mt19937> checkpoints;

    // Derivative of the noise at tile position p with the opposite sign
    // (-dN/dp) of the quadratic B-spline interpolant of `tile`, periodic.
    // Only reads; safe on any number of threads. Zero for an empty tile.
    Vec3f gradient(const Vec3f& p) const;

private:
    // Advances the engine past the tiles of `levels` levels of n^3 values.
    void skip_levels(int64_t levels, int n);
    // Before the engine draws one level of n^3 values: keeps a checkpoint
    // where one is due and counts the level.
    void count_level(int n);

    // Levels of edge checkpoint_edge drawn since setup_engine, or -1 once
    // the engine was jumped or drew tiles of another edge.
    int64_t drawn_levels = -1;
    int checkpoint_edge = 0;
};

// Band split: out receives the coarse part of source (down-sampled by 2 and
// up-sampled again along x, y and, when nz > 1, z) and source keeps the rest.
// Periodic wraps indices; otherwise they are clamped.
void wavelet_detail(FieldT<float>& source, FieldT<float>& out, bool periodic);

// Configures a shading-noise record from its amplitude, two world scales,
// the voxel size, the animation period and the times.
void setup_noise_octaves(WaveletNoise& noise, double amplitude, double scale_a, double scale_b,
                         double voxel_size, double period, double time, double time0);

}  // namespace nbx
