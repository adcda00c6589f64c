#pragma once
// Test support for the fluid operators: MAC velocities on a cell grid,
// reproducible random contents and exact comparisons.
#include <cstring>
#include <random>

#include "Core/math/field.h"
#include "Core/math/types/vector.h"

namespace nbx::test {

struct Mac {
    FieldT<float> u, v, w;

    explicit Mac(Int3 n)
        : u(n.x + 1, n.y, n.z), v(n.x, n.y + 1, n.z), w(n.x, n.y, n.z + 1) {
        fill(0.0f);
    }
    void fill(float value) {
        u.fill(value);
        v.fill(value);
        w.fill(value);
    }
    FieldT<float>& operator[](int c) { return c == 0 ? u : c == 1 ? v : w; }
    const FieldT<float>& operator[](int c) const { return c == 0 ? u : c == 1 ? v : w; }
    // Whole-grid copies, padding included.
    void copy_from(const Mac& o) {
        u.copy_from(o.u);
        v.copy_from(o.v);
        w.copy_from(o.w);
    }
};

template <class F>
void for_cells(const FieldT<float>& f, F fn) {
    for (int k = 0; k < f.nz(); ++k)
        for (int j = 0; j < f.ny(); ++j)
            for (int i = 0; i < f.nx(); ++i) fn(i, j, k);
}

// The rigid rotation omega x (p - c) sampled at the face centres; its curl
// is 2 omega.
inline void rotation(Mac& m, Vec3f omega, Vec3f c) {
    for_cells(m.u, [&](int i, int j, int k) {
        m.u(i, j, k) = omega[1] * (float(k) - c[2]) - omega[2] * (float(j) - c[1]);
    });
    for_cells(m.v, [&](int i, int j, int k) {
        m.v(i, j, k) = omega[2] * (float(i) - c[0]) - omega[0] * (float(k) - c[2]);
    });
    for_cells(m.w, [&](int i, int j, int k) {
        m.w(i, j, k) = omega[0] * (float(j) - c[1]) - omega[1] * (float(i) - c[0]);
    });
}

// Uniform values in [lo, hi]; integers only when `integers`, so sums and
// differences of a few of them are exact in float.
inline void fill_random(FieldT<float>& f, unsigned seed, float lo = -1.0f, float hi = 1.0f,
                        bool integers = false) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    std::uniform_int_distribution<int> n(static_cast<int>(lo), static_cast<int>(hi));
    f.fill(0.0f);
    for_cells(f, [&](int i, int j, int k) {
        f(i, j, k) = integers ? static_cast<float>(n(rng)) : d(rng);
    });
}

inline bool same_bits(const FieldT<float>& a, const FieldT<float>& b) {
    if (a.dims() != b.dims()) return false;
    for (int k = 0; k < a.nz(); ++k)
        for (int j = 0; j < a.ny(); ++j)
            if (std::memcmp(a.row(j, k), b.row(j, k), sizeof(float) * a.nx()) != 0) return false;
    return true;
}

inline bool same_bits(const Mac& a, const Mac& b) {
    return same_bits(a.u, b.u) && same_bits(a.v, b.v) && same_bits(a.w, b.w);
}

}  // namespace nbx::test
