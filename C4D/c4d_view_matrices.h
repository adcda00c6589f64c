#pragma once
// The matrices of a host view for drawing into it: the view matrix takes
// host world points into the camera's frame, the projection takes those to
// clip space. Both are Matrix4d (OpenGL order: a point p maps to M*(p, 1)).
#include "Core/rendering/preview/matrix_utils.h"
#include "c4d.h"

namespace nbx {

// Perspective views (projection 0) use near 1 and far 100000, with depth 0
// to 1 when `zero_to_one` is set and -1 to 1 otherwise; every other
// projection is parallel with depth -1 to 1 (oblique views 8 to 11 shear
// by the view's scale_z).
void host_view_matrices(Matrix4d& view, Matrix4d& projection, BaseDraw* bd, bool zero_to_one);

// The matrices of the container's OpenGL drawing: depth -1 to 1 (the R15
// build; the 2023 build asks for 0 to 1 but never draws through OpenGL on a
// host it accepts), with y flipped on hosts below version 22000, whose view
// parameters count screen y downwards.
void opengl_view_matrices(Matrix4d& view, Matrix4d& projection, BaseDraw* bd);

// The matrices of the container's Direct3D drawing (the 2023 build): depth
// 0 to 1; the view also takes the container's grid metres with their z
// reversed into the host's centimetres (x 100, z negated), and the
// projection flips y for the render target's rows, which run downwards.
void container_display_transform(Matrix4d& view, Matrix4d& projection, BaseDraw* bd);

}  // namespace nbx
