#pragma once
// Launchers of the rational-spline kernel unit
// (Core/math/cuda_rational_spline_kernels.cu): emission and decay shaped by a
// curve of a control field, and the curve-weighted force transfer to the MAC
// faces. Launch frame, size checks and failures as in
// Core/math/cuda_field_kernels.h. The kernels evaluate the curve from the
// device tables of a CUDARationalSpline, which the launcher holds a copy of
// for the launch.
//
// Every result is the CPU twin's, computed by the shared formulas of
// Core/math/grid/rational_spline_eval.h; a curve without knots counts as 0
// everywhere, as on the CPU.

namespace nbx {

class CUDAField;
class CUDARationalSpline;

// value and control must have out's size (out may be value). Per cell, with
// L = max(0, curve(control)): decay_exponential, decay_linear,
// emit_exponential, emit_linear of Core/math/rational_spline.h.
void cuda_decay_exponential(CUDAField& out, CUDAField& value, CUDAField& control, float k,
                            const CUDARationalSpline& spline);
void cuda_decay_linear(CUDAField& out, CUDAField& value, CUDAField& control, float k,
                       const CUDARationalSpline& spline);
void cuda_emit_exponential(CUDAField& out, CUDAField& value, CUDAField& control, float k,
                           const CUDARationalSpline& spline);
void cuda_emit_linear(CUDAField& out, CUDAField& value, CUDAField& control, float k,
                      const CUDARationalSpline& spline);

// u (nx+1, ny, nz), v (nx, ny+1, nz), w (nx, ny, nz+1) are the MAC faces of
// the cells (nx, ny, nz) of fx; fy, fz and control have fx's size. For every
// cell with each index in 2 .. n-3, the faces on its low sides gain
// scale * curve(control) (not clamped) times the sum of the force values of
// the two cells beside them (formula::add_center_force_to_faces).
void cuda_add_scaled_center_force_to_mac(CUDAField& u, CUDAField& v, CUDAField& w, CUDAField& fx,
                                         CUDAField& fy, CUDAField& fz, float scale,
                                         CUDAField& control, const CUDARationalSpline& spline);

}  // namespace nbx
