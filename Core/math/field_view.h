#pragma once
// The view of a float voxel grid through which per-cell formulas read and
// write cells, the same type on both sides: kernels receive it as their field
// argument (CUDAFieldPtr, made by CUDAField::device_ptr), and CPU loops make
// one from a FieldT<float> with view_of (Core/math/field.h). A formula
// written against FieldView is therefore written once and called from the
// CPU loop and from the kernel alike.
//
// Cell (i, j, k) lies at element (k*ny + j)*pitch + i of data; the padding
// after nx in every row belongs to no cell. The view owns nothing and its
// copies are free, so pass it by value.
#include <cstdint>

#include "Core/util/host_device.h"

namespace nbx {

struct FieldView {
    float* data;
    int nx, ny, nz;
    int pitch;  // elements from one row to the next

    NBX_HD_INLINE int64_t index(int i, int j, int k) const {
        return (static_cast<int64_t>(k) * ny + j) * pitch + i;
    }
    NBX_HD_INLINE float& operator()(int i, int j, int k) const { return data[index(i, j, k)]; }
    // Elements between neighbours along y and along z.
    NBX_HD_INLINE int64_t row_stride() const { return pitch; }
    NBX_HD_INLINE int64_t slice_stride() const { return static_cast<int64_t>(pitch) * ny; }
    NBX_HD_INLINE int64_t cell_count() const { return static_cast<int64_t>(nx) * ny * nz; }
    NBX_HD_INLINE bool same_dims(const FieldView& o) const {
        return nx == o.nx && ny == o.ny && nz == o.nz;
    }
    // Cells along an axis (0 x, 1 y, 2 z) and the element distance of one
    // step along it.
    NBX_HD_INLINE int extent(int axis) const { return axis == 0 ? nx : axis == 1 ? ny : nz; }
    NBX_HD_INLINE int64_t stride(int axis) const {
        return axis == 0 ? 1 : axis == 1 ? row_stride() : slice_stride();
    }
};

// The kernel-argument view of a CUDAField: data pointer, nx, ny, nz and the
// row pitch in floats, 24 bytes.
using CUDAFieldPtr = FieldView;
static_assert(sizeof(FieldView) == 24, "kernels receive the 24-byte field view");

}  // namespace nbx
