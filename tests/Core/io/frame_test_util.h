#pragma once
// Test support for cache frames and the frame caches: fields with known
// values, bitwise comparison, waiting with a deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "Core/math/types/geometry.h"
#include "Core/math/mfield.h"

namespace nbx::test {

// A float pattern from (seed, i): finite, mostly distinct, so run-length
// coding cannot shrink it.
inline float pattern_value(uint32_t seed, int64_t i) {
    uint32_t x = seed * 0x9E3779B9u ^ static_cast<uint32_t>(i) * 0x85EBCA6Bu;
    x ^= x >> 15;
    x *= 0x2C1B3C6Du;
    x ^= x >> 12;
    x = (x & 0x807FFFFFu) | 0x3F000000u;  // sign and mantissa, exponent of [0.5, 1)
    float f;
    std::memcpy(&f, &x, 4);
    return f;
}

// A CPU field of the size whose cell (x, y, z) holds pattern_value(seed,
// x + nx*(y + ny*z)).
inline MField pattern_field(Int3 size, uint32_t seed) {
    auto f = std::make_shared<FieldT<float>>(size);
    for (int z = 0; z < size.z; ++z)
        for (int y = 0; y < size.y; ++y) {
            float* row = f->row(y, z);
            for (int x = 0; x < size.x; ++x)
                row[x] = pattern_value(seed, x + int64_t(size.x) * (y + int64_t(size.y) * z));
        }
    return MField(f);
}

// The cells of a CPU-side field hold the pattern, bit for bit.
inline bool holds_pattern(MField f, Int3 size, uint32_t seed) {
    if (!f.valid() || f.dims() != size) return false;
    const FieldT<float>& c = f.cpu();
    for (int z = 0; z < size.z; ++z)
        for (int y = 0; y < size.y; ++y)
            for (int x = 0; x < size.x; ++x) {
                const float want =
                    pattern_value(seed, x + int64_t(size.x) * (y + int64_t(size.y) * z));
                if (std::memcmp(&c.row(y, z)[x], &want, 4) != 0) return false;
            }
    return true;
}

inline Transform3d scale_transform(double h) {
    return Transform3d{Matrix3d{Vec3d{h, 0, 0}, Vec3d{0, h, 0}, Vec3d{0, 0, h}}, Vec3d{0, 0, 0}};
}

// Polls until pred() holds or the deadline passes; the result of the last
// poll.
inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= end) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Runs fn on a thread of its own. A call that has not finished within the
// limit is a deadlock: the process ends at once rather than hang the suite.
inline void finishes_within(std::chrono::milliseconds limit, std::function<void()> fn,
                            const char* what) {
    auto task = std::make_shared<std::packaged_task<void()>>(std::move(fn));
    std::future<void> done = task->get_future();
    std::thread([task] { (*task)(); }).detach();
    if (done.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "DEADLOCK: %s did not finish within %lld ms\n", what,
                     static_cast<long long>(limit.count()));
        std::fflush(stderr);
        std::_Exit(3);
    }
    done.get();  // rethrows what fn threw
}

}  // namespace nbx::test
