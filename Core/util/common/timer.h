#pragma once
#include <cstdint>

// High-resolution stopwatch on the monotonic clock. Every timer must be
// started before it is read; the frequency is read once by start().
class Timer {
public:
    void start();
    double elapsed() const;
    double restart();
    void reset();

private:
    int64_t start_count_ = 0;
    double seconds_per_tick_ = 0.0;
};
