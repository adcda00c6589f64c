#include "time_left.h"

#include <algorithm>
#include <limits>

namespace nbx::host {

namespace {

// Frames whose grids give the domain's growth: enough to smooth the steps
// of its adaptation, few enough to follow a plume that starts spreading.
constexpr size_t kGrowthFrames = 6;
// Simulated frames before any estimate: the first ones fit the domain to
// the sources in jumps that say nothing of the growth to come.
constexpr size_t kFramesBeforeEstimate = 4;
constexpr int64_t kFramesSummed = 100000;

double cells(const std::array<int64_t, 3>& g) { return double(g[0]) * double(g[1]) * double(g[2]); }

}  // namespace

double estimate_seconds_left(const std::vector<FinishedFrame>& done, int64_t remaining, const GridBound& bound,
                             bool goes_on) {
    if (remaining <= 0) return 0.0;
    const size_t n = done.size();
    if (n < (goes_on ? 1 : kFramesBeforeEstimate + 1)) return -1.0;
    // A new run's first frame stores the initial state and carries the
    // run's preparation: its time says nothing of a simulated frame's cost.
    // A run that goes on from a restart state simulates from its first
    // frame on, its domain grown already: its time counts from its start.
    const size_t from = goes_on ? 0 : 1;
    const double seconds = std::max(done.back().end_seconds - (goes_on ? 0.0 : done.front().end_seconds), 0.0);
    double cells_so_far = 0.0;
    for (size_t i = from; i < n; ++i) cells_so_far += cells(done[i].grid);
    if (!(cells_so_far > 0.0)) return seconds / double(n - from) * double(remaining);
    // Seconds per cell over the whole run, so dominated by its latest and
    // largest frames; shorter windows follow the load of a shared machine
    // more than the run.
    const double per_cell = seconds / cells_so_far;

    const size_t k = std::min(kGrowthFrames, n - 1);
    const auto& now = done.back().grid;
    const auto& then = done[n - 1 - k].grid;
    std::array<double, 3> growth{0.0, 0.0, 0.0};
    if (k > 0 && cells(then) > 0.0)
        for (int a = 0; a < 3; ++a) growth[a] = double(now[a] - then[a]) / double(k);
    // Frame by frame up to a bound (runs of millions of frames take the
    // last one's size for the rest): the line is printed after every frame.
    // A bound below the grid's size is an approximation the grid has shown
    // wrong: the grid's own size holds then.
    std::array<double, 3> largest{0.0, 0.0, 0.0};
    for (int a = 0; a < 3; ++a)
        largest[a] = bound[a] > 0 ? double(std::max(bound[a], now[a])) : std::numeric_limits<double>::infinity();
    const int64_t steps = std::min<int64_t>(remaining, kFramesSummed);
    double total = 0.0, frame_cells = 0.0;
    for (int64_t j = 1; j <= steps; ++j) {
        frame_cells = 1.0;
        for (int a = 0; a < 3; ++a)
            frame_cells *= std::clamp(double(now[a]) + growth[a] * double(j), 1.0, std::max(largest[a], 1.0));
        total += frame_cells;
    }
    total += frame_cells * double(remaining - steps);
    return per_cell * total;
}

}  // namespace nbx::host
