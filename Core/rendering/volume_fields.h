#pragma once
// The distance field a shaded volume derives from its frame for empty-space
// skipping: the squared distance to the nearest visible cell.
#include <cstdint>

#include "Core/math/field.h"

namespace nbx::volume_fields {

// Squared distances not reached by any seed keep at least this value.
inline constexpr float kUnsetDistance2 = 1e30f;

// Exact squared Euclidean distance transform, in cells, in place: cells that
// hold 0 are seeds, every other cell must hold kUnsetDistance2 on entry and
// leaves with its squared distance to the nearest seed (still at least
// kUnsetDistance2 when there is no seed). Separable: one lower envelope of
// parabolas per line along x, then y, then z; lines run in parallel, so the
// result does not depend on the thread count.
void squared_distance_transform(FieldT<float>& d2);

}  // namespace nbx::volume_fields
