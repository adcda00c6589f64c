#pragma once
#include <cstdint>

namespace nbx {

// Next value of the calling thread's MT19937, seeded 5489 on the thread's
// first draw. Render threads and tabulations draw concurrently, so each
// thread owns its generator: sequences are reproducible per thread and no
// lock is taken.
uint32_t random_uint32();

// Restarts the calling thread's generator at seed (a render that must
// repeat exactly starts every worker over at 5489).
void seed_random_uint32(uint32_t seed);

// While it lives, the calling thread draws from a sequence fixed by `key`
// alone, and its own generator is left where it was. Work whose result must
// not depend on which thread did it first (a shared grid filled lazily by
// whichever render thread reaches a point) draws inside one.
class ScopedRandomStream {
public:
    explicit ScopedRandomStream(uint64_t key);
    ~ScopedRandomStream();
    ScopedRandomStream(const ScopedRandomStream&) = delete;
    ScopedRandomStream& operator=(const ScopedRandomStream&) = delete;

private:
    uint64_t saved_;
};

}  // namespace nbx
