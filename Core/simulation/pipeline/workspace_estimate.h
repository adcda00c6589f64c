#pragma once
// How much memory a simulation of a container needs: the run preparation
// checks it against physical memory, and the container's status line shows
// it for a GPU run, a CPU run and an upres run.
#include <cstdint>
#include <string>

#include "Core/math/types/geometry.h"
#include "Core/simulation/pipeline/simulation_parameters.h"

namespace nbx {

// The cell count of a box along one axis (0 x, 1 y, 2 z) in 64 bits, 0 for
// an empty box: a box whose bounds lie far apart has more cells than an
// int32 holds, and IntBox::extent would wrap.
int64_t cells_along(const IntBox& box, int axis);

// Cell counts per axis in 64 bits: a container at a very small voxel size
// has more cells along an axis than an int32 holds.
struct CellCounts {
    int64_t x = 0, y = 0, z = 0;
    CellCounts() = default;
    CellCounts(int64_t x, int64_t y, int64_t z) : x(x), y(y), z(z) {}
    // Implicit: every int32 count is a count here too.
    CellCounts(const Int3& n) : x(n.x), y(n.y), z(n.z) {}
    // The counts of a box, zeros for an empty one.
    static CellCounts of(const IntBox& box) { return {cells_along(box, 0), cells_along(box, 1), cells_along(box, 2)}; }
};

// The fields a simulation holds at once: `working` ones over its grid, and
// the `stored` channels of one frame it stores.
struct WorkspaceFields {
    uint64_t working = 0;
    uint64_t stored = 0;
};
WorkspaceFields workspace_fields(const ChannelNameSet& simulated, const ChannelNameSet& cached, bool low_memory,
                                 bool for_gpu, bool any_solid, bool upres);

// The cells of one field over a grid of `grid` cells per axis, its margin
// included: two cells per axis, three on the thinnest (ties go to x, then y).
CellCounts padded_field_cells(const CellCounts& grid);

// The bytes of the simulation's working and stored fields over a grid of
// `grid` cells (each field padded by two cells per axis, three on the
// thinnest), and in `frame_bytes` the bytes of one stored frame. Without
// `low_memory` the stored frame also counts, since it lives in memory until
// the frame cache writes it. Counts too large for 64 bits give the largest
// 64-bit number.
uint64_t estimate_workspace_bytes(const CellCounts& grid, const ChannelNameSet& simulated, const ChannelNameSet& cached,
                                  bool low_memory, bool for_gpu, bool any_solid, bool upres,
                                  uint64_t& frame_bytes);

// Empty when a run's fields over its container's `grid` cells (`workspace`
// bytes, as estimate_workspace_bytes gives them) fit the machine's memory
// and swap together (`machine_bytes`, 0 when unknown); otherwise a text for
// the user that says the run cannot be held there and names the voxel size
// (`voxel_size` metres, said in the scene's centimetres) and, for an upres
// (`upres_factor` above 0), its factor. A run that fits only with the swap
// is merely large, and is asked about rather than refused.
std::string workspace_beyond_machine(uint64_t workspace, uint64_t machine_bytes, const CellCounts& grid,
                                     double voxel_size, int32_t upres_factor);

}  // namespace nbx
