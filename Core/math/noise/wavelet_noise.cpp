#include "Core/math/noise/wavelet_noise.h"

#include "Core/math/noise/wavelet_noise_eval.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include <boost/random/normal_distribution.hpp>

namespace nbx {

namespace {

// Analysis (down-sampling) filter published with Cook and DeRose's wavelet
// noise. Symmetric but for taps 3 and 28, as published.
constexpr float kAnalysis[32] = {
    0.000334f,  -0.001528f, 0.000410f,  0.003545f,  -0.000938f, -0.008233f, 0.002172f,
    0.019120f,  -0.005040f, -0.044412f, 0.011655f,  0.103311f,  -0.025936f, -0.243780f,
    0.033979f,  0.655340f,  0.655340f,  0.033979f,  -0.243780f, -0.025936f, 0.103311f,
    0.011655f,  -0.044412f, -0.005040f, 0.019120f,  0.002172f,  -0.008233f, -0.000938f,
    0.003546f,  0.000410f,  -0.001528f, 0.000334f};

inline int wrap_index(int i, int n) {
    const int r = i % n;
    return r < 0 ? r + n : r;
}

inline int clamp_index(int i, int n) { return i < 0 ? 0 : (i >= n ? n - 1 : i); }

inline int index_of(int i, int n, bool periodic) {
    return periodic ? wrap_index(i, n) : clamp_index(i, n);
}

// Edge length of a tile built for a requested size: |size|, at least 4,
// rounded up to a power of two.
int tile_edge(int32_t size) {
    int64_t n = std::llabs(static_cast<int64_t>(size));
    int64_t e = 4;
    while (e < n) e *= 2;
    return static_cast<int>(e);
}

// Coarse lines for the y and z passes: for every coarse index k the filtered
// values of a whole row of x at once, so the inner loop runs along memory.
// line(i) returns the row of fine index i. Afterwards the rows hold the
// up-sampled coarse part.
template <class Row>
void band_split_rows(int n, int nx, bool periodic, std::vector<double>& acc,
                     std::vector<float>& coarse, Row line) {
    const int m = (n + 1) / 2;
    acc.resize(static_cast<size_t>(nx));
    coarse.resize(static_cast<size_t>(m) * nx);
    for (int k = 0; k < m; ++k) {
        std::fill(acc.begin(), acc.end(), 0.0);
        for (int j = 0; j < 32; ++j) {
            const float* r = line(index_of(2 * k - 15 + j, n, periodic));
            const double a = kAnalysis[j];
            for (int x = 0; x < nx; ++x) acc[x] += a * r[x];
        }
        float* c = &coarse[static_cast<size_t>(k) * nx];
        for (int x = 0; x < nx; ++x) c[x] = static_cast<float>(acc[x]);
    }
    for (int i = 0; 2 * i < n; ++i) {
        const float* c0 = &coarse[static_cast<size_t>(index_of(i - 1, m, periodic)) * nx];
        const float* c1 = &coarse[static_cast<size_t>(i) * nx];
        const float* c2 = &coarse[static_cast<size_t>(index_of(i + 1, m, periodic)) * nx];
        float* even = line(2 * i);
        for (int x = 0; x < nx; ++x) even[x] = 0.25f * c0[x] + 0.75f * c1[x];
        if (2 * i + 1 < n) {
            float* odd = line(2 * i + 1);
            for (int x = 0; x < nx; ++x) odd[x] = 0.75f * c1[x] + 0.25f * c2[x];
        }
    }
}

}  // namespace

void wavelet_detail(FieldT<float>& source, FieldT<float>& out, bool periodic) {
    const int nx = source.nx(), ny = source.ny(), nz = source.nz();
    out.resize(source.dims());
    if (source.empty()) return;

    // x: each row of the source down-sampled and up-sampled into out's row.
    // The row is first laid out with its wrapped or clamped margins, so the
    // filter taps index it directly: ext[t] = v[t - 15].
    const int mx = (nx + 1) / 2;
#pragma omp parallel
    {
        std::vector<float> c(static_cast<size_t>(mx));
        std::vector<float> ext(static_cast<size_t>(2 * mx + 30));
#pragma omp for collapse(2) schedule(static)
        for (int z = 0; z < nz; ++z)
            for (int y = 0; y < ny; ++y) {
                const float* v = source.row(y, z);
                for (int t = 0; t < 2 * mx + 30; ++t) ext[t] = v[index_of(t - 15, nx, periodic)];
                for (int k = 0; k < mx; ++k) {
                    const float* e = &ext[2 * k];
                    double s = 0.0;
                    for (int j = 0; j < 32; ++j) s += static_cast<double>(kAnalysis[j]) * e[j];
                    c[k] = static_cast<float>(s);
                }
                float* u = out.row(y, z);
                for (int i = 0; 2 * i < nx; ++i) {
                    u[2 * i] = 0.25f * c[index_of(i - 1, mx, periodic)] + 0.75f * c[i];
                    if (2 * i + 1 < nx)
                        u[2 * i + 1] = 0.75f * c[i] + 0.25f * c[index_of(i + 1, mx, periodic)];
                }
            }
    }

    // y, in place on out, one z slice per task.
#pragma omp parallel
    {
        std::vector<double> acc;
        std::vector<float> coarse;
#pragma omp for schedule(static)
        for (int z = 0; z < nz; ++z)
            band_split_rows(ny, nx, periodic, acc, coarse,
                            [&out, z](int y) { return out.row(y, z); });
    }

    // z, in place on out, one y row per task.
    if (nz > 1) {
#pragma omp parallel
        {
            std::vector<double> acc;
            std::vector<float> coarse;
#pragma omp for schedule(static)
            for (int y = 0; y < ny; ++y)
                band_split_rows(nz, nx, periodic, acc, coarse,
                                [&out, y](int z) { return out.row(y, z); });
        }
    }

#pragma omp parallel for collapse(2) schedule(static)
    for (int z = 0; z < nz; ++z)
        for (int y = 0; y < ny; ++y) {
            float* s = source.row(y, z);
            const float* o = out.row(y, z);
            for (int x = 0; x < nx; ++x) s[x] -= o[x];
        }
}

void WaveletNoise::init() { make_tile(tile, size); }

void WaveletNoise::make_tile(FieldT<float>& target, int32_t requested) {
    const int n = tile_edge(requested);
    count_level(n);
    target.resize(n, n, n);
    target.fill(0.0f);  // row padding stays defined for whole-field arithmetic
    boost::random::normal_distribution<float> normal;
    for (int z = 0; z < n; ++z)
        for (int y = 0; y < n; ++y) {
            float* r = target.row(y, z);
            for (int x = 0; x < n; ++x) r[x] = normal(engine);
        }

    FieldT<float> scratch;
    wavelet_detail(target, scratch, true);

    scratch.copy_from(target);
    const int shift = n / 2 + 1;
#pragma omp parallel for schedule(static)
    for (int z = 0; z < n; ++z)
        for (int y = 0; y < n; ++y) {
            float* r = target.row(y, z);
            const float* o = scratch.row((y + shift) % n, (z + shift) % n);
            for (int x = 0; x < n; ++x) r[x] += o[(x + shift) % n];
        }
}

void WaveletNoise::count_level(int n) {
    if (drawn_levels < 0 || n != checkpoint_edge) {
        drawn_levels = -1;
        return;
    }
    if (drawn_levels % kCheckpointLevels == 0 && drawn_levels <= kDrawnSkipLevels &&
        drawn_levels / kCheckpointLevels == static_cast<int64_t>(checkpoints.size()))
        checkpoints.push_back(engine);
    ++drawn_levels;
}

void WaveletNoise::skip_levels(int64_t levels, int n) {
    const int64_t draws = static_cast<int64_t>(n) * n * n;
    if (levels <= kDrawnSkipLevels) {
        // The normal distribution keeps nothing between draws: a level's
        // draws continue from wherever the engine stands, so drawing in
        // levels (with checkpoints between them) gives what drawing at once
        // gives.
        boost::random::normal_distribution<float> normal;
        for (int64_t l = 0; l < levels; ++l) {
            count_level(n);
            for (int64_t i = 0; i < draws; ++i) normal(engine);
        }
        return;
    }
    drawn_levels = -1;
    // Drawing them all would take seconds per thousand levels (hours for a
    // start frame far below 0). A normal value takes one engine output in
    // most draws and more in a few, so no count of outputs lands where the
    // draws would have: the engine jumps one output per value instead,
    // which its own jump-ahead does at once. Beyond the bound the tiles are
    // therefore others than the drawn ones, equally random.
    engine.discard(static_cast<uint64_t>(draws * levels));
}

void WaveletNoise::set_octave(float start, float position) {
    float s = std::fabs(position);
    // Beyond int range (or NaN) no level can be addressed; fall back to 0.
    if (!(s < 1.0e9f)) s = 0.0f;
    const int32_t l = static_cast<int32_t>(std::trunc(s));
    const int n = tile_edge(size);
    const bool usable = tile_a.nx() == n && tile_b.nx() == n;
    if (!usable) level = l - 2;

    if (l != level) {
        if (l == level + 1) {
            tile_a.swap(tile_b);
            make_tile(tile_b, size);
        } else if (usable && l > level) {
            // Two levels or more on (a sub-step longer than the period):
            // the tiles stepping level by level would make, the levels in
            // between drawn and dropped. A level's tiles then do not depend
            // on the sub-steps that reached it, so a continued run, which
            // skips from the first level, meets the uninterrupted run's.
            skip_levels(static_cast<int64_t>(l) - level - 2, n);
            make_tile(tile_a, size);
            make_tile(tile_b, size);
        } else {
            // A set-up, or a move back (a period that grows, a time that
            // turns back): drawing on would give a lower level tiles other
            // than the ones a continued run sets up there, so the engine
            // goes back to where the set-up started. Skip the draws of the
            // levels before this one, so that level L reads the same stretch
            // of the sequence however it is reached.
            const float ahead = std::trunc(s - start);
            const int64_t levels = ahead > 0.0f ? static_cast<int64_t>(std::min(ahead, 1.0e9f)) : 0;
            if (!usable || checkpoint_edge != n) {
                setup_engine = usable ? setup_engine : engine;
                checkpoints.clear();
                checkpoint_edge = n;
            }
            // The engine where the set-up started, or the checkpoint nearest
            // below the level: drawn levels only, as a jump from there would
            // land elsewhere than the jump from the set-up.
            const int64_t nearest =
                levels <= kDrawnSkipLevels
                    ? std::min(levels / kCheckpointLevels, static_cast<int64_t>(checkpoints.size()) - 1)
                    : -1;
            if (nearest > 0) {
                engine = checkpoints[static_cast<size_t>(nearest)];
                drawn_levels = nearest * kCheckpointLevels;
            } else {
                engine = setup_engine;
                drawn_levels = 0;
            }
            skip_levels(levels - std::max<int64_t>(nearest, 0) * kCheckpointLevels, n);
            make_tile(tile_a, size);
            make_tile(tile_b, size);
        }
        level = l;
    }
    const float f = s - static_cast<float>(l);
    tile.resize(n, n, n);
    tile.axpby(1.0f - f, tile_a, f, tile_b);
}

Vec3f WaveletNoise::gradient(const Vec3f& p) const {
    const int n = tile.nx();
    if (n == 0 || tile.ny() != n || tile.nz() != n) return {0.0f, 0.0f, 0.0f};
    const noise_eval::Gradient g = noise_eval::gradient(view_of(tile), n, p[0], p[1], p[2]);
    return {g.x, g.y, g.z};
}

void setup_noise_octaves(WaveletNoise& noise, double amplitude, double scale_a, double scale_b,
                         double voxel_size, double period, double time, double time0) {
    noise.amplitude = static_cast<float>(std::max(0.0, amplitude));
    double lo = std::max(0.0, scale_a);
    double hi = std::max(0.0, scale_b);
    if (lo > hi) std::swap(lo, hi);
    const double v = std::max(0.0, voxel_size);
    double m = std::max(lo, v);
    const double big = std::max(hi, m);
    if (m == 0.0) m = 0x1p-52;
    noise.octaves = static_cast<float>(std::log2(big / m) + 1.0);
    noise.frequency = static_cast<float>(v / big);  // a tile cell spans the largest scale
    noise.inverse_period = period > 0.0 ? static_cast<float>(1.0 / period) : 0.0f;
    noise.init();
    noise.time = static_cast<float>(time);
    noise.set_octave(static_cast<float>(time0),
                     (static_cast<float>(time) - static_cast<float>(time0)) * noise.inverse_period);
}

}  // namespace nbx
