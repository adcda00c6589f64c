#pragma once
// Launchers of the fluid-tool kernel unit
// (Core/simulation/cuda_fluid_tools3d_kernels.cu): the GPU twins of the
// fluid operators of Core/simulation/fluid_tools3d.h. Launch frame, size
// checks and failures as in Core/math/cuda_field_kernels.h: sizes are
// checked first (FieldDimensionMismatchException, nothing launched), a launch
// over no cells is skipped but the launcher's closing border step still
// runs, and launchers catch nothing.
//
// Each kernel calls the per-cell formula of its CPU twin
// (Core/simulation/fluid_tools3d_cells.h), so both sides give the same values
// cell for cell. Field shapes: a cell grid of nx x ny x nz has the MAC
// components u (nx+1, ny, nz), v (nx, ny+1, nz), w (nx, ny, nz+1).
#include "Core/math/types/vector.h"

namespace nbx {

class CUDAField;
class RationalSpline;
struct NoiseGenerator;

// neg_divergence_cpu: div = -div(u, v, w) * scale at interior cells (0 in
// solid cells when a solid field is given), then div's border layers 0.
void cuda_neg_divergence(CUDAField& div, CUDAField& u, CUDAField& v, CUDAField& w,
                         CUDAField* solid, double scale);

// subtract_pressure_gradient_cpu: the low faces of the cells with indices
// 1 .. n-1 (n from the pressure) lose h times the pressure difference across
// them; with a solid field only the faces between two fluid cells.
void cuda_subtract_pressure_gradient(CUDAField& u, CUDAField& v, CUDAField& w,
                                     CUDAField& pressure, float h, CUDAField* solid);

// constrain_boundary_velocity_cpu: faces with a solid cell on either side
// take the solid velocity (solid_u, solid_v, solid_w of the MAC shapes).
void cuda_constrain_boundary_velocity(CUDAField& solid, CUDAField& solid_u, CUDAField& solid_v,
                                      CUDAField& solid_w, CUDAField& u, CUDAField& v,
                                      CUDAField& w);

// velocity_curl_cpu: the curl at the interior cells (h the voxel size) and
// its length; then the four fields copy their border layers from inside.
void cuda_velocity_curl(CUDAField& curl_x, CUDAField& curl_y, CUDAField& curl_z,
                        CUDAField& curl_length, double h, CUDAField& u, CUDAField& v,
                        CUDAField& w);

// vorticity_confinement_force_cpu: x, y, z hold the curl on entry and the
// force scale * (N x curl) on return; then their layers 0 and 1 are 0.
void cuda_vorticity_confinement_force(CUDAField& x, CUDAField& y, CUDAField& z,
                                      CUDAField& curl_length, double scale);

// add_center_force_to_mac_cpu: the faces of the cells with indices
// 2 .. n-3 gain scale * (the sum of the two cell forces beside them).
void cuda_add_center_force_to_mac(CUDAField& u, CUDAField& v, CUDAField& w, CUDAField& fx,
                                  CUDAField& fy, CUDAField& fz, float scale);

// add_scaled_force_to_mac_cpu: the faces of the interior cells gain half the
// direction's component times the sum of s over their two cells, where the
// component is not 0 and the sum is positive.
void cuda_add_scaled_force_to_mac(CUDAField& u, CUDAField& v, CUDAField& w, CUDAField& s,
                                  const Vec3f& direction);

// set_channel_inside_solid_cpu: interior cells inside solids get value, or
// with extrapolate the channel's fluid-only sample at the nearest surface
// point. The solid field comes first.
void cuda_set_channel_inside_solid(CUDAField& solid, CUDAField& channel, bool extrapolate,
                                   float value);

// curl_noise_cpu: x, y, z = the curl noise of every cell (at its index plus
// the generator's offset) with the generator's settings and its current
// tile (uploaded for the call and read through a texture), the amplitude
// weighted by the spline at the channel's value when a channel is given.
// y, z and the channel must have x's size.
void cuda_curl_noise(CUDAField& x, CUDAField& y, CUDAField& z, CUDAField* channel,
                     const RationalSpline& spline, const NoiseGenerator& generator);

}  // namespace nbx
