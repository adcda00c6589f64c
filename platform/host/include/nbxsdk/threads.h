#pragma once
// Host threads: a plug-in derives from C4DThread and writes Main; the
// host runs it on a thread of its own with a break flag that Main polls.

#include <atomic>
#include <memory>

#include "nbxsdk/ids.h"
#include "nbxsdk/types.h"

class C4DThread;

namespace nbx::host {
struct ThreadState;
}

// The running side of a thread: what code that is handed a thread (a
// document evaluation, a render) can ask of it.
class BaseThread {
public:
    // True once a break was asked for (End, or the owner's TestDBreak).
    Bool TestBreak();
    // Asks for a break; with `wait`, returns when the thread has ended
    // (at once when called from the thread itself).
    void End(Bool wait = true);
    Bool IsRunning();

private:
    friend class C4DThread;
    explicit BaseThread(C4DThread* owner) : owner_(owner) {}
    C4DThread* owner_;
};

class C4DThread {
public:
    C4DThread();
    // Ends the thread and waits for it.
    virtual ~C4DThread();
    C4DThread(const C4DThread&) = delete;
    C4DThread& operator=(const C4DThread&) = delete;

    virtual void Main() = 0;
    virtual const Char* GetThreadName() { return "C4DThread"; }
    // A further break condition of the plug-in's own, polled by TestBreak.
    virtual Bool TestDBreak() { return false; }

    // THREADMODE_ASYNC: Main on a new thread; false while an earlier run is
    // still going. THREADMODE_SYNCHRONOUS: Main on the calling thread,
    // returning when it has.
    Bool Start(Int32 mode = THREADMODE_ASYNC, Int32 priority = THREADPRIORITY_NORMAL);
    void End(Bool wait = true);
    Bool TestBreak();
    Bool IsRunning();
    BaseThread* Get() { return &base_; }

private:
    std::unique_ptr<nbx::host::ThreadState> state_;
    BaseThread base_;
};
