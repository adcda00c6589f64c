#pragma once
// The advection launchers: the semi-Lagrangian pass and the MacCormack
// correction of one field on the GPU, the twins of the CPU passes of
// advection_cpu.h, whose per-point steps the kernels call.
//
// The velocity components, the source and the semi-Lagrangian result are
// read through texture objects over their 3-D array forms (taking a field's
// array form moves its data out of the linear form); the destination is
// written through its linear form. The textures live for one call and are
// destroyed on every way out, so concurrent launchers share nothing.
//
// The velocity must be the MAC velocity of the destination's cell grid for
// its sample position (u (nx+1, ny, nz), v (nx, ny+1, nz), w (nx, ny, nz+1)
// for nx x ny x nz cells), the source (and the semi-Lagrangian result) of
// the destination's dims, else FieldDimensionMismatchException before any
// CUDA call. Only the interior points 1 .. n-2 are written. A destination
// without cells or a tracer other than 0, 1, 2 launches nothing; a sample
// position other than 0 .. 2 means cell centres. dt is the trace step in
// cells per unit of velocity; the tracer parameter goes to the kernels as
// it is. CUDA errors raise CUDAException.
#include "Core/math/cuda_field.h"

namespace nbx {

// Monotone cubic sampling of the source.
void cuda_advect_cubic(CUDAField& u, CUDAField& v, CUDAField& w, CUDAField& src, CUDAField& dst,
                       float dt, float tracer_parameter, int sample_position, int tracer);
// Trilinear sampling of the source.
void cuda_advect_linear(CUDAField& u, CUDAField& v, CUDAField& w, CUDAField& src, CUDAField& dst,
                        float dt, float tracer_parameter, int sample_position, int tracer);
// The correction of `first`, the semi-Lagrangian result of src; interpolation
// 1 reads first monotone cubic, anything else trilinear.
void cuda_advect_maccormack(CUDAField& u, CUDAField& v, CUDAField& w, CUDAField& dst,
                            CUDAField& src, CUDAField& first, float dt, float tracer_parameter,
                            int sample_position, int tracer, int interpolation);

}  // namespace nbx
