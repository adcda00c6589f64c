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

// Where a run's fields lie at its first frame.
enum class FirstDomain {
    Container,     // a fixed container's whole box
    Emitters,      // an adaptive container's emitters and their margin
    RefinedFrame,  // an upres's first source frame at its factor
};

// What a run's memory check weighs: the run's fields over its container's
// whole box, all an adaptive domain may grow to, and over its first frame's
// domain, where it starts (bytes as estimate_workspace_bytes gives them).
struct WorkspaceReckoning {
    CellCounts container;
    uint64_t container_bytes = 0;
    FirstDomain first_domain = FirstDomain::Container;
    CellCounts first;
    uint64_t first_bytes = 0;
    double voxel_size = 0.0;   // metres (an upres's the refined one)
    int32_t upres_factor = 0;  // above 0 for an upres
};

// Empty when the first frame's fields fit the machine's memory and swap
// together (`machine_bytes`, 0 when unknown); otherwise a text for the user
// that says the run cannot be held there, names its cells and the voxel
// size (said in the scene's centimetres, as a size typed in metres makes a
// million times the cells) and, for an upres, its factor. A run whose first
// frame fits can start, however far its domain may grow: it is asked about
// (workspace_question), not refused.
std::string workspace_beyond_machine(const WorkspaceReckoning& w, uint64_t machine_bytes);

// The question before a run whose fields over the whole container may need
// more than the machine's physical memory (`physical_bytes`, 0 when
// unknown): the figures, the voxel size as workspace_beyond_machine names
// it, and for a domain that starts smaller (an adaptive container, an
// upres) what its first frame takes. The host adds whether to simulate
// anyway.
std::string workspace_question(const WorkspaceReckoning& w, uint64_t physical_bytes);

}  // namespace nbx
