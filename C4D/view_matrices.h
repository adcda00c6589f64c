#pragma once
// The host view's camera and projection as 4 x 4 matrices (OpenGL order)
// for the viewport drawing of containers.

#include "Core/rendering/matrix_utils.h"
#include "c4d.h"
#include "nbxsdk/draw.h"

namespace nbx {

// view: the world as the view's camera sees it (the inverse of the camera
// matrix); projection: perspective (near 1, far 100000) or parallel from the
// view parameters. `zero_to_one` gives perspective depth 0..1 instead of
// -1..1.
void host_view_matrices(Matrix4d& view, Matrix4d& projection, BaseDraw* host_view, bool zero_to_one);

// The Direct3D viewport's matrices: depth 0..1, the grid's metres and z
// axis turned into the host's (x 100, z negated), and y flipped for the
// render target's rows.
void container_display_transform(Matrix4d& view, Matrix4d& projection, BaseDraw* host_view);

}  // namespace nbx
