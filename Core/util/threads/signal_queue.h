#pragma once
// Closures produced on any thread, run in order on the main thread.
#include <deque>
#include <functional>
#include <mutex>

namespace nbx {

// Wakes the main thread after a push (the embedded wx application installs a
// hook that posts a thread event). The default does nothing; pushed closures
// then wait for the next SignalQueue::process. nullptr restores the default.
using MainThreadWakeup = void (*)();
void set_main_thread_wakeup(MainThreadWakeup hook);

class SignalQueue {
public:
    SignalQueue() = default;
    SignalQueue(const SignalQueue&) = delete;
    SignalQueue& operator=(const SignalQueue&) = delete;

    // The process-wide queue, made on first use from any thread.
    static SignalQueue* instance();
    // Drops the process-wide queue with its pending closures unrun. The queue
    // object itself stays alive until the library is unloaded, so a pusher
    // still holding it is safe; its closures are dropped and nothing is
    // posted. The next instance() makes a fresh queue.
    static void release_instance();

    // Takes the closure over (the caller's object is left empty), appends it
    // and then wakes the main thread.
    void push(std::function<void()>&& closure);
    // Runs every queued closure on the calling thread, also those pushed
    // while it runs. Re-entrant calls return at once. A closure that throws
    // ends the call; the closures behind it stay queued.
    void process();

private:
    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
    bool processing_ = false;  // main thread only
    bool released_ = false;    // under mutex_
};

}  // namespace nbx
