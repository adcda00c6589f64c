#pragma once
// The dual-side operations of the velocity forces: the curl of the velocity,
// the confinement force made from it, and the transfer of cell-centred
// forces onto the MAC faces, plain or weighted by a curve of a channel.
//
// Each runs on the GPU when the calling thread is bound to one (every field
// argument moved there first), else on the CPU (every field argument moved
// there); an out-of-memory failure on the GPU finishes the same call on the
// CPU and leaves the thread there, every other CUDA error propagates
// (run_gpu_or_cpu, Core/simulation/fluid_system.h). The CPU operations of
// Core/simulation/fluid_tools3d.h define the results. Size mismatches raise
// FieldDimensionMismatchException before anything changes; a field argument
// without storage raises "Empty CPU field" (or "Empty CUDA field").
namespace nbx {

class MField;
class RationalSpline;

// velocity_curl_cpu: the curl of (u, v, w) at the interior cell centres
// (h the voxel size) and its length; borders copied from inside.
void mfield_velocity_curl(MField& curl_x, MField& curl_y, MField& curl_z, MField& curl_length,
                          const float& h, MField& u, MField& v, MField& w);

// vorticity_confinement_force_cpu: x, y, z hold the curl on entry and the
// force scale * (N x curl) on return, zero in border layers 0 and 1.
void mfield_vorticity_confinement_force(MField& x, MField& y, MField& z, MField& curl_length,
                                        const float& scale);

// add_center_force_to_mac_cpu: faces of the cells 2 .. n-3 gain scale times
// the sum of the two cell forces beside them.
void add_center_force_to_mac(MField& u, MField& v, MField& w, MField& fx, MField& fy, MField& fz,
                             const double& scale);

// add_scaled_center_force_to_mac_cpu: the same, weighted by the spline at
// the channel's value.
void mfield_add_scaled_center_force_to_mac(MField& u, MField& v, MField& w, MField& fx, MField& fy,
                                           MField& fz, const double& scale, MField& channel,
                                           const RationalSpline& spline);

}  // namespace nbx
