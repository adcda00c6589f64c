#pragma once
// Reader/writer lock with direct hand-over. Waiters queue in arrival order,
// each on a condition variable of its own; an unlock hands the lock to the
// front waiter (one writer, or every reader up to the first queued writer).
// New readers enter at once while no writer holds the lock, even past queued
// writers. Not re-entrant, no upgrade from read to write.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

class RWLock {
public:
    RWLock() = default;
    RWLock(const RWLock&) = delete;
    RWLock& operator=(const RWLock&) = delete;

    void lock_read();
    void lock_write();
    bool try_lock_write();
    // Releases the mode held. Throws std::runtime_error when the calling
    // thread is not the writer, or when the lock is not held at all.
    void unlock();

private:
    friend struct RWLockProbe;  // tests read the queue and counts

    struct Waiter {
        std::condition_variable* cv;  // lives on the waiting call's stack
        int32_t thread_id;            // 0 for a reader
        bool* granted;                // set by the hand-over
    };

    void wake_next();

    std::mutex mutex_;
    std::deque<Waiter> waiters_;
    int64_t readers_ = 0;
    int32_t writer_ = 0;
};
