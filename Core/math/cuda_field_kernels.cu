// Field kernel unit: kernels over voxel fields and their launchers.
#include "Core/math/cuda_field_kernels.h"

#include <cstddef>

#include "Core/math/cuda_field.h"
#include "Core/util/cuda_host_util.h"
#include "Core/util/cuda_launch.h"

namespace nbx {

struct SetBorderOper {
    float value;
    __device__ void operator()(float* cell) const { *cell = value; }
};

// One thread per cell; the grid's z axis runs over the slices.
template <class Op>
__global__ void iterate_field_d(CUDAFieldPtr view, Op op) {
    const unsigned x = blockIdx.x * blockDim.x + threadIdx.x;
    const unsigned y = blockIdx.y * blockDim.y + threadIdx.y;
    const unsigned z = blockIdx.z;
    if (x >= static_cast<unsigned>(view.nx) || y >= static_cast<unsigned>(view.ny)) return;
    op(view.data + (static_cast<size_t>(z) * view.ny + y) * view.pitch + x);
}

// One thread per cell of a layer. The view's data pointer is at the layer's
// first element; sizes and pitch are those of the whole field.
template <class Op>
__global__ void iterate_x_slice_d(CUDAFieldPtr view, Op op) {
    const unsigned z = blockIdx.x * blockDim.x + threadIdx.x;
    const unsigned y = blockIdx.y * blockDim.y + threadIdx.y;
    if (z >= static_cast<unsigned>(view.nz) || y >= static_cast<unsigned>(view.ny)) return;
    op(view.data + (static_cast<size_t>(z) * view.ny + y) * view.pitch);
}

template <class Op>
__global__ void iterate_y_slice_d(CUDAFieldPtr view, Op op) {
    const unsigned x = blockIdx.x * blockDim.x + threadIdx.x;
    const unsigned z = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= static_cast<unsigned>(view.nx) || z >= static_cast<unsigned>(view.nz)) return;
    op(view.data + static_cast<size_t>(z) * view.ny * view.pitch + x);
}

template <class Op>
__global__ void iterate_z_slice_d(CUDAFieldPtr view, Op op) {
    const unsigned x = blockIdx.x * blockDim.x + threadIdx.x;
    const unsigned y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= static_cast<unsigned>(view.nx) || y >= static_cast<unsigned>(view.ny)) return;
    op(view.data + static_cast<size_t>(y) * view.pitch + x);
}

namespace {

// Blocks of 32 x 8 threads over the layer's two axes (a along x, b along y).
template <class Op>
void launch_slice(void (*kernel)(CUDAFieldPtr, Op), const CUDAFieldPtr& view, const Op& op,
                  unsigned a, unsigned b) {
    const dim3 grid((a + 31) >> 5, (b + 7) >> 3, 1);
    if (cudaError_t e = launch_kernel(kernel, grid, dim3(32, 8, 1), 0, view, op))
        check_cuda_error(e, __FILE__, __LINE__, false);
}

bool outside(const CUDAField& field, int i, int n) {
    return field.cell_count() == 0 || i < 0 || i >= n;
}

}  // namespace

void cuda_set(CUDAField& field, float value) {
    if (field.cell_count() == 0) return;
    const CUDAFieldPtr view = field.device_ptr();
    const dim3 grid((static_cast<unsigned>(view.nx) + 31) >> 5,
                    (static_cast<unsigned>(view.ny) + 7) >> 3, static_cast<unsigned>(view.nz));
    if (cudaError_t e = launch_kernel(iterate_field_d<SetBorderOper>, grid, dim3(32, 8, 1), 0,
                                      view, SetBorderOper{value}))
        check_cuda_error(e, __FILE__, __LINE__, false);
}

void cuda_set_x_slice(CUDAField& field, float value, int i) {
    if (outside(field, i, field.nx())) return;
    CUDAFieldPtr view = field.device_ptr();
    view.data += i;
    launch_slice(iterate_x_slice_d<SetBorderOper>, view, SetBorderOper{value},
                 static_cast<unsigned>(view.nz), static_cast<unsigned>(view.ny));
}

void cuda_set_y_slice(CUDAField& field, float value, int i) {
    if (outside(field, i, field.ny())) return;
    CUDAFieldPtr view = field.device_ptr();
    view.data += static_cast<size_t>(i) * view.pitch;
    launch_slice(iterate_y_slice_d<SetBorderOper>, view, SetBorderOper{value},
                 static_cast<unsigned>(view.nx), static_cast<unsigned>(view.nz));
}

void cuda_set_z_slice(CUDAField& field, float value, int i) {
    if (outside(field, i, field.nz())) return;
    CUDAFieldPtr view = field.device_ptr();
    view.data += static_cast<size_t>(i) * view.ny * view.pitch;
    launch_slice(iterate_z_slice_d<SetBorderOper>, view, SetBorderOper{value},
                 static_cast<unsigned>(view.nx), static_cast<unsigned>(view.ny));
}

void cuda_set_layer_xmin(CUDAField& field, float value, int k) { cuda_set_x_slice(field, value, k); }
void cuda_set_layer_ymin(CUDAField& field, float value, int k) { cuda_set_y_slice(field, value, k); }
void cuda_set_layer_zmin(CUDAField& field, float value, int k) { cuda_set_z_slice(field, value, k); }

}  // namespace nbx
