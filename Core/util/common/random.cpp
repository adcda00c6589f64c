/*
 * Draws 32-bit random numbers from per-thread state, so no locking is needed. random_uint32() uses
 * the thread's engine unless a ScopedRandomStream is open, in which case it advances that stream's
 * state instead.
 */
#include "Core/util/common/random.h"

#include <random>

namespace nbx {

namespace {

struct ThreadRandom {
    std::mt19937 engine{5489u};
    int streams = 0;        // open ScopedRandomStreams
    uint64_t stream = 0;    // the innermost one's state
};

ThreadRandom& thread_random() {
    thread_local ThreadRandom r;
    return r;
}

// SplitMix64: cheap to start, so a stream per grid point costs nothing.
uint32_t next_stream_value(uint64_t& s) {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<uint32_t>((z ^ (z >> 31)) >> 32);
}

}  // namespace

uint32_t random_uint32() {
    ThreadRandom& r = thread_random();
    return r.streams ? next_stream_value(r.stream) : static_cast<uint32_t>(r.engine());
}

void seed_random_uint32(uint32_t seed) { thread_random().engine.seed(seed); }

ScopedRandomStream::ScopedRandomStream(uint64_t key) {
    ThreadRandom& r = thread_random();
    saved_ = r.stream;
    // The odd multiplier keeps different keys at different starting states.
    r.stream = key * 0xD1B54A32D192ED03ull;
    ++r.streams;
}

ScopedRandomStream::~ScopedRandomStream() {
    ThreadRandom& r = thread_random();
    // Nested streams must close in reverse order, on the thread that opened them.
    r.stream = saved_;
    --r.streams;
}

}  // namespace nbx
