#pragma once
// Test data for the field tests: seeded random fields, the cells of a field
// on either side, and a bit-for-bit comparison of cells.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "Core/math/cuda_field.h"
#include "Core/math/field.h"
#include "Core/math/mfield.h"

namespace nbx::test {

// Values in [lo, hi) in every element (row padding included), a few cells
// exactly 0; the same seed gives the same field.
inline FieldT<float> random_field(Int3 d, uint32_t seed, float lo = -2.0f, float hi = 2.0f) {
    FieldT<float> f(d);
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    for (int64_t e = 0; e < f.element_count(); ++e) f.data()[e] = e % 17 == 3 ? 0.0f : dist(gen);
    return f;
}

// The cells in memory order (no padding).
inline std::vector<float> cells(const FieldT<float>& f) {
    std::vector<float> out;
    out.reserve(static_cast<size_t>(f.cell_count()));
    for (int k = 0; k < f.nz(); ++k)
        for (int j = 0; j < f.ny(); ++j)
            for (int i = 0; i < f.nx(); ++i) out.push_back(f(i, j, k));
    return out;
}

inline std::vector<float> cells(CUDAField& f) {
    FieldT<float> h;
    f.download(h);
    return cells(h);
}

// The cells of a dual-side field, read without moving it.
inline std::vector<float> cells(MField f) {
    if (f.memory_type() == FieldMemoryType::CUDA && f.valid()) return cells(*f.gpu());
    return cells(f.cpu());
}

inline CUDAField& uploaded(CUDAField& device, const FieldT<float>& host) {
    device.upload(host);
    return device;
}

// Equal bit patterns, cell for cell (so NaN equals NaN and -0 differs
// from +0).
inline ::testing::AssertionResult same_bits(const std::vector<float>& a,
                                            const std::vector<float>& b) {
    if (a.size() != b.size())
        return ::testing::AssertionFailure() << a.size() << " cells against " << b.size();
    for (size_t n = 0; n < a.size(); ++n) {
        uint32_t x, y;
        std::memcpy(&x, &a[n], 4);
        std::memcpy(&y, &b[n], 4);
        if (x != y)
            return ::testing::AssertionFailure()
                   << "cell " << n << ": " << a[n] << " against " << b[n];
    }
    return ::testing::AssertionSuccess();
}

}  // namespace nbx::test
