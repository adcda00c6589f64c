#pragma once
// Fields a shaded volume derives from its frame: the squared distance to the
// nearest visible cell (empty-space skipping), the vorticity magnitude of the
// face-centred velocity (noise displacement) and the largest speed in the
// velocity field (widening the skip margin for motion).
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

// |curl| of the face-centred velocity (u one sample longer along x than the
// cell grid, v along y, w along z) at the interior cells of an out field of
// the cell grid's dims, by central differences of the cell-centred
// components with the factor 1/(4 h); the six border planes get 0. False,
// with out untouched, when the velocity's dims do not fit out's.
bool curl_magnitude(FieldT<float>& out, const FieldT<float>& u, const FieldT<float>& v,
                    const FieldT<float>& w, double h);

// Upper bound of the speed over the interior cells of a grid of `cells`
// dims: per cell the larger magnitude of the two faces on each axis, the
// three squared and summed; the square root of the largest sum. NaN faces
// are passed over; 0 when there is no interior cell or the velocity's dims
// do not fit.
float max_face_speed(const FieldT<float>& u, const FieldT<float>& v, const FieldT<float>& w,
                     Int3 cells);

}  // namespace nbx::volume_fields
