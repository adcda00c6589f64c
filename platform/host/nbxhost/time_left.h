#pragma once
// The time a simulation run still needs, from the frames it has finished.
// A run on an adaptive domain grows: its later frames cover many more cells
// than its first ones (thirty times in the example plume), so the pace so
// far says little about the frames to come. The estimate takes the run's
// cost per cell and extrapolates the domain's growth, axis by axis.

#include <array>
#include <cstdint>
#include <vector>

namespace nbx::host {

// A finished frame as the simulation window showed it: when it ended, in
// seconds since the run started, and the cells of its grid on each axis
// (zeros when the window showed none).
struct FinishedFrame {
    double end_seconds = 0.0;
    std::array<int64_t, 3> grid{0, 0, 0};
};

// Cells per axis a run's grid never grows beyond (its container's box);
// 0 on an axis that has no known bound.
using GridBound = std::array<int64_t, 3>;

// Seconds the run needs for its `remaining` frames after `done` (the first
// of which is the run's first stored frame, whose time holds the run's
// preparation); negative while the frames so far cannot tell (the first
// stored frame and four simulated ones). A run that `goes_on` from a
// restart state (a continue) has simulated each of its frames, its domain
// grown already: it tells from its first frame on, its time counted from
// its start. The growth stops at `bound`: a domain that grows into a snug
// container stops there, however fast it grew so far.
double estimate_seconds_left(const std::vector<FinishedFrame>& done, int64_t remaining, const GridBound& bound = {},
                             bool goes_on = false);

}  // namespace nbx::host
