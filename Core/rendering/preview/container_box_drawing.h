#pragma once
// The outlines a container shows in an OpenGL viewport before its volume:
// the simulation domain in white, the bounds of the shown cache frame in
// green (none for a frame without cells), and optionally a checker plane (one voxel a cell) on a face of the
// domain behind the volume. Drawn in the current context with the same
// matrices as the preview renderer, with programs built and released per
// call. Blending, the depth test and the depth write mask come back as they
// were; the depth function is left GL_LEQUAL, the polygon mode GL_FILL and
// the constant colour attribute (1) at the last colour set.
#include <optional>

#include "Core/math/types/geometry.h"
#include "Core/rendering/preview/matrix_utils.h"
#include "Core/rendering/preview/slice_geometry.h"

namespace nbx {

// A frame's voxel bounds (inclusive) with its voxel size.
struct FrameVoxelBox {
    IntBox voxels;
    double voxel_size = 1.0;
};

void draw_container_box(const Matrix4d& projection, const Matrix4d& modelview, const IntBox& domain_voxels,
                        double domain_voxel_size, const std::optional<FrameVoxelBox>& frame, bool show_checker,
                        bool checker_side);

// The twelve edges of a box with the current program, colour attribute and
// matrices.
void draw_box_lines(const Box3d& box);

// A checker plane on the face of `box` across the dominant viewing axis (the
// far face; the near one when `side` is false), cells of `cell_size` shifted
// by the first two values of `cell_offset`.
void draw_checker_plane(const Matrix4d& projection, const Matrix4d& modelview, const Box3d& box,
                        const Vec3d& cell_size, const Vec3d& cell_offset, bool side);

}  // namespace nbx
