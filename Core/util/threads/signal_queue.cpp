#include "Core/util/threads/signal_queue.h"

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

namespace nbx {

namespace {

void no_wakeup() {}

std::atomic<MainThreadWakeup> g_wakeup{&no_wakeup};

struct Holder {
    std::mutex mutex;
    std::shared_ptr<SignalQueue> current;
    // Released queues, kept until unload for pushers that still hold them.
    std::vector<std::shared_ptr<SignalQueue>> retired;
};

Holder& holder() {
    static Holder h;
    return h;
}

}  // namespace

void set_main_thread_wakeup(MainThreadWakeup hook) {
    g_wakeup.store(hook ? hook : &no_wakeup);
}

SignalQueue* SignalQueue::instance() {
    Holder& h = holder();
    std::lock_guard<std::mutex> lock(h.mutex);
    if (!h.current) h.current = std::make_shared<SignalQueue>();
    return h.current.get();
}

void SignalQueue::release_instance() {
    std::deque<std::function<void()>> dropped;
    {
        Holder& h = holder();
        std::lock_guard<std::mutex> lock(h.mutex);
        if (!h.current) return;
        {
            std::lock_guard<std::mutex> qlock(h.current->mutex_);
            h.current->released_ = true;
            dropped.swap(h.current->queue_);
        }
        h.retired.push_back(std::move(h.current));
    }
    // Destroyed with no lock held: a closure's captures may push or release.
}

void SignalQueue::push(std::function<void()>&& closure) {
    std::function<void()> local(std::move(closure));
    closure = nullptr;
    bool queued = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!released_) {
            queue_.push_back(std::move(local));
            queued = true;
        }
    }
    // Posted after the mutex is released, so the woken main thread never
    // waits on this pusher. A dropped closure is destroyed here, unlocked.
    if (queued) g_wakeup.load()();
}

void SignalQueue::process() {
    if (processing_) return;
    processing_ = true;
    struct ClearFlag {
        bool& flag;
        ~ClearFlag() { flag = false; }
    } clear{processing_};

    for (;;) {
        std::function<void()> next;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (queue_.empty()) return;
            next = std::move(queue_.front());
            queue_.pop_front();
        }
        next();
    }
}

}  // namespace nbx
