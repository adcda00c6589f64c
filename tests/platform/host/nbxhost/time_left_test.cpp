// The time left of a run, from the frames it finished: a domain that grows
// makes its later frames dearer than the pace so far says.

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "platform/host/nbxhost/time_left.h"

namespace nbx::host {
namespace {

// A run whose frame j (from 0, the stored initial state) covers grid(j)
// cells at `per_cell` seconds each; the first frame takes `first` seconds.
template <class Grid>
std::vector<FinishedFrame> run(int frames, double per_cell, double first, Grid grid) {
    std::vector<FinishedFrame> out;
    double t = first;
    for (int j = 0; j < frames; ++j) {
        const std::array<int64_t, 3> g = grid(j);
        if (j > 0) t += per_cell * double(g[0] * g[1] * g[2]);
        out.push_back(FinishedFrame{t, g});
    }
    return out;
}

double seconds_between(const std::vector<FinishedFrame>& frames, size_t from) {
    return frames.back().end_seconds - frames[from].end_seconds;
}

TEST(TimeLeft, AGrowingDomainIsExtrapolatedAxisByAxis) {
    // A plume that rises four cells and widens two a frame: its last frames
    // cover thirty times the cells of its first.
    const auto plume = [](int j) { return std::array<int64_t, 3>{20 + 2 * j, 10 + 4 * j, 20 + 2 * j}; };
    const std::vector<FinishedFrame> all = run(49, 1e-6, 0.5, plume);
    for (size_t done : {12, 24, 36}) {
        SCOPED_TRACE(done);
        const std::vector<FinishedFrame> so_far(all.begin(), all.begin() + done);
        const double truth = seconds_between(all, done - 1);
        const double left = estimate_seconds_left(so_far, int64_t(all.size() - done));
        EXPECT_NEAR(left, truth, 0.01 * truth);
        // The pace so far says a fraction of it.
        const double pace = (so_far.back().end_seconds - so_far.front().end_seconds) / double(done - 1);
        EXPECT_LT(pace * double(all.size() - done), 0.6 * truth);
    }
}

TEST(TimeLeft, AFixedDomainGoesAtItsPace) {
    const std::vector<FinishedFrame> frames = run(10, 2e-6, 3.0, [](int) { return std::array<int64_t, 3>{40, 50, 60}; });
    // 0.24 s a frame; the first frame's time (the run's preparation) does not count.
    EXPECT_NEAR(estimate_seconds_left(frames, 5), 5 * 0.24, 1e-9);
}

TEST(TimeLeft, NoEstimateUntilFourFramesWereSimulatedNorAfterTheLast) {
    const auto grid = [](int j) { return std::array<int64_t, 3>{10 + j, 10 + j, 10 + j}; };
    EXPECT_LT(estimate_seconds_left(run(4, 1e-6, 0.1, grid), 10), 0.0);
    EXPECT_GT(estimate_seconds_left(run(5, 1e-6, 0.1, grid), 10), 0.0);
    EXPECT_EQ(estimate_seconds_left(run(5, 1e-6, 0.1, grid), 0), 0.0);
}

TEST(TimeLeft, AShrinkingDomainKeepsACellAndAGridlessRunItsPace) {
    // Smoke that fades: the grid loses ten cells an axis a frame.
    const auto fading = [](int j) { return std::array<int64_t, 3>{100 - 10 * j, 100 - 10 * j, 100 - 10 * j}; };
    const std::vector<FinishedFrame> frames = run(8, 1e-6, 0.0, fading);
    const double per_cell = 1e-6;
    // Frames 8 to 9 hold 20 and 10 cells an axis, then one cell for the rest.
    EXPECT_NEAR(estimate_seconds_left(frames, 5), per_cell * (8000 + 1000 + 3), 1e-12);
    // A window that shows no grid: the pace of the simulated frames.
    std::vector<FinishedFrame> blind;
    for (int j = 0; j < 6; ++j) blind.push_back(FinishedFrame{1.0 + 0.5 * j, {0, 0, 0}});
    EXPECT_NEAR(estimate_seconds_left(blind, 4), 2.0, 1e-12);
}

}  // namespace
}  // namespace nbx::host
