#pragma once
// A counting semaphore of a mutex, a condition variable and an unsigned
// 64-bit count. The live-frame queue of a render-time simulation and the
// interactive hand-over between the simulation and the viewport wait on it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace nbx {

class Semaphore {
public:
    explicit Semaphore(uint64_t count = 0) : count_(count) {}
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Count + 1, then wakes one waiter.
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++count_;
        }
        cv_.notify_one();
    }
    // Waits while the count is 0, then counts one down.
    void acquire() {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return count_ > 0; });
        --count_;
    }
    // Counts one down when the count is above 0; never waits.
    bool try_acquire() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (count_ == 0) return false;
        --count_;
        return true;
    }
    // Waits at most `timeout` for the count to rise above 0; false when it
    // did not.
    template <class Rep, class Period>
    bool try_acquire_for(const std::chrono::duration<Rep, Period>& timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, timeout, [this] { return count_ > 0; })) return false;
        --count_;
        return true;
    }
    uint64_t count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    uint64_t count_;
};

}  // namespace nbx
