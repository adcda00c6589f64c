#pragma once
// Launchers of the field kernel unit (Core/math/cuda_field_kernels.cu): the
// GPU twins of the CPU field math, border-layer and reduction operations.
// Every launcher works on the calling thread's current device and follows the
// launch frame of Core/math/grid/cuda_launch_config.h: sizes are checked first
// (FieldDimensionMismatchException, nothing launched), a field without cells
// launches nothing, field arguments take their linear form, and CUDA failures
// raise CUDAException. Launchers catch nothing; callers use them inside
// run_gpu_or_cpu.
//
// Each GPU result is defined by the CPU operation named with it; the kernels
// call the shared formulas (Core/math/grid/field_formulas.h,
// Core/math/grid/reduction_operators.h), so element-wise results are identical bit
// for bit. Size checks compare nx, ny and nz one by one.
#include <cstdint>

#include <cuda_runtime.h>

#include "Core/math/types/geometry.h"
#include "Core/math/grid/reduction_operators.h"

namespace nbx {

class CUDAField;

// ---- element-wise (four cells of a row per thread) -------------------------------
// The first field is written and may be any of the inputs.

void cuda_add(CUDAField& dst, CUDAField& src, float s);                   // FieldT::add_scalar
void cuda_add_max0(CUDAField& dst, CUDAField& src, float s);              // FieldT::add_max0
void cuda_axpy(CUDAField& out, float a, CUDAField& x, CUDAField& y);      // FieldT::axpy
void cuda_clamp(CUDAField& field, float lo, float hi);                    // FieldT::clamp
void cuda_max_a_x(CUDAField& dst, float a, CUDAField& x);                 // FieldT::max_a_x
void cuda_max_ax_y(CUDAField& dst, float a, CUDAField& x, CUDAField& y);  // FieldT::max_ax_y
void cuda_min_a_x(CUDAField& dst, float a, CUDAField& x);                 // FieldT::min_a_x
void cuda_scal(CUDAField& dst, float a, CUDAField& x);                    // FieldT::scal
void cuda_set(CUDAField& field, float value);                             // FieldT::fill (cells)

// The cell-centred c added to the MAC faces u (nx+1, ny, nz), v (nx, ny+1,
// nz) and w (nx, ny, nz+1) of its cells (nx, ny, nz) (FieldT::add_center_to_mac).
void cuda_add_center_to_mac(CUDAField& u, CUDAField& v, CUDAField& w, CUDAField& c, float su,
                            float sv, float sw);

// ---- separable filters -------------------------------------------------------------
// Three passes (x, y, z) alternating between a and b; the result ends in a
// (the two exchange storage), b is scratch.

// The one-sided filter (tap o weighs distance o; a field of n x 1 x 1) over a
// (convole3d). A filter of fewer than two taps is logged at level 3 and
// changes nothing. a and b must have equal sizes.
void cuda_convolve3D(CUDAField& filter, CUDAField& a, CUDAField& b);
// The fractional box filter of box_blur_taps (box_blur3D); the caller checks
// the sizes and the radius.
void cuda_box_blur(float3 weights, int taps, CUDAField& a, CUDAField& b);

// ---- border layers (one launch per layer; blocks of 32 x 8 threads) -----------------
// Layer i of an axis is every cell with that coordinate i. A layer outside
// the field or an empty field launches nothing.

// Layer i := the layer `offset` elements away (an element distance:
// +-1 along x, +-pitch along y, +-ny*pitch along z).
void cuda_clamp_x_slice(CUDAField& field, int offset, int i);
void cuda_clamp_y_slice(CUDAField& field, int offset, int i);
void cuda_clamp_z_slice(CUDAField& field, int offset, int i);
// Layer i := value.
void cuda_set_x_slice(CUDAField& field, float value, int i);
void cuda_set_y_slice(CUDAField& field, float value, int i);
void cuda_set_z_slice(CUDAField& field, float value, int i);

// The outermost layer of a face := the layer inside it; nothing on an axis
// of one cell.
void cuda_clamp_border_xmin(CUDAField& field);
void cuda_clamp_border_xmax(CUDAField& field);
void cuda_clamp_border_ymin(CUDAField& field);
void cuda_clamp_border_ymax(CUDAField& field);
void cuda_clamp_border_zmin(CUDAField& field);
void cuda_clamp_border_zmax(CUDAField& field);
// Outflow limits of the outermost layer: v := min(v, 0) on a minimum face,
// max(v, 0) on a maximum face (formula::min0, formula::max0).
void cuda_min0_border_xmin(CUDAField& field);
void cuda_min0_border_ymin(CUDAField& field);
void cuda_min0_border_zmin(CUDAField& field);
void cuda_max0_border_xmax(CUDAField& field);
void cuda_max0_border_ymax(CUDAField& field);
void cuda_max0_border_zmax(CUDAField& field);
// Layer k counted inward from a face := value.
void cuda_set_layer_xmin(CUDAField& field, float value, int k);
void cuda_set_layer_ymin(CUDAField& field, float value, int k);
void cuda_set_layer_zmin(CUDAField& field, float value, int k);
void cuda_set_layer_xmax(CUDAField& field, float value, int k);
void cuda_set_layer_ymax(CUDAField& field, float value, int k);
void cuda_set_layer_zmax(CUDAField& field, float value, int k);

// The six faces clamped in the order x-min, x-max, y-min, y-max, z-min,
// z-max, so edges and corners take the inner cell diagonally across
// (FieldT::copy_border(1)).
void cuda_clamp_borders(CUDAField& field);
// Layers k and n-1-k of every axis := value (FieldT::set_border).
void cuda_set_border_layers(CUDAField& field, float value, int k);

// ---- reductions ---------------------------------------------------------------------
// One launch of reduce_d writes a partial result per block into a scratch
// field; the host copies them back (waiting for the kernel) and combines them
// in block order. A caller that reduces often passes a scratch field of its
// own, which grows as needed and is never shrunk; without one a temporary is
// made for the call. A field without cells gives the operator's identity
// without any CUDA call.

float cuda_reduce_sum(CUDAField& field, CUDAField* scratch = nullptr);
float cuda_reduce_min(CUDAField& field, CUDAField* scratch = nullptr);  // 3.4028235e38 when empty
float cuda_reduce_max(CUDAField& field, CUDAField* scratch = nullptr);  // -3.4028235e38 when empty
float cuda_reduce_infnorm(CUDAField& field, CUDAField* scratch = nullptr);
// Whether every cell is finite (no NaN, no infinity); true without cells.
bool cuda_all_finite(CUDAField& field, CUDAField* scratch = nullptr);
// FieldT::largest_magnitude on the device: the largest |v|, infinity or NaN
// when a cell is; 0 without cells.
float cuda_reduce_largest_magnitude(CUDAField& field, CUDAField* scratch = nullptr);
// The box of the interior cells whose magnitude exceeds the threshold; the
// empty reduction box (+-2^30) when none does or an axis has fewer than 3
// cells.
CUDABBox cuda_reduce_bbox(CUDAField& field, float threshold, CUDAField* scratch = nullptr);
// The box of cells that the faces of the MAC velocity u (nx+1, ny, nz),
// v (nx, ny+1, nz), w (nx, ny, nz+1) reach when moved for dt, over the faces
// of `box`, which is first clamped to the cells in place (reach_box).
IntBox advection_margin(float dt, IntBox& box, CUDAField& u, CUDAField& v, CUDAField& w,
                        CUDAField* scratch = nullptr);

// How a reduction is launched: the block size follows the float elements the
// input holds on the device (row padding included; 0 before its memory is
// made): the smallest power of two of at least half of them, 1 to 1024.
struct ReduceShape {
    unsigned block_size;
    unsigned blocks;                // min(ceil(cells / block_size), 1024)
    uint64_t short_step_mod_pitch;  // block_size mod pitch
    uint64_t long_step;             // block_size * (2 * blocks - 1)
    uint64_t long_step_mod_pitch;
};
unsigned reduce_block_size(uint64_t stored_elements);
ReduceShape reduce_shape(unsigned block_size, uint64_t cells, int pitch);

}  // namespace nbx
