#pragma once
// The curl-noise point formula written once: the CPU loop of the curl-noise
// force, its kernel and every other sampler of the same noise call it.
//
// Three potentials come from one wavelet noise, sampled at the point shifted
// by a large offset along x, y or z; their curl is divergence-free. Each
// octave doubles every sample position (the offsets too) and multiplies the
// amplitude by the octave ratio.
#include "Core/math/noise/wavelet_noise_eval.h"
#include "Core/util/host_device.h"

namespace nbx::curl_noise_cell {

// Offset between the three potentials, in tile cells, for the force, its
// kernel and the fluid particle node.
constexpr float kSampleOffset = 997.0f;

// Octaves past this one cannot contribute: by then the offsets of 997 (or
// 32, the smallest any caller uses) have grown past 1e18, where the noise
// lookup gives 0. The cap only keeps an absurd octave setting from looping
// for ages.
constexpr int kMaxOctaves = 64;

// The whole octaves of an octave setting: truncated, none below 1 (NaN
// included).
NBX_HD_INLINE int octave_count(float octaves) {
    if (!(octaves >= 1.0f)) return 0;
    return octaves < static_cast<float>(kMaxOctaves) ? static_cast<int>(octaves) : kMaxOctaves;
}

struct Velocity {
    float x, y, z;
};

// The curl noise at cell position (px, py, pz): amplitude a (nothing unless
// above 0), frequency f on the position, the octave setting, octave ratio r
// and the potentials' offset o. The tile reader is noise_eval's.
template <class Tile>
NBX_HD_INLINE Velocity curl_noise_at(const Tile& tile, int n, float px, float py, float pz, float a,
                                     float f, float octaves, float r, float o) {
    Velocity out{0.0f, 0.0f, 0.0f};
    if (!(a > 0.0f)) return out;
    float x = f * px, y = f * py, z = f * pz;
    const int count = octave_count(octaves);
    // Sums of amplitude times derivative, named after potential and axis.
    float d1y = 0.0f, d1z = 0.0f, d2x = 0.0f, d2z = 0.0f, d3x = 0.0f, d3y = 0.0f;
    for (int octave = 0; octave < count; ++octave) {
        const noise_eval::Gradient g1 = noise_eval::gradient(tile, n, x + o, y, z);
        const noise_eval::Gradient g2 = noise_eval::gradient(tile, n, x, y + o, z);
        const noise_eval::Gradient g3 = noise_eval::gradient(tile, n, x, y, z + o);
        d1y += a * g1.y;
        d1z += a * g1.z;
        d2x += a * g2.x;
        d2z += a * g2.z;
        d3x += a * g3.x;
        d3y += a * g3.y;
        x *= 2.0f;
        y *= 2.0f;
        z *= 2.0f;
        o *= 2.0f;
        a *= r;
    }
    out.x = d3y - d2z;
    out.y = d1z - d3x;
    out.z = d2x - d1y;
    return out;
}

// The force's noise at cell (i, j, k) of a domain whose cell 0 lies at
// (ox, oy, oz): the domain's lowest cell in the container plus the run's
// noise offset. The noise belongs to the container, so a cell sees the same
// turbulence whichever domain holds it, however the domain grows.
template <class Tile>
NBX_HD_INLINE Velocity curl_noise_of_cell(const Tile& tile, int n, int i, int j, int k, float ox,
                                          float oy, float oz, float a, float f, float octaves,
                                          float r) {
    return curl_noise_at(tile, n, static_cast<float>(i) + ox, static_cast<float>(j) + oy,
                         static_cast<float>(k) + oz, a, f, octaves, r, kSampleOffset);
}

}  // namespace nbx::curl_noise_cell
