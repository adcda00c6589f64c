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

// body(i, j, k) for every cell of an inclusive box (nothing for an empty box).
template <class Body>
void for_each_cell_in_box(const IntBox& box, Body&& body) {
    if (box.empty()) return;
    const Int3 e = box.extent();
    const int x0 = box.min.x, y0 = box.min.y, z0 = box.min.z, x1 = box.max.x;
    for_each_row(e.y, e.z, int64_t(e.x) * e.y * e.z, [&](int j, int k) {
        for (int i = x0; i <= x1; ++i) body(i, y0 + j, z0 + k);
    });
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

// A reduction over rows: each thread folds its rows into its own
// accumulator with row(acc, j, k), and the accumulators are combined in
// thread order, so the result is the same on every run with the same
// thread count.
template <class T, class Row, class Combine>
T reduce_rows(Int3 dims, T init, Row&& row, Combine&& combine) {
    const int64_t rows = int64_t(dims.y) * dims.z;
    if (dims.x <= 0 || rows <= 0) return init;
    const int ny = dims.y;
    const bool team = parallel_worthwhile(int64_t(dims.x) * rows);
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
        for (int64_t r = 0; r < rows; ++r) row(acc, int(r % ny), int(r / ny));
        partial[size_t(t)] = acc;
    }
    T result = init;
    for (const T& p : partial) result = combine(result, p);
    return result;
}

}  // namespace nbx
