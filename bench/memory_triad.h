#pragma once
// The reference of the bandwidth-bound benchmarks: one threaded triad sweep
// a = b + s*c over as many floats as one grid field holds, with its three
// operands served from main memory, not from the caches.
//
// The operands rotate through a pool of at least 1 GiB: each sweep takes the
// next three chunks, so a chunk is reused only after the whole pool (far
// more than the last-level cache) has been swept since. A triad over one
// field that was just swept would run from the cache for 128^3 grids (8 MiB
// per operand) and make a ratio against it meaningless.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace nbx::bench {

class MemoryTriad {
public:
    explicit MemoryTriad(int64_t elements, int64_t pool_bytes = int64_t(1) << 30)
        : elements_((elements + 15) / 16 * 16) {
        const int64_t chunk_bytes = elements_ * int64_t(sizeof(float));
        chunks_ = std::max<int64_t>(3, (pool_bytes + chunk_bytes - 1) / chunk_bytes);
        chunks_ = (chunks_ + 2) / 3 * 3;  // whole triples
        pool_ = static_cast<float*>(std::aligned_alloc(64, size_t(chunks_ * chunk_bytes)));
        const int64_t total = chunks_ * elements_;
        // First touch by the team that sweeps later.
#pragma omp parallel for schedule(static)
        for (int64_t i = 0; i < total; ++i) pool_[i] = 1.0f;
    }
    ~MemoryTriad() { std::free(pool_); }
    MemoryTriad(const MemoryTriad&) = delete;
    MemoryTriad& operator=(const MemoryTriad&) = delete;

    int64_t pool_bytes() const { return chunks_ * elements_ * int64_t(sizeof(float)); }

    // Seconds of one sweep over the next three chunks, on the current team.
    double sweep_seconds() {
        float* a = chunk(next_);
        const float* b = chunk(next_ + 1);
        const float* c = chunk(next_ + 2);
        next_ = (next_ + 3) % chunks_;
        const int64_t n = elements_;
        const float s = 0.5f;
        const auto t0 = std::chrono::steady_clock::now();
#pragma omp parallel for schedule(static)
        for (int64_t i = 0; i < n; ++i) a[i] = b[i] + s * c[i];
        benchmark::DoNotOptimize(a);
        benchmark::ClobberMemory();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }

    // The steady-state sweep: the fastest of `count` sweeps run back to
    // back on the current team. The first sweep after other work pays for
    // waking the team (asleep under a passive wait policy) and for
    // whatever the caches held; a figure counted in such sweeps looks
    // cheaper than it is.
    double steady_sweep_seconds(int count) {
        double best = 0.0;
        for (int i = 0; i < count; ++i) {
            const double t = sweep_seconds();
            if (i == 0 || t < best) best = t;
        }
        return best;
    }

private:
    float* chunk(int64_t i) { return pool_ + (i % chunks_) * elements_; }

    int64_t elements_;
    int64_t chunks_ = 0;
    int64_t next_ = 0;
    float* pool_ = nullptr;
};

inline double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

// The fastest of the samples: on a machine that others load, the run least
// disturbed.
inline double fastest(const std::vector<double>& v) {
    return v.empty() ? 0.0 : *std::min_element(v.begin(), v.end());
}

}  // namespace nbx::bench
