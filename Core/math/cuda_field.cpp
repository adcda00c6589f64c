/*
 * Holds a 3D grid of floats on the GPU in one of two forms, pitched linear memory or a CUDA array,
 * and moves it between host, device and other fields. Sizing a field allocates nothing: memory is
 * made when pitched_ptr() or array() first asks for a form, and asking for the other form copies
 * the values over and frees the old one. A pointer or array handle taken earlier is therefore dead
 * once the form changes or the field is resized to other dimensions. Uploads, clearing and
 * resize_with_offset work through the linear form, while host reads and field copies take
 * whichever form is there. The functions at the end hand the field to kernels.
 */
#include "Core/math/cuda_field.h"

#include <algorithm>
#include <utility>

#include "Core/math/cuda_field_kernels.h"
#include "Core/math/cuda_rational_spline_kernels.h"
#include "Core/math/field.h"
#include "Core/util/cuda_host_util.h"
#include "Core/util/common/exception.h"
#include "Core/util/system/log.h"

namespace nbx {

// Counts for the whole process, raised after the copy call has passed its check, so a copy that
// throws is not counted. An upload of an empty field still counts; a download that finds no cells
// or no device memory does not.
std::atomic<int> upload_count{0};
std::atomic<int> download_count{0};

namespace {

void check(cudaError_t e, int line) {
    if (e != cudaSuccess) check_cuda_error(e, __FILE__, line, false);
}

// Used for the calls that free memory, which also run in the destructor and in catch blocks; it
// differs from check() only in the last argument given to check_cuda_error.
void check_logged(cudaError_t e, int line) {
    if (e != cudaSuccess) check_cuda_error(e, __FILE__, line, true);
}

int current_device(int line) {
    int device = -1;
    check(cudaGetDevice(&device), line);
    return device;
}

// Describes host memory to CUDA, which wants row lengths in bytes while the fields count pitch in
// floats: a pitch of 128 becomes 512. The const_cast is needed because the CUDA struct has only a
// mutable pointer; the same helper serves as source for uploads and as destination in
// copy_to_host.
cudaPitchedPtr host_rows(const float* data, int pitch, int nx, int ny) {
    return make_cudaPitchedPtr(const_cast<float*>(data), 4 * static_cast<size_t>(pitch),
                               4 * static_cast<size_t>(nx), static_cast<size_t>(ny));
}

}  // namespace

CUDAField::~CUDAField() { release(); }

// The same dimensions keep both the storage and its values. Other dimensions drop both, and the
// new memory waits for the first access.
void CUDAField::resize(int nx, int ny, int nz) {
    if (nx == nx_ && ny == ny_ && nz == nz_) return;
    release();
    nx_ = nx;
    ny_ = ny;
    nz_ = nz;
}

// Returns the linear form, converting from the array if need be. Freshly made memory without an
// array to copy from has undefined contents, so a caller must write before it reads. A field
// without cells gives a null pointer.
cudaPitchedPtr CUDAField::pitched_ptr() {
    if (linear_.ptr || cell_count() == 0) return linear_;
    cudaPitchedPtr made{nullptr, 0, 0, 0};
    check(cudaMalloc3D(&made, make_cudaExtent(4 * static_cast<size_t>(nx_), ny_, nz_)), __LINE__);
    // Until the new memory is committed, a failure frees it again: the field
    // keeps its size and no linear form, and a later access tries again.
    try {
        const int device = current_device(__LINE__);
        if (array_) {
            cudaMemcpy3DPeerParms p{};
            p.srcArray = array_;
            p.srcDevice = device_;
            p.dstPtr = made;
            p.dstDevice = device;
            // CUDA counts the extent in elements as soon as an array takes part in a copy, hence
            // nx_ and not 4 * nx_.
            p.extent = make_cudaExtent(nx_, ny_, nz_);
            check(cudaMemcpy3DPeerAsync(&p, 0), __LINE__);
            free_array();
        }
        // Set only after the copy, because until then device_ names the device that holds the
        // source array.
        device_ = device;
    } catch (...) {
        check_logged(cudaFree(made.ptr), __LINE__);
        throw;
    }
    linear_ = made;
    return linear_;
}

CUDAFieldPtr CUDAField::device_ptr() {
    const cudaPitchedPtr p = pitched_ptr();
    // Kernels index in floats, so the pitch in bytes is divided by 4: 512 bytes become 128 floats.
    return CUDAFieldPtr{static_cast<float*>(p.ptr), nx_, ny_, nz_, static_cast<int>(p.pitch / 4)};
}

// The mirror of pitched_ptr(): afterwards the array is the only form, and a linear pointer handed
// out before must not be used again.
cudaArray_t CUDAField::array() {
    if (array_ || cell_count() == 0) return array_;
    const cudaChannelFormatDesc desc = cudaCreateChannelDesc(32, 0, 0, 0, cudaChannelFormatKindFloat);
    cudaArray_t made = nullptr;
    check(cudaMalloc3DArray(&made, &desc, make_cudaExtent(nx_, ny_, nz_), 0), __LINE__);
    try {
        const int device = current_device(__LINE__);
        if (linear_.ptr) {
            cudaMemcpy3DPeerParms p{};
            p.srcPtr = linear_;
            p.srcDevice = device_;
            p.dstArray = made;
            p.dstDevice = device;
            p.extent = make_cudaExtent(nx_, ny_, nz_);
            check(cudaMemcpy3DPeerAsync(&p, 0), __LINE__);
            check_logged(cudaFree(linear_.ptr), __LINE__);
            linear_ = cudaPitchedPtr{nullptr, 0, 0, 0};
        }
        device_ = device;
    } catch (...) {
        check_logged(cudaFreeArray(made), __LINE__);
        throw;
    }
    // Stored only once everything above has succeeded, so the catch block frees memory that no
    // member refers to yet.
    array_ = made;
    return array_;
}

uint64_t CUDAField::bytes() const {
    uint64_t n = 0;
    if (array_) n += 4 * cell_count();
    // Linear memory counts with its row padding: 100 cells in a row with a pitch of 512 bytes
    // count 512, where the array form counts 400.
    if (linear_.ptr) n += static_cast<uint64_t>(linear_.pitch) * ny_ * nz_;
    return n;
}

// Leaves the field in linear form, since the memset works on pitched memory; an array form is
// converted first.
void CUDAField::zero() {
    if (cell_count() == 0) return;
    const cudaPitchedPtr p = pitched_ptr();
    check(cudaMemset3DAsync(p, 0, make_cudaExtent(4 * static_cast<size_t>(nx_), ny_, nz_), 0),
          __LINE__);
}

cudaPitchedPtr CUDAField::upload(const FieldT<float>& src) {
    resize(src.dims());
    const cudaPitchedPtr p = pitched_ptr();
    if (cell_count() != 0) {
        cudaMemcpy3DParms c{};
        c.srcPtr = host_rows(src.data(), src.pitch(), nx_, ny_);
        c.dstPtr = p;
        c.extent = make_cudaExtent(4 * static_cast<size_t>(nx_), ny_, nz_);
        c.kind = cudaMemcpyHostToDevice;
        check(cudaMemcpy3D(&c), __LINE__);
    }
    ++upload_count;
    return p;
}

// Uploads only the cells inside the box, whose max is inclusive, and sets the rest of the field to
// zero. The field still takes the full dimensions of src, and cells keep their coordinates.
cudaPitchedPtr CUDAField::upload_box(const FieldT<float>& src, const IntBox& box) {
    resize(src.dims());
    const cudaPitchedPtr p = pitched_ptr();
    if (cell_count() != 0) {
        zero();
        // Callers clip their boxes, but a box reaching past the field would
        // write past the allocation: clip here as well.
        const Int3 lo{std::max(box.min.x, 0), std::max(box.min.y, 0), std::max(box.min.z, 0)};
        const Int3 hi{std::min(box.max.x, nx_ - 1), std::min(box.max.y, ny_ - 1),
                      std::min(box.max.z, nz_ - 1)};
        if (lo.x <= hi.x && lo.y <= hi.y && lo.z <= hi.z) {
            cudaMemcpy3DParms c{};
            c.srcPtr = host_rows(src.data(), src.pitch(), nx_, ny_);
            // The x position and width are in bytes, y and z in rows and slices: a box from x = 2
            // to 5 starts at byte 8 and is 16 bytes wide.
            c.srcPos = make_cudaPos(4 * static_cast<size_t>(lo.x), lo.y, lo.z);
            c.dstPtr = p;
            c.dstPos = c.srcPos;
            c.extent = make_cudaExtent(4 * static_cast<size_t>(hi.x - lo.x + 1), hi.y - lo.y + 1,
                                       hi.z - lo.z + 1);
            c.kind = cudaMemcpyHostToDevice;
            check(cudaMemcpy3D(&c), __LINE__);
        }
    }
    ++upload_count;
    return p;
}

void CUDAField::download(FieldT<float>& dst) {
    if (cell_count() == 0) {
        dst = FieldT<float>();  // frees dst's storage; every member becomes 0
        return;
    }
    // dst gets the field's dimensions even when the field has no device memory yet; copy_to_host
    // then writes nothing into it.
    dst.resize(nx_, ny_, nz_);
    copy_to_host(dst.data(), dst.pitch());
}

void CUDAField::copy_to_host(float* buffer, int pitch) {
    // A field whose memory was never made has no contents (they would be
    // undefined), and making memory only to read it could fail on a full
    // device: nothing is copied or counted.
    if (cell_count() == 0 || (!linear_.ptr && !array_)) return;
    cudaMemcpy3DParms c{};
    if (array_) {
        c.srcArray = array_;
        c.extent = make_cudaExtent(nx_, ny_, nz_);
    } else {
        // Linear memory is known to exist here, so this neither allocates nor converts.
        c.srcPtr = pitched_ptr();
        c.extent = make_cudaExtent(4 * static_cast<size_t>(nx_), ny_, nz_);
    }
    c.dstPtr = host_rows(buffer, pitch, nx_, ny_);
    c.kind = cudaMemcpyDeviceToHost;
    check(cudaMemcpy3D(&c), __LINE__);
    ++download_count;
}

// Copies between fields that may lie on different devices. The destination keeps its present form
// when the dimensions match; otherwise it is released and gets new linear memory.
void CUDAField::copy_from(CUDAField& src) {
    if (&src == this) return;
    if (src.dims() != dims()) {
        release();
        nx_ = src.nx_;
        ny_ = src.ny_;
        nz_ = src.nz_;
    }
    if (cell_count() == 0) return;
    cudaMemcpy3DPeerParms p{};
    if (src.array_) p.srcArray = src.array_;
    else p.srcPtr = src.pitched_ptr();
    // Read after pitched_ptr(), which may have just made the memory and set device_; read earlier
    // it could still be -1. The same order holds for the destination below.
    p.srcDevice = src.device_;
    if (array_) p.dstArray = array_;
    else p.dstPtr = pitched_ptr();
    p.dstDevice = device_;
    // One array on either side is enough to switch the extent from bytes to elements.
    const bool elements = p.srcArray || p.dstArray;
    p.extent = make_cudaExtent(elements ? nx_ : 4 * static_cast<size_t>(nx_), ny_, nz_);
    check(cudaMemcpy3DPeerAsync(&p, 0), __LINE__);
}

// Exchanges handles only, with no device copy; device_ must travel with the memory it describes.
void CUDAField::swap(CUDAField& other) noexcept {
    std::swap(linear_, other.linear_);
    std::swap(array_, other.array_);
    std::swap(device_, other.device_);
    std::swap(nx_, other.nx_);
    std::swap(ny_, other.ny_);
    std::swap(nz_, other.nz_);
}

// Moves the field's window: cell c of the new field is cell c + offset of the old one, and cells
// that had no old value get fill. For an old width of 10, offset -2 and size 14, lo = 0, hi = 9, d
// = 2 and e = 10, so old cells 0 to 9 land at 2 to 11 and layers 0, 1, 12 and 13 are filled.
void CUDAField::resize_with_offset(Int3 offset, Int3 size, float fill, CUDAField& scratch) {
    if (size == dims() && offset == Int3{0, 0, 0}) return;
    // The copy reads the old linear form, so an array form moves there first;
    // an old field without storage has no values and counts as all fill.
    if (array_) pitched_ptr();
    // A scratch field that already has this size keeps its old values, so each cell must be
    // written below, by the copy or by a fill.
    scratch.resize(size);
    if (scratch.cell_count() != 0) {
        const Int3 old = dims();
        const Int3 lo{std::max(offset.x, 0), std::max(offset.y, 0), std::max(offset.z, 0)};
        const Int3 hi{std::min(offset.x + size.x - 1, old.x - 1),
                      std::min(offset.y + size.y - 1, old.y - 1),
                      std::min(offset.z + size.z - 1, old.z - 1)};
        const bool overlap = linear_.ptr && lo.x <= hi.x && lo.y <= hi.y && lo.z <= hi.z;
        const Int3 d{std::max(-offset.x, 0), std::max(-offset.y, 0), std::max(-offset.z, 0)};
        const Int3 e = overlap ? Int3{hi.x - lo.x + 1, hi.y - lo.y + 1, hi.z - lo.z + 1}
                               : Int3{0, 0, 0};
        if (overlap) {
            cudaMemcpy3DParms c{};
            c.srcPtr = linear_;
            c.srcPos = make_cudaPos(4 * static_cast<size_t>(lo.x), lo.y, lo.z);
            c.dstPtr = scratch.pitched_ptr();
            c.dstPos = make_cudaPos(4 * static_cast<size_t>(d.x), d.y, d.z);
            c.extent = make_cudaExtent(4 * static_cast<size_t>(e.x), e.y, e.z);
            c.kind = cudaMemcpyDeviceToDevice;
            check(cudaMemcpy3D(&c), __LINE__);
            for (int i = 0; i < d.x; ++i) cuda_set_layer_xmin(scratch, fill, i);
            for (int i = d.x + e.x; i < size.x; ++i) cuda_set_layer_xmin(scratch, fill, i);
            for (int j = 0; j < d.y; ++j) cuda_set_layer_ymin(scratch, fill, j);
            for (int j = d.y + e.y; j < size.y; ++j) cuda_set_layer_ymin(scratch, fill, j);
            for (int k = 0; k < d.z; ++k) cuda_set_layer_zmin(scratch, fill, k);
            for (int k = d.z + e.z; k < size.z; ++k) cuda_set_layer_zmin(scratch, fill, k);
        } else {
            for (int i = 0; i < size.x; ++i) cuda_set_layer_xmin(scratch, fill, i);
        }
    }
    // The scratch field leaves with the old storage and dimensions, ready to be reused by a later
    // call.
    swap(scratch);
}

void CUDAField::free_array() {
    check_logged(cudaFreeArray(array_), __LINE__);
    array_ = nullptr;
}

// Also forgets the dimensions, so resize() must set them after calling this, not before.
void CUDAField::release() {
    if (linear_.ptr) check_logged(cudaFree(linear_.ptr), __LINE__);
    if (array_) free_array();
    linear_ = cudaPitchedPtr{nullptr, 0, 0, 0};
    device_ = -1;
    nx_ = ny_ = nz_ = 0;
}

// ---- device operations -----------------------------------------------------------

void CUDAField::apply_border_conditions(int xmin, int xmax, int ymin, int ymax, int zmin,
                                        int zmax) {
    const struct {
        int mode;
        void (*clamp)(CUDAField&);
        void (*set)(CUDAField&, float, int);
    } faces[] = {
        {xmin, cuda_clamp_border_xmin, cuda_set_layer_xmin},
        {xmax, cuda_clamp_border_xmax, cuda_set_layer_xmax},
        {ymin, cuda_clamp_border_ymin, cuda_set_layer_ymin},
        {ymax, cuda_clamp_border_ymax, cuda_set_layer_ymax},
        {zmin, cuda_clamp_border_zmin, cuda_set_layer_zmin},
        {zmax, cuda_clamp_border_zmax, cuda_set_layer_zmax},
    };
    // Mode 1 clamps the face; every other value, not just 0, sets its layer 0 to zero.
    for (const auto& face : faces) {
        if (face.mode == 1) face.clamp(*this);
        else face.set(*this, 0.0f, 0);
    }
}

// The device copy of the spline is a temporary that lives until the kernel call returns, so each
// call builds it anew. The other decay, emit and force methods do the same.
void CUDAField::decay_exponential(CUDAField& value, CUDAField& control, float k,
                                  const RationalSpline& spline) {
    cuda_decay_exponential(*this, value, control, k, CUDARationalSpline(spline));
}

void CUDAField::decay_linear(CUDAField& value, CUDAField& control, float k,
                             const RationalSpline& spline) {
    cuda_decay_linear(*this, value, control, k, CUDARationalSpline(spline));
}

void CUDAField::emit_exponential(CUDAField& value, CUDAField& control, float k,
                                 const RationalSpline& spline) {
    cuda_emit_exponential(*this, value, control, k, CUDARationalSpline(spline));
}

void CUDAField::emit_linear(CUDAField& value, CUDAField& control, float k,
                            const RationalSpline& spline) {
    cuda_emit_linear(*this, value, control, k, CUDARationalSpline(spline));
}

void CUDAField::add_scaled_center_force_to_mac(CUDAField& v, CUDAField& w, CUDAField& fx,
                                               CUDAField& fy, CUDAField& fz, float scale,
                                               CUDAField& control, const RationalSpline& spline) {
    cuda_add_scaled_center_force_to_mac(*this, v, w, fx, fy, fz, scale, control,
                                        CUDARationalSpline(spline));
}

void box_blur3D(double radius, CUDAField& a, CUDAField& b) {
    if (a.dims() != b.dims()) throw FieldDimensionMismatchException(__FILE__, __LINE__);
    // Written as a negation so that a NaN radius is turned away too. Both fields stay untouched
    // then, though fields of unequal dimensions have already thrown.
    if (!(radius > 0.0)) {
        log_message("box_blur3D: radius <= 0.", 3);
        return;
    }
    const formula::BoxBlurTaps taps = box_blur_taps(box_blur_weights(radius));
    cuda_box_blur(make_float3(taps.in, taps.edge, taps.out), taps.n, a, b);
}

IntBox advection_margin_box(float dt, IntBox box, CUDAField& u, CUDAField& v, CUDAField& w) {
    // Any empty box comes back in the one form empty_box() gives, without the velocity fields
    // being touched.
    if (box.empty()) return IntBox::empty_box();
    return advection_margin(dt, box, u, v, w);
}

IntBox cuda_occupied_bbox(CUDAField& field, float threshold) {
    return cuda_reduce_bbox(field, threshold);
}

}  // namespace nbx
