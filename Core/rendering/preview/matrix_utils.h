#pragma once
// 4 x 4 matrices and boxes shared by the viewport drawing (OpenGL and
// Direct3D) and the curve canvas.
//
// A 4 x 4 matrix is sixteen doubles in OpenGL order: element (row r,
// column c) is value 4c + r, a point p maps to M*(p, 1), and values 12 to 14
// hold the translation. Programs receive the same values rounded to float,
// untransposed. Pure functions, callable from any thread.
#include <array>
#include <vector>

#include "Core/math/types/geometry.h"
#include "Core/math/types/vector.h"
#include "Core/rendering/preview/slice_geometry.h"

namespace nbx {

using Matrix4d = std::array<double, 16>;
using Matrix4f = std::array<float, 16>;
// Row permutation of an LU factorisation; the fourth entry is unused.
using Pivots4 = std::array<int, 4>;

Matrix4f matrix4_to_float(const Matrix4d& m);

// A*B: B is applied first.
Matrix4d matrix4_mul(const Matrix4d& a, const Matrix4d& b);

// Factors m in place (unit lower and upper triangle, partial row pivoting).
// False when a pivot is smaller in magnitude than the double epsilon; m is
// then partly overwritten.
bool lu_decompose4(Matrix4d& m, Pivots4& pivots);
// x with A*x = b for the matrix A that lu_decompose4 factored.
std::array<double, 4> lu_solve4(const Matrix4d& factors, const Pivots4& pivots,
                                const std::array<double, 4>& b);

// The inverse, or sixteen NaN values for a singular matrix.
Matrix4d invert_matrix4(const Matrix4d& m);

// The object-space axis closest to the viewing direction of a modelview:
// +-1, +-2, +-3 for x, y, z, negative when the eye looks down that axis.
// Ties go to the lower axis; a singular modelview gives 1.
int dominant_view_axis(const Matrix4d& modelview);

// Appends the four corners (in drawing order) of the slice across axis 0, 1
// or 2 of the box at fraction t; any other axis appends nothing. A box with
// min > max on some axis counts as a point at its minimum.
void axis_slice_quad(int axis, std::vector<Vec3f>& points, float t, const Box3d& box);

// The float matrix mapping the box onto the unit cube (texture space). A
// zero extent gives an infinite scale on that axis.
Matrix4f box_to_unit_transform(const Box3d& box);

// The outer faces of the outer voxels of an inclusive voxel box, with voxel
// centres at index * voxel_size. An empty voxel box gives the unset Box3d.
Box3d voxel_box_to_world(const IntBox& voxels, double voxel_size);

}  // namespace nbx
