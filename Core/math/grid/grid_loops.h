#pragma once
// The one loop driver for CPU loops over voxel grids. It owns the threading
// (one OpenMP team, static schedule), the loop order (rows of x, walked in
// y then z, so consecutive iterations touch consecutive memory) and the
// threshold below which a grid is too small to be worth waking a team for.
// Operations supply only the per-row or per-cell body.
//
// A static schedule over a fixed row order means a given thread count always
// hands each thread the same rows: results that depend on the split (the
// partial sums of reduce_rows) are reproducible run to run at that count.
#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "Core/math/types/geometry.h"
#include "Core/math/grid/lanes.h"

#if defined(_OPENMP)
#include <omp.h>
#endif
#if defined(__linux__) && !defined(__CUDACC__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#endif

namespace nbx {

// Grids with fewer cells than this run on the calling thread. Below about
// 32k cells starting a team costs more than it saves.
inline constexpr int64_t kParallelCellThreshold = 32 * 1024;

// True when a loop over `cells` cells would use a team.
inline bool parallel_worthwhile(int64_t cells) { return cells >= kParallelCellThreshold; }

// True when a cheap pass over `elements` floats (a copy, a fill, a few
// element-wise operations, a largest value) would use a team: from 2^19
// (a 2 MiB field, 80^3 cells). Such a pass over a 64^3 field takes about
// 0.1 ms on one thread, no more than starting a team and meeting it at the
// end costs where its threads sleep while they wait (a passive wait
// policy, or idle cores that a virtual machine has to wake): on 8 threads
// it would be no faster, often slower. A serial pass has its own cost on a
// team's machine, though: the data the team's passes just wrote lies in the
// other cores' caches, and one core fetches it from there more slowly than
// from its own (at 64^3 a scaling of a velocity component took about 0.14
// ms after the team's passes against 0.11 ms on one thread). Passes of
// several nanoseconds a cell (a transfer between cell centres and faces)
// are no cheap passes: they take the grid threshold, where the team shares
// the rows as its earlier passes did and each thread finds its own.
inline bool cheap_pass_worth_a_team(int64_t elements) { return elements >= (int64_t(1) << 19); }

// True when an operation on one slice (a plane of a grid) of `cells` cells
// would use a team: from 64 times the grid threshold (about 1450^2 cells).
// A slice of a 256^3 grid (256 KiB, or for an x slice one value in each of
// its rows) takes at most a few hundred microseconds alone, about what
// waking a team and passing its barrier cost on an idle machine and far less
// than on a busy one, and the boundary steps run dozens of them per sub-step.
inline bool slice_worth_a_team(int64_t cells) { return cells >= 64 * kParallelCellThreshold; }

// True when a pass over the x slices of a grid with `rows` rows would use a
// team. Such a pass reads and writes a value or two in each row, each in a
// cache line of its own, so it waits on memory once per row rather than
// streaming: at 16k rows (a 128^3 grid) a serial pass takes about a third of
// a millisecond, and the boundary steps run dozens per sub-step. From 8192
// rows the team's share of the misses outweighs waking it.
inline bool x_slice_pass_worth_a_team(int64_t rows) { return rows >= 8192; }

// The threads of a team that shares out the `planes` planes of a grid of
// `cells` cells in contiguous shares of at least `min_planes` planes each:
// one below the grid threshold, else as many as the runtime offers up to
// that limit. For teams whose passes need a share of some depth (a
// wavefront over planes that meets its neighbours only at the shares'
// ends): a thread more than the planes allow adds barriers and waking, not
// speed.
inline int team_for_planes(int64_t cells, int64_t planes, int64_t min_planes) {
    if (!parallel_worthwhile(cells) || min_planes <= 0) return 1;
    int threads = 1;
#if defined(_OPENMP)
    threads = omp_get_max_threads();
#endif
    const int64_t fit = planes / min_planes;
    return static_cast<int>(fit < 1 ? 1 : (fit < threads ? fit : threads));
}

#if !defined(__CUDACC__)
// A barrier for the first `count` threads of an OpenMP team, so that a pass
// may run on fewer threads than the team has. A team started with fewer
// threads than the one before it is no cheaper: the OpenMP runtime ends the
// threads it does not need and starts them again for the next full team,
// which costs far more than the pass. So teams always start whole, and
// threads without a share go straight to the team's end. A waiting thread
// spins a few dozen pauses and then sleeps until the last one wakes it, as
// a passive wait policy would have it; it never yields its core while it
// still runs (a yield on a busy machine hands the core to another program
// for its whole time slice, long after the barrier has opened). Each
// barrier publishes the writes before it to the threads after it.
class PartTeamBarrier {
public:
    // Barriers passed by any PartTeamBarrier of the process, for the
    // benchmarks that count synchronisation (OpenMP's own barriers they
    // count at the runtime's entry points).
    static std::atomic<int64_t>& passed() {
        static std::atomic<int64_t> count{0};
        return count;
    }

    void wait(int count) {
        const uint32_t generation = generation_.load(std::memory_order_acquire);
        if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == count) {
            passed().fetch_add(1, std::memory_order_relaxed);
            arrived_.store(0, std::memory_order_relaxed);
            generation_.store(generation + 1, std::memory_order_release);
            wake_all();
            return;
        }
        for (int spin = 0; spin < 32; ++spin) {
            if (generation_.load(std::memory_order_acquire) != generation) return;
            __builtin_ia32_pause();
        }
        while (generation_.load(std::memory_order_acquire) == generation) sleep_while(generation);
    }

private:
#if defined(__linux__)
    uint32_t* word() { return reinterpret_cast<uint32_t*>(&generation_); }
    void wake_all() { syscall(SYS_futex, word(), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0); }
    // Returns at once when the generation has moved on already.
    void sleep_while(uint32_t generation) {
        syscall(SYS_futex, word(), FUTEX_WAIT_PRIVATE, generation, nullptr, nullptr, 0);
    }
#else
    void wake_all() { generation_.notify_all(); }
    void sleep_while(uint32_t generation) { generation_.wait(generation, std::memory_order_acquire); }
#endif
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex word");

    std::atomic<int> arrived_{0};
    std::atomic<uint32_t> generation_{0};
};

// One thread of the threads that share a pass over a team (thread 0 of 1
// alone).
struct TeamShare {
    int thread = 0;
    int threads = 1;
    // Set when the sharing threads are fewer than the team's.
    PartTeamBarrier* part = nullptr;

    // Waits for the sharing threads; nothing alone.
    void barrier() const {
        if (threads <= 1) return;
        if (part) {
            part->wait(threads);
            return;
        }
#pragma omp barrier
    }
};

// body(TeamShare) on each of `threads` threads of a whole OpenMP team (the
// calling thread alone for one thread; the runtime's team may be smaller
// than asked, and then all of it shares).
template <class Body>
void run_team_share(int threads, Body&& body) {
    PartTeamBarrier part;
#pragma omp parallel if (threads > 1)
    {
        int thread = 0, team = 1;
#if defined(_OPENMP)
        thread = omp_get_thread_num();
        team = omp_get_num_threads();
#endif
        const int sharing = threads < team ? threads : team;
        if (thread < sharing) body(TeamShare{thread, sharing, sharing < team ? &part : nullptr});
    }
}
#endif

// body(k) for every plane of an x-slice pass (see above), which works its
// planes one by one.
template <class Body>
void for_x_slice_planes(int ny, int nz, Body&& body) {
    if (ny <= 0 || nz <= 0) return;
#pragma omp parallel for schedule(static) if (x_slice_pass_worth_a_team(int64_t(ny) * nz))
    for (int k = 0; k < nz; ++k) body(k);
}

// body(j, k) for every row (j in [0, ny), k in [0, nz)), rows shared
// statically over the team when `cells` reaches the threshold. (Here and
// below, what only decides on a team goes into the OpenMP clause itself: a
// build without OpenMP runs the loops serially and leaves it unused.)
template <class Body>
void for_each_row(int ny, int nz, [[maybe_unused]] int64_t cells, Body&& body) {
    const int64_t rows = int64_t(ny) * nz;
    if (rows <= 0) return;
#pragma omp parallel for schedule(static) if (parallel_worthwhile(cells))
    for (int64_t r = 0; r < rows; ++r) body(int(r % ny), int(r / ny));
}


// body(j, k) for the rows of an nx x ny x nz grid.
template <class Body>
void for_each_row(Int3 dims, Body&& body) {
    if (dims.x <= 0) return;
    for_each_row(dims.y, dims.z, int64_t(dims.x) * dims.y * dims.z, body);
}

// body(i, j, k) for every cell of the grid, in memory order within a row.
template <class Body>
void for_each_cell(Int3 dims, Body&& body) {
    const int nx = dims.x;
    for_each_row(dims, [&](int j, int k) {
        for (int i = 0; i < nx; ++i) body(i, j, k);
    });
}

// How a loop hands its work to the team.
enum class Schedule {
    // Contiguous equal shares of rows: the cheapest, and what reductions need
    // to be reproducible.
    Static,
    // One z-plane at a time to whichever thread is free: for bodies whose cost
    // varies strongly between planes (work only inside solids, adaptive
    // tracing).
    Planes,
};

// body(j, k) for every row (j, k) of an inclusive box, rows of x from
// box.min.x to box.max.x (nothing for an empty box). For bodies that run
// their own, vectorised, loop along the row.
template <class Body>
void for_each_row_in_box(const IntBox& box, Body&& body, Schedule schedule = Schedule::Static) {
    if (box.empty()) return;
    const Int3 e = box.extent();
    const int y0 = box.min.y, z0 = box.min.z, y1 = box.max.y;
    const int64_t cells = int64_t(e.x) * e.y * e.z;
    if (schedule == Schedule::Planes) {
#pragma omp parallel for schedule(dynamic, 1) if (parallel_worthwhile(cells))
        for (int k = z0; k <= box.max.z; ++k)
            for (int j = y0; j <= y1; ++j) body(j, k);
        return;
    }
    for_each_row(e.y, e.z, cells, [&](int j, int k) { body(y0 + j, z0 + k); });
}

// body(i, j, k) for every cell of an inclusive box (nothing for an empty box).
template <class Body>
void for_each_cell_in_box(const IntBox& box, Body&& body, Schedule schedule = Schedule::Static) {
    const int x0 = box.min.x, x1 = box.max.x;
    for_each_row_in_box(
        box,
        [&](int j, int k) {
            for (int i = x0; i <= x1; ++i) body(i, j, k);
        },
        schedule);
}

#if !defined(__CUDACC__)
namespace grid_loops_detail {
inline std::atomic<int>& lane_width_limit() {
    static std::atomic<int> limit{16};
    return limit;
}
}  // namespace grid_loops_detail

// Lanes per run of the lane loops: 16 with AVX-512 (F, BW, DQ and VL), 8
// with AVX2, 0 (one cell at a time) without either or beyond the limit set
// below.
inline int lane_width() {
    static const int widest =
        __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl")
            ? 16
            : (__builtin_cpu_supports("avx2") ? 8 : 0);
    const int limit = grid_loops_detail::lane_width_limit().load(std::memory_order_relaxed);
    if (widest <= limit) return widest;
    return limit >= 8 && widest >= 8 ? 8 : 0;
}

// Limits the lane loops process-wide to runs of at most `lanes` cells (16,
// 8, or 0 for one cell at a time): for comparing the forms, which must agree
// bit for bit.
inline void limit_lane_width(int lanes) {
    grid_loops_detail::lane_width_limit().store(lanes, std::memory_order_relaxed);
}

namespace grid_loops_detail {

// A row of at least W cells ends with a run that overlaps the one before it:
// its cells are computed twice, to the same bits. The body is spelt out in
// each instruction set's function: a shared inline template would be
// compiled (and its lane operations lowered) for the default target first.
#define NBX_ROW_BY_LANES(W)                                                  \
    if (x1 - x0 + 1 < W) {                                                   \
        for (int i = x0; i <= x1; ++i) cell(i, i, j, k);                     \
        return;                                                              \
    }                                                                        \
    int i = x0;                                                              \
    for (; i + W - 1 <= x1; i += W) cell(RowLanes<W>{i}, i, j, k);           \
    if (i <= x1) cell(RowLanes<W>{x1 - W + 1}, x1 - W + 1, j, k);

template <class Cell>
__attribute__((target("avx2"), flatten)) void row_by_lanes8(Cell& cell, int x0, int x1, int j,
                                                             int k) {
    NBX_ROW_BY_LANES(8)
}

template <class Cell>
__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl"), flatten)) void row_by_lanes16(
    Cell& cell, int x0, int x1, int j, int k) {
    NBX_ROW_BY_LANES(16)
}

#undef NBX_ROW_BY_LANES

}  // namespace grid_loops_detail

// cell(index, i, j, k) for every cell of an inclusive box, index being the
// int i. With Lanes, where `lanes` holds at run time and the processor has
// lanes (lane_width), runs of W cells of a row come as one call with
// RowLanes<W>{i} (the cells i .. i+W-1) as index; a row's last run may
// overlap the one before, and rows shorter than W go one cell at a time.
// Either way each cell gets the same bits from a formula written for both
// (lanes.h), so a cell may be written twice by one call but never gets two
// values.
template <bool Lanes, class Cell>
void for_each_cell_in_box_by_lanes(const IntBox& box, Cell&& cell, bool lanes,
                                   Schedule schedule = Schedule::Static) {
    const int x0 = box.min.x, x1 = box.max.x;
    if constexpr (Lanes) {
        const int width = lanes ? lane_width() : 0;
        if (width == 16) {
            for_each_row_in_box(
                box,
                [&](int j, int k) {
                    grid_loops_detail::row_by_lanes16(cell, x0, x1, j, k);
                },
                schedule);
            return;
        }
        if (width == 8) {
            for_each_row_in_box(
                box,
                [&](int j, int k) {
                    grid_loops_detail::row_by_lanes8(cell, x0, x1, j, k);
                },
                schedule);
            return;
        }
    }
    (void)lanes;
    for_each_row_in_box(
        box,
        [&](int j, int k) {
            for (int i = x0; i <= x1; ++i) cell(i, i, j, k);
        },
        schedule);
}
#endif

// The box of the cells 1 .. n-2 on every axis (empty below three cells).
inline IntBox interior_box(Int3 dims) {
    return IntBox{{1, 1, 1}, {dims.x - 2, dims.y - 2, dims.z - 2}};
}

// body(k) for every plane k in [0, nz): for operations whose planes depend
// on their own rows only through a row order the body keeps (sweeps).
template <class Body>
void for_each_plane(int nz, [[maybe_unused]] int64_t cells, Body&& body) {
    if (nz <= 0) return;
#pragma omp parallel for schedule(static) if (parallel_worthwhile(cells))
    for (int k = 0; k < nz; ++k) body(k);
}

// A reduction over the rows of an inclusive box: each thread folds its rows
// into its own accumulator with row(acc, j, k) (j, k absolute), and the
// accumulators are combined in thread order, so the result is the same on
// every run with the same thread count.
template <class T, class Row, class Combine>
T reduce_rows_in_box(const IntBox& box, T init, Row&& row, Combine&& combine) {
    if (box.empty()) return init;
    const Int3 e = box.extent();
    const int64_t rows = int64_t(e.y) * e.z;
    const int ny = e.y, y0 = box.min.y, z0 = box.min.z;
    int threads = 1;
#if defined(_OPENMP)
    if (parallel_worthwhile(int64_t(e.x) * rows)) threads = omp_get_max_threads();
#endif
    std::vector<T> partial(size_t(threads), init);
#pragma omp parallel num_threads(threads) if (threads > 1)
    {
        int t = 0;
#if defined(_OPENMP)
        t = omp_get_thread_num();
#endif
        T acc = init;
#pragma omp for schedule(static) nowait
        for (int64_t r = 0; r < rows; ++r) row(acc, y0 + int(r % ny), z0 + int(r / ny));
        partial[size_t(t)] = acc;
    }
    T result = init;
    for (const T& p : partial) result = combine(result, p);
    return result;
}

// reduce_rows_in_box over all rows of an nx x ny x nz grid.
template <class T, class Row, class Combine>
T reduce_rows(Int3 dims, T init, Row&& row, Combine&& combine) {
    if (dims.x <= 0 || dims.y <= 0 || dims.z <= 0) return init;
    return reduce_rows_in_box(IntBox{{0, 0, 0}, {dims.x - 1, dims.y - 1, dims.z - 1}}, init,
                              std::forward<Row>(row), std::forward<Combine>(combine));
}

}  // namespace nbx
