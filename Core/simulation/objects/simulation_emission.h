#pragma once
// Pieces of the emission phase that stand on their own (the phase itself is
// SimulationPipelineManager::emitSources).
#include <memory>
#include <string>

#include "Core/math/types/geometry.h"
#include "Core/math/types/transform3f.h"

namespace nbx {

class MField;
class SimulationObjectGroup;
struct ObjectUpdateTimings;

// The cells of a group's grid-space bounding box: ceil of the minimum to
// floor of the maximum per axis, clamped to the container box; empty when
// the box is empty or nothing of it is left.
IntBox group_voxel_range(const FloatBox& bounds, const IntBox& container);

// Multiplies every positive mask cell of the group's range (container
// cells, shifted into the domain and clamped to the mask) by the group's
// volume texture sampled at the cell; nothing without a texture. Runs on
// many threads only when the texture allows it.
void apply_volume_texture(const IntBox& domain, std::shared_ptr<SimulationObjectGroup> group, MField& mask,
                          IntBox range);

// "emit int(..) prp(..) ... add(..)": the object update's four times and
// the phase's eleven step times (res, bbx, acq, clr, par, pvel, fil, srf,
// tex, nfrc, add, in this order).
std::string emission_line(const ObjectUpdateTimings& update, const double* steps);

}  // namespace nbx
