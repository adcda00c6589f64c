#pragma once
// How much memory a simulation of a container needs: the run preparation
// checks it against physical memory, and the container's status line shows
// it for a GPU run, a CPU run and an upres run.
#include <cstdint>

#include "Core/math/geometry.h"
#include "Core/simulation/simulation_parameters.h"

namespace nbx {

// The bytes of the simulation's working and stored fields over a grid of
// `grid` cells (each field padded by two cells per axis, three on the
// thinnest), and in `frame_bytes` the bytes of one stored frame. Without
// `low_memory` the stored frame also counts, since it lives in memory until
// the frame cache writes it.
uint64_t estimate_workspace_bytes(Int3 grid, const ChannelNameSet& simulated, const ChannelNameSet& cached,
                                  bool low_memory, bool for_gpu, bool any_solid, bool upres,
                                  uint64_t& frame_bytes);

}  // namespace nbx
