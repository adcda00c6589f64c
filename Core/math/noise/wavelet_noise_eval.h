#pragma once
// The wavelet-noise lookup written once for both sides: WaveletNoise::gradient
// on the CPU and the noise kernels on the GPU evaluate the periodic tile
// through this function, so both give the same value for the same tile.
//
// The tile is reached through a reader, `float tile(int x, int y, int z)`,
// so a kernel can read it through a texture and the CPU through a
// FieldView; n is the tile's edge length (a cube).
#include <math.h>
#include <stdint.h>

#include "Core/util/host_device.h"

namespace nbx::noise_eval {

struct Gradient {
    float x, y, z;
};

// The derivative with the opposite sign (-dN/dp) of the quadratic B-spline
// interpolant of the tile at tile position (px, py, pz), periodic. Zero for
// an empty tile and for positions too far out for float to resolve a cell
// (|p - 0.5| of 1e18 or more, NaN included).
template <class Tile>
NBX_HD_INLINE Gradient gradient(const Tile& tile, int n, float px, float py, float pz) {
    Gradient g{0.0f, 0.0f, 0.0f};
    if (n <= 0) return g;
    const float p[3] = {px, py, pz};
    int idx[3][3];
    float w[3][3], d[3][3];
    for (int a = 0; a < 3; ++a) {
        const float q = p[a] - 0.5f;
        if (!(fabsf(q) < 1.0e18f)) return g;
        const float cf = ceilf(q);
        const float t = cf - q;
        w[a][0] = t * t / 2.0f;
        w[a][2] = (1.0f - t) * (1.0f - t) / 2.0f;
        w[a][1] = 1.0f - w[a][0] - w[a][2];
        d[a][0] = t;
        d[a][1] = 1.0f - 2.0f * t;
        d[a][2] = t - 1.0f;
        // The periodic index of the first tap, then two steps on. A 64-bit
        // division per tap would cost more than the rest of the lookup.
        const int64_t c = static_cast<int64_t>(cf) - 1;
        int64_t r;
        if ((n & (n - 1)) == 0) {
            r = c & (n - 1);  // two's complement: the non-negative residue
        } else {
            r = c % n;
            if (r < 0) r += n;
        }
        for (int o = 0; o < 3; ++o) {
            idx[a][o] = static_cast<int>(r);
            if (++r == n) r = 0;
        }
    }
    // Separably: each row of three taps along x is weighted once by the
    // weights and once by the derivative weights, then the rows are
    // combined along y and z.
    for (int oz = 0; oz < 3; ++oz)
        for (int oy = 0; oy < 3; ++oy) {
            float value = 0.0f, slope = 0.0f;
            for (int ox = 0; ox < 3; ++ox) {
                const float v = tile(idx[0][ox], idx[1][oy], idx[2][oz]);
                value += w[0][ox] * v;
                slope += d[0][ox] * v;
            }
            g.x += w[1][oy] * w[2][oz] * slope;
            g.y += d[1][oy] * w[2][oz] * value;
            g.z += w[1][oy] * d[2][oz] * value;
        }
    return g;
}

}  // namespace nbx::noise_eval
