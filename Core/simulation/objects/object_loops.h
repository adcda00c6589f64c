#pragma once
// Parallel loops over simulation objects, polygons and particles (grid
// loops use Core/math/grid/grid_loops.h). Host code runs inside these loops, so:
// a loop never forks a second team when it is already inside one, and the
// first exception of any iteration reaches the caller after the loop (an
// exception may not leave an OpenMP region).
#include <cstdint>
#include <exception>
#include <mutex>
#include <utility>

#if defined(_OPENMP)
#include <omp.h>
#endif

namespace nbx {

inline bool in_parallel_region() {
#if defined(_OPENMP)
    return omp_in_parallel() != 0;
#else
    return false;
#endif
}

inline int processor_count() {
#if defined(_OPENMP)
    return omp_get_num_procs();
#else
    return 1;
#endif
}

// The size of the team a loop forked here would get.
inline int team_size() {
#if defined(_OPENMP)
    return omp_get_max_threads();
#else
    return 1;
#endif
}

namespace loop_detail {

// Keeps the first exception thrown by any iteration.
class FirstError {
public:
    template <class F>
    void run(F&& f) {
        try {
            f();
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!error_) error_ = std::current_exception();
        }
    }
    void rethrow() {
        if (error_) std::rethrow_exception(error_);
    }

private:
    std::mutex mutex_;
    std::exception_ptr error_;
};

}  // namespace loop_detail

// body(i) for i in [0, n), statically shared over a team when `team` holds
// and the caller is not already in a parallel region. (`team` and `chunk`
// below only steer OpenMP: a build without it runs every loop serially.)
template <class Body>
void parallel_for_static(int64_t n, [[maybe_unused]] bool team, Body&& body) {
    if (n <= 0) return;
    loop_detail::FirstError error;
#pragma omp parallel for schedule(static) if (team && n > 1 && !in_parallel_region())
    for (int64_t i = 0; i < n; ++i) error.run([&] { body(i); });
    error.rethrow();
}

// body(i) for i in [0, n), handed out in chunks of `chunk` to whichever
// thread is free, under the same rule.
template <class Body>
void parallel_for_dynamic(int64_t n, [[maybe_unused]] bool team, [[maybe_unused]] int chunk,
                          Body&& body) {
    if (n <= 0) return;
    loop_detail::FirstError error;
#pragma omp parallel for schedule(dynamic, chunk) if (team && n > 1 && !in_parallel_region())
    for (int64_t i = 0; i < n; ++i) error.run([&] { body(i); });
    error.rethrow();
}

// The loop over the objects of a group: a team only when there are at
// least as many objects as processors (fewer objects would leave most of a
// team idle while each object's own loops could have used it).
template <class Body>
void for_each_object(int64_t n, Body&& body) {
    parallel_for_static(n, n >= processor_count(), std::forward<Body>(body));
}

}  // namespace nbx
