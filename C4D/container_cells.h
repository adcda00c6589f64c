#pragma once
// The container's box in cells of a voxel size: the cell box the run and
// the drawing use, and the cell counts the status line shows, which stay
// true where the box's bounds had to be clamped.
#include "Core/math/types/geometry.h"
#include "Core/simulation/pipeline/workspace_estimate.h"
#include "c4d.h"

namespace nbx {

// The box's centre and size in grid metres from the container's parameters
// (size 1033, centre offset 1429).
void container_box_metres(const BaseContainer& bc, Vec3d& centre, Vec3d& size);

// Cells whose centres (at multiples of h) lie inside the box of that centre
// and size; empty when a size or h is not positive. Bounds beyond the cells
// a box can address are clamped, not wrapped: a voxel size far too small
// for the container then shows as far too many cells.
IntBox container_cell_box(const Vec3d& centre, const Vec3d& size, double h);

// The cell counts of that range, counted without clamping (in 64 bits, at
// most 2^62, so that sums with margins stay in range); zeros for an empty
// range.
CellCounts container_cell_counts(const Vec3d& centre, const Vec3d& size, double h);

}  // namespace nbx
