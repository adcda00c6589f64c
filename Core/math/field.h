#pragma once
// Dense voxel grid in host memory.
//
// Layout: element (i, j, k) lies at data[(k*ny + j)*pitch + i]. Each row is a
// whole number of 256-byte blocks (pitch is nx rounded up to 64 elements for
// float and VectorT<float,3>, 16 for VectorT<float,4>), and data is 16-byte
// aligned, so element-wise loops run over aligned four-float groups with no
// remainder. The row padding i = nx .. pitch-1 is processed like cells by
// element-wise operations and never read by reductions, samplers or boxes.
//
// Storage only grows: a resize that fits the capacity keeps the allocation
// and moves nothing. Fresh storage is zero, padding included. A field holds
// no geometry (see FieldSet).
#include <atomic>
#include <cstddef>
#include <concepts>
#include <cstdint>
#include <utility>

#include "Core/math/grid/field_formulas.h"
#include "Core/math/grid/field_view.h"
#include "Core/math/types/geometry.h"
#include "Core/math/grid/grid_sampling.h"
#include "Core/math/types/vector.h"

class MultigridSolver3D;

namespace nbx {

template <class T>
struct FieldPitch {
    // Elements per pitch unit: lcm(sizeof(T), 256) / sizeof(T).
    static constexpr int multiple = [] {
        size_t a = sizeof(T), b = 256;
        while (b) {
            const size_t t = a % b;
            a = b;
            b = t;
        }
        return static_cast<int>((sizeof(T) / a * 256) / sizeof(T));
    }();
};

// One operation on an x slice (all cells with x index `slice`) or, with
// axis 1, a y slice, for FieldT::apply_slice_ops.
struct SliceOp {
    enum class Kind { Set, CopyFrom, Min0, Max0 };
    Kind kind = Kind::Set;
    int slice = 0;
    // CopyFrom: the slice read.
    int64_t source = 0;
    // Set: the value written.
    float value = 0.0f;
    // 0 x, 1 y.
    int axis = 0;
};

template <class T>
class FieldT {
public:
    using value_type = T;

    FieldT() = default;
    FieldT(int nx, int ny, int nz) { resize(nx, ny, nz); }
    explicit FieldT(Int3 d) { resize(d); }
    ~FieldT();

    // Copies go through copy_from / copy_values only.
    FieldT(const FieldT&) = delete;
    FieldT& operator=(const FieldT&) = delete;
    FieldT(FieldT&& o) noexcept { swap(o); }
    FieldT& operator=(FieldT&& o) noexcept {
        if (this != &o) {
            FieldT tmp(std::move(o));
            swap(tmp);
        }
        return *this;
    }

    // ---- layout -----------------------------------------------------------
    // Negative sizes count as 0. Sizes whose pitch, element count or bytes do
    // not fit their types throw std::bad_alloc like a failed allocation; the
    // field is then empty and may be resized again.
    void resize(int nx, int ny, int nz);
    void resize(Int3 d) { resize(d.x, d.y, d.z); }
    Int3 dims() const { return {nx_, ny_, nz_}; }
    int nx() const { return nx_; }
    int ny() const { return ny_; }
    int nz() const { return nz_; }
    int pitch() const { return pitch_; }
    // Safe to ask from another thread while the field's user resizes it
    // (the field pool's byte count for the status line does); the answer is
    // then the capacity before or after.
    int64_t capacity() const { return capacity_.load(std::memory_order_relaxed); }
    // pitch * ny * nz: the elements element-wise operations touch.
    int64_t element_count() const { return static_cast<int64_t>(pitch_) * ny_ * nz_; }
    // nx * ny * nz
    int64_t cell_count() const { return static_cast<int64_t>(nx_) * ny_ * nz_; }
    bool empty() const { return cell_count() == 0; }

    static int pitch_for(int nx);

    // Non-owning view of foreign storage laid out by this field's pitch rule
    // (16-byte aligned, pitch_for(nx) * ny * nz elements). The storage must
    // outlive the view; a later resize beyond it allocates storage of its own.
    void wrap_memory(T* p, int nx, int ny, int nz);
    bool owns_storage() const { return raw_ != nullptr || data_ == nullptr; }

    // Exchanges all members (filters swap storage this way).
    void swap(FieldT& o) noexcept;

    T* data() { return data_; }
    const T* data() const { return data_; }
    int64_t index(int i, int j, int k) const {
        return (static_cast<int64_t>(k) * ny_ + j) * pitch_ + i;
    }
    T& operator()(int i, int j, int k) { return data_[index(i, j, k)]; }
    const T& operator()(int i, int j, int k) const { return data_[index(i, j, k)]; }
    T* row(int j, int k) { return data_ + index(0, j, k); }
    const T* row(int j, int k) const { return data_ + index(0, j, k); }

    void copy_from(const FieldT& src);
    void copy_values(const FieldT& src);
    // copy_values that also answers largest_magnitude of the cells copied:
    // a frame being stored is tested for values that are not numbers while
    // it is copied, not in a pass of its own.
    float copy_values_largest_magnitude(const FieldT& src) requires std::same_as<T, float>;

    // ---- element-wise operations (float only) -------------------------------
    // This field is the output and may alias any input. Each runs over all
    // pitch*ny*nz elements, padding included, after checking that every
    // operand holds as many elements as the output. Each computes the
    // formula of the same name in Core/math/grid/field_formulas.h, whose kernel
    // twins call it: max and min round and treat NaN as std::max and std::min
    // do. The result does not depend on the thread count.
    void add_scalar(const FieldT& src, float a) requires std::same_as<T, float>;
    void add_max0(const FieldT& src, float a) requires std::same_as<T, float>;
    void max_a_x(float a, const FieldT& src) requires std::same_as<T, float>;
    void min_a_x(float a, const FieldT& src) requires std::same_as<T, float>;
    void scal(float a, const FieldT& src) requires std::same_as<T, float>;
    void axpy(float a, const FieldT& x, const FieldT& y) requires std::same_as<T, float>;
    void max_ax_y(float a, const FieldT& x, const FieldT& y) requires std::same_as<T, float>;
    void axpby(float a, const FieldT& x, float b, const FieldT& y) requires std::same_as<T, float>;
    // v with the sign bit set where flags' bit pattern has any of bits 28-30.
    // Every element v becomes max(lo, min(hi, v)) in place (formula::clamp).
    void clamp(float lo, float hi) requires std::same_as<T, float>;
    void transfer_sign(const FieldT& v, const FieldT& flags) requires std::same_as<T, float>;
    void sqrt_transfer_sign(const FieldT& v, const FieldT& flags) requires std::same_as<T, float>;

    // ---- reductions over the cells only (float only) ------------------------
    // Rows are shared statically among the threads; each keeps four lane
    // partials and merges them under a spin lock. max, min and infnorm pass
    // over NaN cells; sum lets them through. Only sum depends on the thread
    // count (float additions in another order).
    float infnorm() const requires std::same_as<T, float>;  // 0 when empty
    // The largest |v| of the cells as the bit patterns order magnitudes
    // (formula::magnitude_bits): infnorm for finite cells, infinity when a
    // cell is infinite and NaN when a cell is NaN, so that one pass tells
    // both the largest value and whether all are finite. 0 when empty.
    float largest_magnitude() const requires std::same_as<T, float>;
    float max() const requires std::same_as<T, float>;      // -inf when empty
    float min() const requires std::same_as<T, float>;      // +inf when empty
    float sum() const requires std::same_as<T, float>;      // 0 when empty

    // ---- fills (float only) --------------------------------------------------
    void fill(float value) requires std::same_as<T, float>;  // padding included
    // Cells of the box clamped to the field, bounds included.
    void fill_box(float value, const IntBox& box) requires std::same_as<T, float>;

    // Adds the cell-centred c (clamped to [0,1]) summed over the two cells
    // beside each interior face to u (this), v, w, scaled per component.
    void add_center_to_mac(FieldT& v, FieldT& w, const FieldT& c, float su, float sv,
                           float sw) requires std::same_as<T, float>;

    // ---- sampling (float only) -------------------------------------------------
    // Positions are cell-index coordinates: cell (i, j, k) is centred at
    // (i, j, k) and an axis of n cells covers [0, n-1]. A sampled field needs
    // at least two cells on every axis: the trilinear stencil always reads
    // the upper neighbour (with weight 0 at the upper border). Samplers read
    // cells only, never row padding, and may run on many threads at once.

    // Trilinear in the cell whose lower corner is the element at index.
    float lerp_cell(int64_t index, float fx, float fy, float fz) const
        requires std::same_as<T, float>;
    // The same over the corners whose sample is not zero, renormalised by
    // their weights; 0 when every corner is zero.
    float lerp_cell_nonzero(int64_t index, float fx, float fy, float fz) const
        requires std::same_as<T, float>;
    // Trilinear with the position clamped to the field (NaN coordinates to 0).
    float sample_linear(float x, float y, float z) const requires std::same_as<T, float>;
    // Trilinear in the cell of the position (truncated toward zero, limited
    // to [0, n-2]) without clamping the fractions: outside the field the
    // border cell is extrapolated.
    float sample_linear_unclamped(float x, float y, float z) const
        requires std::same_as<T, float>;
    // Trilinear, or default_value outside [0, n-1] on any axis (or for NaN).
    float sample_linear_or(float x, float y, float z, float default_value) const
        requires std::same_as<T, float>;
    // Tricubic samplers: they need the whole 4x4x4 stencil around the cell
    // ((int)x, (int)y, (int)z) inside the field and fall back to sample_linear
    // elsewhere.
    float sample_catmull_rom(float x, float y, float z) const requires std::same_as<T, float>;
    // Approximating: does not pass through the samples.
    float sample_bspline(float x, float y, float z) const requires std::same_as<T, float>;
    // Never leaves the range of the two middle samples on any axis.
    float sample_monotone_cubic(float x, float y, float z) const requires std::same_as<T, float>;

    // Refines a staggered velocity component by an integer factor. This field
    // is the fine component and must already have the refined dimensions;
    // its outermost entries are not written.
    void upsample_mac_u(const FieldT& coarse, int factor) requires std::same_as<T, float>;
    void upsample_mac_v(const FieldT& coarse, int factor) requires std::same_as<T, float>;
    void upsample_mac_w(const FieldT& coarse, int factor) requires std::same_as<T, float>;

    // ---- border planes (float only) ----------------------------------------------
    // Every cell of slice i takes the cell d below (from_lower) or above
    // (from_upper) it on that axis. Nothing happens when the field has no
    // elements or slice i or its source slice lies outside the field.
    void copy_x_slice_from_lower(int d, int i) requires std::same_as<T, float>;
    void copy_x_slice_from_upper(int d, int i) requires std::same_as<T, float>;
    void copy_y_slice_from_lower(int d, int i) requires std::same_as<T, float>;
    void copy_y_slice_from_upper(int d, int i) requires std::same_as<T, float>;
    void copy_z_slice_from_lower(int d, int i) requires std::same_as<T, float>;
    void copy_z_slice_from_upper(int d, int i) requires std::same_as<T, float>;
    // Every cell of slice i gets value; nothing when i lies outside the field.
    void set_x_slice(float value, int i) requires std::same_as<T, float>;
    void set_y_slice(float value, int i) requires std::same_as<T, float>;
    void set_z_slice(float value, int i) requires std::same_as<T, float>;
    // The operations in their order, in one pass over the z planes (Min0 and
    // Max0 as min0_x_slice and max0_x_slice): each touches only its own
    // plane, so their order within a plane is all that counts. An x slice
    // holds one value in each row and a y slice one row in each plane, so
    // every separate pass would fetch every row's cache line, or every
    // plane's, again. An operation whose slice or source lies outside the
    // field does nothing.
    void apply_slice_ops(const SliceOp* ops, int count) requires std::same_as<T, float>;
    // The two slices at distance d from the faces on every axis get value.
    void set_border(float value, int d) requires std::same_as<T, float>;
    // Each outermost slice takes the slice d inside it: x first, then y, then
    // z, so edges and corners take the cell d inside on every axis.
    void copy_border(int d) requires std::same_as<T, float>;
    // Outflow clamps of the domain faces: every value v of slice i becomes
    // min(v, 0) or max(v, 0), a NaN becomes 0. Nothing happens for an empty
    // field or a slice outside it.
    void min0_x_slice(int i) requires std::same_as<T, float>;
    void max0_x_slice(int i) requires std::same_as<T, float>;
    void min0_y_slice(int i) requires std::same_as<T, float>;
    void max0_y_slice(int i) requires std::same_as<T, float>;
    void min0_z_slice(int i) requires std::same_as<T, float>;
    void max0_z_slice(int i) requires std::same_as<T, float>;
    // The twelve edge lines where two border slices meet (so also the eight
    // corners) get value.
    void set_edges(float value) requires std::same_as<T, float>;
    // Interior cells get the normalised coordinate (i-1)/(nx-2) (mode 0), the
    // y (1) or z (2) one, or the dot product of the three with direction (3);
    // then the border is copied from depth 1 whatever the mode.
    void fill_coordinate_ramp(int mode, const VectorT<float, 3>& direction)
        requires std::same_as<T, float>;

    // ---- multigrid border step (defined in multigrid_solver3d.cpp) ----------
    // Per face (x-low, x-high, y-low, y-high, z-low, z-high, in this order):
    // mode 1 copies the adjacent interior plane into the border plane, any
    // other mode sets the border plane to 0.
    void apply_border_conditions(const MultigridSolver3D& solver) requires std::same_as<T, float>;

private:
    T* data_ = nullptr;
    void* raw_ = nullptr;
    size_t mapped_ = 0;  // bytes of raw_ mapped from the kernel; 0 for a heap block
    std::atomic<int64_t> capacity_{0};
    int32_t pitch_ = 0;
    int32_t nx_ = 0, ny_ = 0, nz_ = 0;

    void release();
};

extern template class FieldT<float>;

// The view per-cell formulas take (Core/math/grid/field_view.h). A view of a const
// field is for reading only.
inline FieldView view_of(FieldT<float>& f) {
    return FieldView{f.data(), f.nx(), f.ny(), f.nz(), f.pitch()};
}
inline FieldView view_of(const FieldT<float>& f) {
    return FieldView{const_cast<float*>(f.data()), f.nx(), f.ny(), f.nz(), f.pitch()};
}

// ---- filters -------------------------------------------------------------------
// Separable filters run three passes (x, y, z) through a temporary of the
// field's dimensions and leave the result in the field by exchanging the
// storage of the two. Taps outside the field are dropped without
// renormalising, so cells near a face lose weight.

// The widest box blur, in cells: its taps are counted in 32 bits, and a
// cell's index plus the blur's reach must stay within them. A wider radius
// is refused (an Exception that gives it) rather than blurred.
constexpr double kMaxBoxBlurRadius = 1073741824.0;  // 2^30

// Box of fractional radius r > 0: taps at distance o < n-1 weigh w_full, at
// n-1 w_near, at n w_far; the two-sided taps sum to one. A radius above
// kMaxBoxBlurRadius throws.
struct BoxBlurWeights {
    int32_t n = 0;
    double w_full = 0.0;
    double w_near = 0.0;
    double w_far = 0.0;

    double tap(int distance) const;
};
BoxBlurWeights box_blur_weights(double r);
// The weights in the float form both sides' passes use.
formula::BoxBlurTaps box_blur_taps(const BoxBlurWeights& w);

// Blurs field in place; temporary must have the same dimensions and is
// overwritten. A radius <= 0 (or NaN) is logged and leaves the field
// unchanged.
void box_blur3D(double r, FieldT<float>& field, FieldT<float>& temporary);

// Convolves field in place with a one-sided filter of dimensions (w, 1, 1):
// element 0 weighs the centre cell, element o both cells at distance o.
// A filter narrower than 2 is logged and leaves the field unchanged.
void convole3d(const FieldT<float>& filter, FieldT<float>& field, FieldT<float>& temporary);

// One-sided discrete Gaussian of a channel's diffusion, cached between steps:
// the weights of the cells of spacing h under a normal distribution of
// variance 2*b*c, cut where a weight falls to 1e-4 or at max_taps, the last
// tap holding the whole remaining tail.
struct GaussianWeights {
    double h = -1.0;
    double c = -1.0;
    double b = -1.0;
    FieldT<float> filter;
    // The max_taps the filter was made for; -1 before the first update.
    int max_taps = -1;

    // Leaves the filter as computing it afresh from these arguments would:
    // recomputes unless h, b and c all equal the cached values and the
    // filter fits the new max_taps as it did the old one (its weights ended
    // it below both). The filter therefore depends on the arguments only,
    // never on those of earlier steps: a channel's diffusion gives the same
    // values whatever domain sizes came before (a continued run starts at
    // the size the uninterrupted run grew to). max_taps must be at least 2.
    void update(double h, double b, double c, int max_taps);
};

template <class T>
inline float FieldT<T>::lerp_cell(int64_t index, float fx, float fy, float fz) const
    requires std::same_as<T, float> {
    return sampling::trilinear(view_of(*this).corners_at(index), fx, fy, fz);
}

template <class T>
inline float FieldT<T>::lerp_cell_nonzero(int64_t index, float fx, float fy, float fz) const
    requires std::same_as<T, float> {
    return sampling::trilinear_nonzero(view_of(*this).corners_at(index), fx, fy, fz);
}

template <class T>
inline float FieldT<T>::sample_linear(float x, float y, float z) const
    requires std::same_as<T, float> {
    return sampling::linear(view_of(*this), x, y, z);
}

template <class T>
inline float FieldT<T>::sample_linear_unclamped(float x, float y, float z) const
    requires std::same_as<T, float> {
    return sampling::linear_unclamped(view_of(*this), x, y, z);
}

template <class T>
inline float FieldT<T>::sample_linear_or(float x, float y, float z, float default_value) const
    requires std::same_as<T, float> {
    using namespace sampling;
    if (!(x >= 0.0f && x <= static_cast<float>(nx_ - 1) && y >= 0.0f &&
          y <= static_cast<float>(ny_ - 1) && z >= 0.0f && z <= static_cast<float>(nz_ - 1)))
        return default_value;
    const int bx = base_cell(x, nx_), by = base_cell(y, ny_), bz = base_cell(z, nz_);
    return lerp_cell(index(bx, by, bz), x - static_cast<float>(bx), y - static_cast<float>(by),
                     z - static_cast<float>(bz));
}

template <class T>
inline float FieldT<T>::sample_catmull_rom(float x, float y, float z) const
    requires std::same_as<T, float> {
    return sampling::catmull_rom(view_of(*this), x, y, z);
}

template <class T>
inline float FieldT<T>::sample_bspline(float x, float y, float z) const
    requires std::same_as<T, float> {
    return sampling::bspline(view_of(*this), x, y, z);
}

template <class T>
inline float FieldT<T>::sample_monotone_cubic(float x, float y, float z) const
    requires std::same_as<T, float> {
    return sampling::monotone_cubic(view_of(*this), x, y, z);
}

}  // namespace nbx
