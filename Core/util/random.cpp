/*
 * Each thread draws from its own Mersenne Twister, which starts from one fixed seed until that
 * thread reseeds.
 */
#include "Core/util/random.h"

#include <random>

namespace nbx {

namespace {
std::mt19937& thread_engine() {
    thread_local std::mt19937 engine(5489u);
    return engine;
}
}  // namespace

uint32_t random_uint32() { return static_cast<uint32_t>(thread_engine()()); }

void seed_random_uint32(uint32_t seed) { thread_engine().seed(seed); }

}  // namespace nbx
