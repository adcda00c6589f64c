#pragma once
// ThreadSanitizer's view of the fibres that run CUDA threads. Each fibre has
// a checker context of its own, and every switch is announced just before it
// happens, so accesses are charged to the fibre that made them and a switch
// orders what came before it against what comes after, as the barrier it
// stands for does. Everything here compiles to nothing without
// -fsanitize=thread.
#if defined(__SANITIZE_THREAD__)
#define NBX_FIBRE_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NBX_FIBRE_TSAN 1
#endif
#endif

#if NBX_FIBRE_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace cudaemu::detail {

// The checker context of one fibre: made on first entry, kept for every
// fibre later run under the same owner, dropped with the owner (never while
// it is the current context).
class TsanFibre {
public:
    TsanFibre() = default;
    ~TsanFibre() {
#if NBX_FIBRE_TSAN
        if (context_) __tsan_destroy_fiber(context_);
#endif
    }
    TsanFibre(const TsanFibre&) = delete;
    TsanFibre& operator=(const TsanFibre&) = delete;

    // Call right before switching into the fibre.
    void enter() {
#if NBX_FIBRE_TSAN
        if (!context_) context_ = __tsan_create_fiber(0);
        __tsan_switch_to_fiber(context_, 0);
#endif
    }

private:
    [[maybe_unused]] void* context_ = nullptr;
};

// The host thread's own context, which fibres switch back to.
class TsanHost {
public:
    // Call on the host thread, outside any fibre, before it enters one.
    void remember_current() {
#if NBX_FIBRE_TSAN
        context_ = __tsan_get_current_fiber();
#endif
    }
    // Call from a fibre right before switching back to the host thread.
    void enter() {
#if NBX_FIBRE_TSAN
        __tsan_switch_to_fiber(context_, 0);
#endif
    }

private:
    [[maybe_unused]] void* context_ = nullptr;
};

}  // namespace cudaemu::detail
