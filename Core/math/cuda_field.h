#pragma once
// Dense float voxel grid in the memory of one CUDA device.
//
// The storage takes one of two forms, never both: pitched linear memory,
// which kernels reach through CUDAFieldPtr, or a 3-D CUDA array for texture
// sampling. Memory is made lazily by the first access that needs a form; a
// resize only records the size. Cell (i, j, k) of the linear form lies at
// float index (k*ny + j)*pitch + i, with pitch = row pitch in bytes / 4; the
// padding after each row belongs to no cell.
//
// A field is used by one thread at a time. Device work goes to the default
// stream of the calling thread's current device; `device()` is the device
// its storage was made on.

#include <atomic>
#include <cstdint>

#include <cuda_runtime.h>

#include "Core/math/grid/field_view.h"
#include "Core/math/types/geometry.h"

namespace nbx {

template <class T>
class FieldT;
class RationalSpline;

// Host-to-device copies (upload, upload_box) and device-to-host copies
// (download, copy_to_host); statistics read and reset by the pipeline.
extern std::atomic<int> upload_count;
extern std::atomic<int> download_count;

class CUDAField {
public:
    CUDAField() = default;
    ~CUDAField();
    CUDAField(const CUDAField&) = delete;
    CUDAField& operator=(const CUDAField&) = delete;

    int nx() const { return nx_; }
    int ny() const { return ny_; }
    int nz() const { return nz_; }
    Int3 dims() const { return {nx_, ny_, nz_}; }
    uint64_t cell_count() const {
        return static_cast<uint64_t>(nx_) * static_cast<uint64_t>(ny_) * static_cast<uint64_t>(nz_);
    }
    int device() const { return device_; }
    bool has_linear() const { return linear_.ptr != nullptr; }
    bool has_array() const { return array_ != nullptr; }

    // A new size frees the storage; the same size keeps storage and contents.
    void resize(int nx, int ny, int nz);
    void resize(Int3 d) { resize(d.x, d.y, d.z); }

    // The linear form, made (and the array form moved into it) when needed;
    // the data pointer is null for an empty field.
    cudaPitchedPtr pitched_ptr();
    CUDAFieldPtr device_ptr();
    // The array form, made (and the linear form moved into it) when needed;
    // null for an empty field.
    cudaArray_t array();
    // Device bytes held by the present form.
    uint64_t bytes() const;

    void zero();
    cudaPitchedPtr upload(const FieldT<float>& src);
    // Cells of the box (clipped to the field) from src, every other cell 0.
    cudaPitchedPtr upload_box(const FieldT<float>& src, const IntBox& box);
    // dst takes this field's size by its own resize rule; an empty field
    // empties dst. A field whose memory was never made transfers nothing
    // (its contents are undefined): dst only takes the size.
    void download(FieldT<float>& dst);
    // Rows `pitch` floats apart, ny rows per slice; the buffer holds
    // pitch * ny * nz floats. Nothing for a field without memory.
    void copy_to_host(float* buffer, int pitch);
    // Device-to-device copy of src (any device) into this field, which takes
    // src's size and keeps its own form.
    void copy_from(CUDAField& src);
    void swap(CUDAField& other) noexcept;
    // Cell p of the result holds old cell p + offset where that lies inside
    // the old field, else fill. The old storage ends in scratch (a pooled
    // field of the caller); on failure this field is unchanged.
    void resize_with_offset(Int3 offset, Int3 size, float fill, CUDAField& scratch);
    // Frees both forms; never raises.
    void release();
    // Frees the array form alone (pooled fields keep their linear memory);
    // never raises.
    void free_array();
    // Row pitch of the linear form in floats; 0 while that form is absent.
    int pitch() const { return static_cast<int>(linear_.pitch / 4); }

    // ---- device operations (through the field kernels) --------------------------
    // The border step of the GPU multigrid, per face in the order given:
    // mode 1 copies the adjacent inner layer into the border layer, any other
    // mode sets the border layer to 0.
    void apply_border_conditions(int xmin, int xmax, int ymin, int ymax, int zmin, int zmax);

    // This field is the output of the curve operations of
    // Core/math/rational_spline.h on the GPU: a device copy of the curve is
    // made for the call (CUDARationalSpline) and let go on every way out.
    void decay_exponential(CUDAField& value, CUDAField& control, float k,
                           const RationalSpline& spline);
    void decay_linear(CUDAField& value, CUDAField& control, float k, const RationalSpline& spline);
    void emit_exponential(CUDAField& value, CUDAField& control, float k,
                          const RationalSpline& spline);
    void emit_linear(CUDAField& value, CUDAField& control, float k, const RationalSpline& spline);
    // This field is the u faces; see cuda_add_scaled_center_force_to_mac.
    void add_scaled_center_force_to_mac(CUDAField& v, CUDAField& w, CUDAField& fx, CUDAField& fy,
                                        CUDAField& fz, float scale, CUDAField& control,
                                        const RationalSpline& spline);

private:

    cudaPitchedPtr linear_{nullptr, 0, 0, 0};
    cudaArray_t array_ = nullptr;
    int device_ = -1;
    int nx_ = 0, ny_ = 0, nz_ = 0;
};

// The GPU box blur: a blurred in place, b scratch of a's size (else
// FieldDimensionMismatchException), the weights of the CPU box_blur3D. A
// radius <= 0 is logged at level 3 and changes nothing.
void box_blur3D(double radius, CUDAField& a, CUDAField& b);

// The cells the MAC velocity's faces of `box` reach in dt (advection_margin);
// an empty box gives the empty IntBox without a GPU call.
IntBox advection_margin_box(float dt, IntBox box, CUDAField& u, CUDAField& v, CUDAField& w);

// The interior cells whose magnitude exceeds the threshold (cuda_reduce_bbox);
// empty as max < min.
IntBox cuda_occupied_bbox(CUDAField& field, float threshold);

}  // namespace nbx
