#include "Core/util/threads/rw_lock.h"

#include <atomic>
#include <stdexcept>

namespace {

// Non-zero and unique for the life of the process, so a thread that ends
// never passes its id on to a later thread.
int32_t this_thread_id() {
    static std::atomic<int32_t> next{1};
    thread_local const int32_t id = next.fetch_add(1, std::memory_order_relaxed);
    return id;
}

}  // namespace

void RWLock::lock_read() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (writer_ == 0) {
        ++readers_;
        return;
    }
    std::condition_variable cv;
    bool granted = false;
    waiters_.push_back({&cv, 0, &granted});
    // The hand-over counts this reader before waking it: between the wake-up
    // and this thread's return the lock already shows as read-held, so a
    // writer arriving in that window cannot slip in ahead.
    cv.wait(lock, [&] { return granted; });
}

void RWLock::lock_write() {
    const int32_t id = this_thread_id();
    std::unique_lock<std::mutex> lock(mutex_);
    if (writer_ == 0 && readers_ == 0) {
        writer_ = id;
        return;
    }
    std::condition_variable cv;
    bool granted = false;
    waiters_.push_back({&cv, id, &granted});
    cv.wait(lock, [&] { return granted; });
}

bool RWLock::try_lock_write() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (writer_ != 0 || readers_ != 0) return false;
    writer_ = this_thread_id();
    return true;
}

void RWLock::unlock() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (writer_ != 0) {
        if (writer_ != this_thread_id())
            throw std::runtime_error("This thread does not hold the lock in write mode");
        wake_next();
        return;
    }
    if (readers_ == 0) throw std::runtime_error("Read lock/unlock mismatch");
    if (--readers_ == 0) wake_next();
}

// Called with the mutex held. Each waiter is notified before the mutex is
// released: once it sees its grant it may return and destroy its condition
// variable.
void RWLock::wake_next() {
    if (waiters_.empty()) {
        writer_ = 0;
        return;
    }
    if (waiters_.front().thread_id != 0) {
        const Waiter w = waiters_.front();
        writer_ = w.thread_id;
        waiters_.pop_front();
        *w.granted = true;
        w.cv->notify_one();
        return;
    }
    writer_ = 0;
    while (!waiters_.empty() && waiters_.front().thread_id == 0) {
        const Waiter w = waiters_.front();
        waiters_.pop_front();
        ++readers_;
        *w.granted = true;
        w.cv->notify_one();
    }
}
