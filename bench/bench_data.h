#pragma once
// Shared by the benchmark programs: fields with realistic and with
// incompressible contents, and a temporary folder for files.
#include <stdlib.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>

#include <boost/filesystem.hpp>

#include "Core/math/field.h"

namespace nbx::bench {

// A rising plume from a small source: a column that widens and wobbles with
// height, modulated by a few octaves of smooth waves, cut to exact zeros
// outside as a simulation leaves it. About a fifth of the cells hold smoke
// (counter "occupied_pct"); the stream size is dominated by those cells.
inline void fill_smoke(FieldT<float>& f) {
    const int n = f.nx();
    f.fill(0.0f);
    for (int z = 0; z < f.nz(); ++z)
        for (int y = 0; y < f.ny(); ++y)
            for (int x = 0; x < n; ++x) {
                const float h = static_cast<float>(y) / n;
                const float cx = 0.5f * n + 0.08f * n * std::sin(6.0f * h);
                const float cz = 0.5f * n + 0.06f * n * std::cos(5.0f * h);
                const float r = (0.04f + 0.16f * h) * n;
                const float dx = x - cx, dz = z - cz;
                const float d2 = (dx * dx + dz * dz) / (r * r);
                float turb = 0.0f, amp = 0.3f, k = 0.15f;
                for (int o = 0; o < 3; ++o, amp *= 0.5f, k *= 2.1f)
                    turb += amp * std::sin(k * x + 1.3f * o) * std::sin(k * y + 0.7f * o) *
                            std::sin(k * z + 2.1f * o);
                const float v = std::exp(-d2) * (1.0f - 0.6f * h) * (1.0f + turb);
                f(x, y, z) = v > 0.01f ? v : 0.0f;
            }
}

inline void fill_noise(FieldT<float>& f) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int64_t i = 0; i < f.element_count(); ++i) f.data()[i] = u(rng);
}

// A fresh folder under /tmp, removed when the program ends.
inline const std::string& bench_dir() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/nbx-bench-XXXXXX";
        const char* d = mkdtemp(tmpl);
        if (!d) std::abort();
        std::atexit([] {
            boost::system::error_code ec;
            boost::filesystem::remove_all(bench_dir(), ec);
        });
        return std::string(d);
    }();
    return dir;
}

}  // namespace nbx::bench
