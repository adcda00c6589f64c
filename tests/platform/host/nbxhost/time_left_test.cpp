// The time left of a run, from the frames it finished: a domain that grows
// makes its later frames dearer than the pace so far says.

#include <gtest/gtest.h>

#include <algorithm>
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

// A domain that grows into a snug container stops at its walls: the time
// left at a tenth and at a quarter of the run is within twice the truth,
// where carrying the growth on past the walls says three to six times it.
// Each frame also pays a fixed cost, as a real one does.
TEST(TimeLeft, TheGrowthStopsAtTheContainersBox) {
    struct Case {
        const char* what;
        int frames;
        std::array<int64_t, 3> start, container;
        std::array<double, 3> rate;
    };
    const Case cases[] = {
        // A plume widening and rising into its box, full from frame 26 of 73.
        {"plume", 73, {17, 10, 17}, {31, 51, 31}, {0.6, 1.6, 0.55}},
        // A fire as wide as its box from the start, rising to its roof by frame 12 of 49.
        {"fire", 49, {21, 9, 21}, {21, 35, 21}, {0.0, 2.2, 0.0}},
        // At another frame rate's count: 30 frames a second for 3 s, full from frame 30.
        {"thirty", 91, {12, 8, 14}, {40, 64, 36}, {0.95, 1.9, 0.75}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto grid = [&c](int j) {
            std::array<int64_t, 3> g{};
            for (int a = 0; a < 3; ++a)
                g[a] = std::min<int64_t>(c.container[a], c.start[a] + int64_t(c.rate[a] * j));
            return g;
        };
        std::vector<FinishedFrame> all;
        double t = 0.4;
        for (int j = 0; j < c.frames; ++j) {
            const std::array<int64_t, 3> g = grid(j);
            if (j > 0) t += 0.004 + 2e-6 * double(g[0] * g[1] * g[2]);
            all.push_back(FinishedFrame{t, g});
        }
        for (const int done : {(c.frames + 9) / 10, (c.frames + 3) / 4}) {
            SCOPED_TRACE(done);
            const std::vector<FinishedFrame> so_far(all.begin(), all.begin() + done);
            const int64_t remaining = int64_t(all.size()) - done;
            const double truth = seconds_between(all, size_t(done - 1));
            const double left = estimate_seconds_left(so_far, remaining, c.container);
            EXPECT_LE(left, 2.0 * truth);
            EXPECT_GE(left, 0.5 * truth);
            // Unbounded, the growth so far runs on through the walls.
            EXPECT_GT(estimate_seconds_left(so_far, remaining), 2.0 * truth);
            // A bound the grid never reaches changes nothing; one the grid
            // has passed (an approximation shown wrong) holds at the grid.
            EXPECT_EQ(estimate_seconds_left(so_far, remaining, {100000, 100000, 100000}),
                      estimate_seconds_left(so_far, remaining));
            const std::array<int64_t, 3>& now = so_far.back().grid;
            EXPECT_NEAR(estimate_seconds_left(so_far, remaining, {1, 1, 1}),
                        estimate_seconds_left(so_far, remaining, now), 1e-12);
        }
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

// A continue's frames are all simulated ones, on a domain grown already:
// its time left counts from its first frame, the time since its start
// (the restart state's reading) counted in, and grows no more precise with
// the frames after.
TEST(TimeLeft, AContinueTellsFromItsFirstFrame) {
    const std::array<int64_t, 3> grid{40, 50, 60};
    // 0.24 s a frame after 0.06 s of preparation.
    std::vector<FinishedFrame> frames;
    for (int j = 1; j <= 6; ++j) frames.push_back(FinishedFrame{0.06 + 0.24 * j, grid});
    const std::vector<FinishedFrame> first(frames.begin(), frames.begin() + 1);
    EXPECT_NEAR(estimate_seconds_left(first, 10, {}, true), 10 * 0.30, 1e-9);
    EXPECT_NEAR(estimate_seconds_left(frames, 10, {}, true), 10 * (0.06 + 6 * 0.24) / 6, 1e-9);
    // Read as a new run's, the first frames tell nothing.
    EXPECT_LT(estimate_seconds_left(first, 10), 0.0);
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
