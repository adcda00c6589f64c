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
#include <cstdint>
#include <utility>
#include <vector>

#include "Core/math/geometry.h"

#if defined(_OPENMP)
#include <omp.h>
#endif

namespace nbx {

// Grids with fewer cells than this run on the calling thread. Below about
// 32k cells starting a team costs more than it saves.
inline constexpr int64_t kParallelCellThreshold = 32 * 1024;

// True when a loop over `cells` cells would use a team.
inline bool parallel_worthwhile(int64_t cells) { return cells >= kParallelCellThreshold; }

// body(j, k) for every row (j in [0, ny), k in [0, nz)), rows shared
// statically over the team when `cells` reaches the threshold.
template <class Body>
void for_each_row(int ny, int nz, int64_t cells, Body&& body) {
    const int64_t rows = int64_t(ny) * nz;
    if (rows <= 0) return;
    const bool team = parallel_worthwhile(cells);
#pragma omp parallel for schedule(static) if (team)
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
    // varies strongly between planes (work only inside solids).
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
        const bool team = parallel_worthwhile(cells);
#pragma omp parallel for schedule(dynamic, 1) if (team)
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

// The box of the cells 1 .. n-2 on every axis (empty below three cells).
inline IntBox interior_box(Int3 dims) {
    return IntBox{{1, 1, 1}, {dims.x - 2, dims.y - 2, dims.z - 2}};
}

// body(k) for every plane k in [0, nz): for operations whose planes depend
// on their own rows only through a row order the body keeps (sweeps).
template <class Body>
void for_each_plane(int nz, int64_t cells, Body&& body) {
    if (nz <= 0) return;
    const bool team = parallel_worthwhile(cells);
#pragma omp parallel for schedule(static) if (team)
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
    const bool team = parallel_worthwhile(int64_t(e.x) * rows);
    int threads = 1;
#if defined(_OPENMP)
    if (team) threads = omp_get_max_threads();
#endif
    std::vector<T> partial(size_t(threads), init);
#pragma omp parallel num_threads(threads) if (team)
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
