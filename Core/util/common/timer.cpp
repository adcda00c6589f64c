/*
 * Measures seconds as the difference of two steady-clock readings times a factor that start()
 * sets; before start() that factor is 0, so elapsed() returns 0.
 */
#include "Core/util/common/timer.h"

#include <chrono>

namespace {

int64_t counter() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The monotonic clock counts nanoseconds.
double frequency() { return 1e9; }

}  // namespace

void Timer::start() {
    seconds_per_tick_ = 1.0 / frequency();
    start_count_ = counter();
}

double Timer::elapsed() const {
    return static_cast<double>(counter() - start_count_) * seconds_per_tick_;
}

double Timer::restart() {
    const double e = elapsed();
    // A second clock reading: time between the two belongs to neither lap.
    start_count_ = counter();
    return e;
}

void Timer::reset() { start_count_ = counter(); }
