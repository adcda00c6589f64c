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
// and moves nothing. A field holds no geometry (see FieldSet).
#include <cstddef>
#include <concepts>
#include <cstdint>
#include <utility>

#include "Core/math/geometry.h"
#include "Core/math/vector.h"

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
    void resize(int nx, int ny, int nz);
    void resize(Int3 d) { resize(d.x, d.y, d.z); }
    Int3 dims() const { return {nx_, ny_, nz_}; }
    int nx() const { return nx_; }
    int ny() const { return ny_; }
    int nz() const { return nz_; }
    int pitch() const { return pitch_; }
    int64_t capacity() const { return capacity_; }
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

    // ---- element-wise operations (float only) -------------------------------
    // This field is the output and may alias any input. Each runs over all
    // pitch*ny*nz elements, padding included, after checking that every
    // operand holds as many elements as the output.
    void add_scalar(const FieldT& src, float a) requires std::same_as<T, float>;
    void add_max0(const FieldT& src, float a) requires std::same_as<T, float>;
    void max_a_x(float a, const FieldT& src) requires std::same_as<T, float>;
    void min_a_x(float a, const FieldT& src) requires std::same_as<T, float>;
    void scal(float a, const FieldT& src) requires std::same_as<T, float>;
    void axpy(float a, const FieldT& x, const FieldT& y) requires std::same_as<T, float>;
    void max_ax_y(float a, const FieldT& x, const FieldT& y) requires std::same_as<T, float>;
    void axpby(float a, const FieldT& x, float b, const FieldT& y) requires std::same_as<T, float>;
    // v with the sign bit set where flags' bit pattern has any of bits 28-30.
    void transfer_sign(const FieldT& v, const FieldT& flags) requires std::same_as<T, float>;
    void sqrt_transfer_sign(const FieldT& v, const FieldT& flags) requires std::same_as<T, float>;

    // ---- reductions over the cells only (float only) ------------------------
    float infnorm() const requires std::same_as<T, float>;  // 0 when empty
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

    // ---- multigrid border step (defined in multigrid_solver3d.cpp) ----------
    // Per face (x-low, x-high, y-low, y-high, z-low, z-high, in this order):
    // mode 1 copies the adjacent interior plane into the border plane, any
    // other mode sets the border plane to 0.
    void apply_border_conditions(const MultigridSolver3D& solver) requires std::same_as<T, float>;

private:
    T* data_ = nullptr;
    void* raw_ = nullptr;
    int64_t capacity_ = 0;
    int32_t pitch_ = 0;
    int32_t nx_ = 0, ny_ = 0, nz_ = 0;

    void release();
};

extern template class FieldT<float>;
extern template class FieldT<VectorT<float, 3>>;
extern template class FieldT<VectorT<float, 4>>;

}  // namespace nbx
