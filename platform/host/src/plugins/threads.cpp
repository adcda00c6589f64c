// Host threads: std::thread with a break flag, counted so the host can
// wait for the plug-ins' threads before it unloads them.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "../internal.h"

namespace nbx::host {

// Runs a thread object's Main on a std::thread, or on the caller's own thread in synchronous mode,
// and counts the runs in progress across the process. Start clears the break flag, marks the run
// and counts it; the body clears the mark and counts it off when Main returns. End raises the
// flag, which interrupts nothing by itself: Main has to ask TestBreak. wait_for_threads sleeps
// until the count is zero or the time is up.
struct ThreadState {
    std::mutex mutex;   // start, end and join
    std::thread thread;
    std::atomic<bool> brk{false};
    // Not the same as thread.joinable(), which stays true after Main returns until someone joins.
    std::atomic<bool> running{false};
    std::string name;
};

namespace {

struct Running {
    std::mutex mutex;
    std::condition_variable cv;
    int count = 0;
};

Running& running() {
    static Running r;
    return r;
}

void count_start(const std::string& name) {
    {
        std::lock_guard<std::mutex> lock(running().mutex);
        ++running().count;
    }
    output_line("thread", "\"" + name + "\" started");
}

void count_end(const std::string& name) {
    // Written before the count drops, so the line is out by the time a waiter sees zero.
    output_line("thread", "\"" + name + "\" ended");
    {
        std::lock_guard<std::mutex> lock(running().mutex);
        --running().count;
    }
    running().cv.notify_all();
}

}  // namespace

int running_threads() {
    std::lock_guard<std::mutex> lock(running().mutex);
    return running().count;
}

bool wait_for_threads(double seconds) {
    std::unique_lock<std::mutex> lock(running().mutex);
    // Gives the condition's value at the end: true at once if nothing runs, false if the time
    // passes first.
    return running().cv.wait_for(lock, std::chrono::duration<double>(seconds), [] { return running().count == 0; });
}

}  // namespace nbx::host

using nbx::host::ThreadState;

C4DThread::C4DThread() : state_(std::make_unique<ThreadState>()), base_(this) {}

C4DThread::~C4DThread() { End(true); }

Bool C4DThread::Start(Int32 mode, Int32 priority) {
    (void)priority;
    ThreadState& s = *state_;
    std::unique_lock<std::mutex> lock(s.mutex);
    if (s.running.load()) return false;
    // Assigning over a joinable std::thread would terminate the program.
    if (s.thread.joinable()) s.thread.join();   // an earlier run that has ended
    const Char* name = nbx::host::call_plugin(nbx::host::plugin_call(this, "GetThreadName", 0),
                                              [&] { return GetThreadName(); });
    s.name = name ? name : "";
    // A break left from an earlier End would stop the new run at its first test.
    s.brk.store(false);
    s.running.store(true);
    nbx::host::count_start(s.name);
    auto body = [this, &s] {
        nbx::host::call_plugin(nbx::host::plugin_call(this, "Main", 0), [&] { Main(); });
        // Copied while running is still set: after a synchronous run there is no thread to join,
        // so another Start could rewrite s.name at once.
        const std::string name = s.name;
        s.running.store(false);
        nbx::host::count_end(name);
    };
    if (mode == THREADMODE_SYNCHRONOUS) {
        lock.unlock();   // Main may end itself
        body();
        return true;
    }
    try {
        s.thread = std::thread(body);
    } catch (const std::system_error&) {
        // Undoes the mark and the count, or wait_for_threads would never see zero again.
        s.running.store(false);
        nbx::host::count_end(s.name);
        return false;
    }
    return true;
}

void C4DThread::End(Bool wait) {
    ThreadState& s = *state_;
    // Raised before the mutex is taken, so a call without wait never blocks.
    s.brk.store(true);
    if (!wait) return;
    std::lock_guard<std::mutex> lock(s.mutex);
    // A thread cannot wait for itself; it ends when its Main returns.
    if (s.thread.joinable() && s.thread.get_id() != std::this_thread::get_id()) s.thread.join();
}

Bool C4DThread::TestBreak() { return state_->brk.load() || TestDBreak(); }

Bool C4DThread::IsRunning() { return state_->running.load(); }

Bool BaseThread::TestBreak() { return owner_->TestBreak(); }
void BaseThread::End(Bool wait) { owner_->End(wait); }
Bool BaseThread::IsRunning() { return owner_->IsRunning(); }
