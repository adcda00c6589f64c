#pragma once
// Launchers of the multigrid kernel unit (Core/math/cuda_multigrid_kernels.cu):
// the grid passes of the GPU multigrid solver (CUDAMultigridSolver3D). Launch
// frame and failures as in Core/math/cuda_field_kernels.h; these launchers
// check no sizes, the solver builds matching levels.
//
// A level of interior size n per axis is held in fields of n + 2 cells per
// axis (interior 1 .. n, border 0 and n + 1), with node spacing h and, per
// axis, the distance s from the last interior node to the high border. The
// per-cell formulas are the CPU solver's (Core/math/grid/multigrid_cells.h),
// evaluated in float.

class CUDAMultigridSolver3D;

namespace nbx {

class CUDAField;

// `sweeps` red-black Gauss-Seidel sweeps of x for the right-hand side b
// (stored times h^2): each sweep sets the border layers of x from the
// solver's boundary modes (mode 1 copies the adjacent interior layer, any
// other mode writes 0), then relaxes the cells with i + j + k even, then
// those with it odd. Nothing at all for fewer than one sweep.
void cuda_mg_redblack_lgs(int sweeps, CUDAField& x, CUDAField& b, double h, double sx, double sy,
                          double sz, const CUDAMultigridSolver3D& solver);

// r = b - h^2 (A x) at every interior cell of x; r's border is left alone.
void cuda_mg_redblack_lr(CUDAField& r, CUDAField& x, CUDAField& b, double h, double sx, double sy,
                         double sz);

// Every interior cell of the coarse right-hand side becomes twice the fine
// residual at the node it lies on (index 2i on an axis that was halved, i
// on one that was not).
void cuda_mg_restrict(CUDAField& coarse_b, CUDAField& fine_r);

// The coarse correction interpolated onto the fine field, axis by axis
// (x, then y, then z): nodes on coarse nodes take their values, nodes
// between two take the mean, and the last node of an axis whose weight w is
// above 0 lies w of the way from the last coarse node to the border.
void cuda_mg_prolongate(CUDAField& fine_r, CUDAField& coarse_x, double wx, double wy, double wz);

}  // namespace nbx
