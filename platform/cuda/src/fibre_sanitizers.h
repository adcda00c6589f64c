#pragma once
// What AddressSanitizer and ThreadSanitizer are told about the stack switches
// of the kernel workers (launch.cpp). Everything here compiles to nothing
// without -fsanitize=address or -fsanitize=thread.
//
// AddressSanitizer keeps, per host thread, the bounds of the running stack and
// a fake stack (where frames live under detect_stack_use_after_return). Both
// must follow every switch: with the wrong bounds an exception thrown on a
// worker unpoisons the wrong range and reports name the wrong stack, and with
// one fake stack shared by several stacks the frames of a suspended worker are
// reclaimed as dead while another one runs. So every stack owns a fake stack
// of its own, saved while it is suspended and dropped when it is left for good.
//
// ThreadSanitizer keeps a call stack and a clock per thread. Each worker is a
// fibre of its own, so reports show the frames of the stack that ran, and
// every switch orders what came before it against what comes after, as the
// emulation runs them: one after the other on the host thread.
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define NBX_FIBRE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NBX_FIBRE_ASAN 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define NBX_FIBRE_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NBX_FIBRE_TSAN 1
#endif
#endif

#if NBX_FIBRE_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if NBX_FIBRE_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace cudaemu::detail {

// ThreadSanitizer makes every worker a thread of its own: making one takes
// about a millisecond, every switch costs in proportion to how many there
// are, and its runtime runs out of room at a few thousand (eight host
// threads each holding a block of 1024 waiting threads were too many). So
// under it blocks run on the launching thread and one helper, which still
// hands blocks over between threads as the full pool does.
#if NBX_FIBRE_TSAN
constexpr unsigned kMaxHostThreadsWithWorkers = 2;
#else
constexpr unsigned kMaxHostThreadsWithWorkers = ~0u;
#endif

// The sanitizers' view of one context: the host thread's own stack or a
// worker's. Switches go: from.leave_for(to), the stack switch, then, on the
// stack now running, to.arrive_from(from) (`from` as recorded before the
// switch: whichever context switched here).
class FibreSanitizers {
public:
    // The host thread's own stack; call on it, outside any fibre. Its bounds
    // are learnt at the first switch away from it.
    void adopt_host_stack() {
#if NBX_FIBRE_TSAN
        fibre_ = __tsan_get_current_fiber();
#endif
    }

    // A stack of our own, [bottom, bottom + size), not entered yet.
    void adopt_new_stack([[maybe_unused]] const void* bottom, [[maybe_unused]] size_t size) {
#if NBX_FIBRE_ASAN
        bottom_ = bottom;
        size_ = size;
#endif
#if NBX_FIBRE_TSAN
        fibre_ = __tsan_create_fiber(0);
        owned_ = true;
#endif
    }

    // Releases what a sanitizer keeps for a stack of our own; call from
    // another context once the stack has been left for good.
    void drop() {
#if NBX_FIBRE_TSAN
        if (owned_) __tsan_destroy_fiber(fibre_);
        fibre_ = nullptr;
        owned_ = false;
#endif
    }

    // Right before switching from this context to `next`; nothing of this
    // stack may run until `next` (or a later context) switches back to it.
    void leave_for([[maybe_unused]] const FibreSanitizers& next) {
#if NBX_FIBRE_ASAN
        __sanitizer_start_switch_fiber(&fake_stack_, next.bottom_, next.size_);
#endif
#if NBX_FIBRE_TSAN
        __tsan_switch_to_fiber(next.fibre_, 0);
#endif
    }

    // As leave_for, for a stack that never runs again: its fake stack goes.
    void leave_for_good([[maybe_unused]] const FibreSanitizers& next) {
#if NBX_FIBRE_ASAN
        __sanitizer_start_switch_fiber(nullptr, next.bottom_, next.size_);
        fake_stack_ = nullptr;
#endif
#if NBX_FIBRE_TSAN
        __tsan_switch_to_fiber(next.fibre_, 0);
#endif
    }

    // First thing on this stack after a switch (a first entry included):
    // takes back its fake stack and records the bounds of the stack left.
    void arrive_from([[maybe_unused]] FibreSanitizers& previous) {
#if NBX_FIBRE_ASAN
        __sanitizer_finish_switch_fiber(fake_stack_, &previous.bottom_, &previous.size_);
#endif
    }

private:
#if NBX_FIBRE_ASAN
    void* fake_stack_ = nullptr;  // while suspended; made by the sanitizer on first use
    const void* bottom_ = nullptr;
    size_t size_ = 0;
#endif
#if NBX_FIBRE_TSAN
    void* fibre_ = nullptr;
    bool owned_ = false;
#endif
};

// Before a stack's memory is unmapped: frames suspended on it may have left
// their redzones poisoned, and this sanitizer's shadow of unmapped memory
// stays as it was, to be found by whatever is mapped there next.
inline void forget_stack_memory([[maybe_unused]] void* base, [[maybe_unused]] size_t size) {
#if NBX_FIBRE_ASAN
    __asan_unpoison_memory_region(base, size);
#endif
}

}  // namespace cudaemu::detail
