#pragma once
// Fields for the codec and container tests: awkward bit patterns, smooth
// values and noise.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "Core/math/field.h"

namespace nbx::test {

inline uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }
inline float from_bits(uint32_t u) { return std::bit_cast<float>(u); }

// Patterns every codec must keep: both zeros, infinities, quiet and
// signalling NaNs with payloads, subnormals, the extremes of the normals.
inline const std::vector<uint32_t>& special_patterns() {
    static const std::vector<uint32_t> p = {
        0x00000000u, 0x80000000u, 0x7F800000u, 0xFF800000u, 0x7FC00000u, 0xFFC00000u,
        0x7F800001u, 0xFF800001u, 0x7FBFFFFFu, 0x7FFFFFFFu, 0xFFFFFFFFu, 0x00000001u,
        0x80000001u, 0x007FFFFFu, 0x807FFFFFu, 0x00800000u, 0x80800000u, 0x7F7FFFFFu,
        0xFF7FFFFFu, 0x3F800000u, 0xBF800000u, 0x00400000u, 0x7FA5A5A5u, 0x55555555u,
    };
    return p;
}

// Cells cycle through the special patterns, interleaved with random patterns
// and runs of equal values; padding holds its own marker pattern.
inline void fill_mixed(FieldT<float>& f, uint32_t seed) {
    std::mt19937 rng(seed);
    const auto& sp = special_patterns();
    uint32_t* d = reinterpret_cast<uint32_t*>(f.data());
    for (int64_t i = 0; i < f.element_count(); ++i) d[i] = 0xDEADBEEFu;
    int64_t k = 0;
    for (int z = 0; z < f.nz(); ++z)
        for (int y = 0; y < f.ny(); ++y)
            for (int x = 0; x < f.nx(); ++x, ++k) {
                uint32_t v;
                switch (k % 5) {
                    case 0: v = sp[(k / 5) % sp.size()]; break;
                    case 1: v = rng(); break;
                    case 2: v = bits(static_cast<float>(x + y) * 0.25f); break;
                    // short runs, of both zeros too
                    default: v = sp[(k / 7) % sp.size()]; break;
                }
                d[f.index(x, y, z)] = v;
            }
}

// A smoke-like smooth density: a few soft blobs plus gentle waves, 0 outside.
inline void fill_smooth(FieldT<float>& f) {
    const float cx = f.nx() * 0.5f, cy = f.ny() * 0.4f, cz = f.nz() * 0.5f;
    const float r = 0.35f * static_cast<float>(std::max(f.nx(), 1));
    f.fill(0.0f);
    for (int z = 0; z < f.nz(); ++z)
        for (int y = 0; y < f.ny(); ++y)
            for (int x = 0; x < f.nx(); ++x) {
                const float dx = x - cx, dy = y - cy, dz = z - cz;
                const float d2 = (dx * dx + dy * dy + dz * dz) / (r * r);
                float v = std::exp(-3.0f * d2) * (1.0f + 0.1f * std::sin(0.2f * x) *
                                                             std::cos(0.15f * y + 0.1f * z));
                if (v < 1e-3f) v = 0.0f;
                f(x, y, z) = v;
            }
}

inline void fill_noise(FieldT<float>& f, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int64_t i = 0; i < f.element_count(); ++i) f.data()[i] = u(rng);
}

inline void fill_random_bits(FieldT<float>& f, uint32_t seed) {
    std::mt19937 rng(seed);
    uint32_t* d = reinterpret_cast<uint32_t*>(f.data());
    for (int64_t i = 0; i < f.element_count(); ++i) d[i] = rng();
}

// Cells whose bit patterns differ, padding ignored; -1 when equal.
inline int64_t first_cell_difference(const FieldT<float>& a, const FieldT<float>& b) {
    if (a.dims() != b.dims()) return -2;
    int64_t k = 0;
    for (int z = 0; z < a.nz(); ++z)
        for (int y = 0; y < a.ny(); ++y)
            for (int x = 0; x < a.nx(); ++x, ++k)
                if (bits(a(x, y, z)) != bits(b(x, y, z))) return k;
    return -1;
}

}  // namespace nbx::test
