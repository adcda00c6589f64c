#include "Core/math/field.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "Core/util/exception.h"

namespace nbx {

namespace {

// Source positions the size checks report: the one-operand checks live in
// this unit, the two-operand checks in the header's inline helper.
constexpr const char* kFieldSource = __FILE__;
constexpr const char* kFieldHeader = "Core/math/field.h";
constexpr int kLineOneOperand = 43;
constexpr int kLineTwoOperands = 744;
constexpr int kLineCenterToMac = 922;

template <class T>
void check_one(const FieldT<T>& out, const FieldT<T>& a) {
    if (out.element_count() != a.element_count())
        throw FieldDimensionMismatchException(kFieldSource, kLineOneOperand);
}

template <class T>
void check_two(const FieldT<T>& out, const FieldT<T>& a, const FieldT<T>& b) {
    if (out.element_count() != a.element_count() || out.element_count() != b.element_count())
        throw FieldDimensionMismatchException(kFieldHeader, kLineTwoOperands);
}

inline uint32_t bits_of(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}
inline float float_of(uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

inline float clamp01(float v) {
    // NaN becomes 0
    return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;
}

}  // namespace

// ---- layout -------------------------------------------------------------------

template <class T>
FieldT<T>::~FieldT() {
    release();
}

template <class T>
void FieldT<T>::release() {
    std::free(raw_);
    raw_ = nullptr;
    data_ = nullptr;
    capacity_ = 0;
    pitch_ = nx_ = ny_ = nz_ = 0;
}

template <class T>
int FieldT<T>::pitch_for(int nx) {
    constexpr int m = FieldPitch<T>::multiple;
    if (nx <= 0) return 0;
    return static_cast<int>((static_cast<int64_t>(nx) + m - 1) / m * m);
}

template <class T>
void FieldT<T>::resize(int nx, int ny, int nz) {
    nx = std::max(nx, 0);
    ny = std::max(ny, 0);
    nz = std::max(nz, 0);
    const int pitch = pitch_for(nx);
    const int64_t count = static_cast<int64_t>(pitch) * ny * nz;
    if (count > capacity_) {
        release();
        const size_t bytes = static_cast<size_t>(count) * sizeof(T) + 16;
        void* raw = std::malloc(bytes);
        if (!raw) throw std::bad_alloc();
        raw_ = raw;
        const uintptr_t p = (reinterpret_cast<uintptr_t>(raw) + 15) & ~uintptr_t(15);
        data_ = reinterpret_cast<T*>(p);
        capacity_ = count;
    }
    pitch_ = pitch;
    nx_ = nx;
    ny_ = ny;
    nz_ = nz;
}

template <class T>
void FieldT<T>::wrap_memory(T* p, int nx, int ny, int nz) {
    release();
    nx = std::max(nx, 0);
    ny = std::max(ny, 0);
    nz = std::max(nz, 0);
    data_ = p;
    pitch_ = pitch_for(nx);
    capacity_ = static_cast<int64_t>(pitch_) * ny * nz;
    nx_ = nx;
    ny_ = ny;
    nz_ = nz;
}

template <class T>
void FieldT<T>::swap(FieldT& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(raw_, o.raw_);
    std::swap(capacity_, o.capacity_);
    std::swap(pitch_, o.pitch_);
    std::swap(nx_, o.nx_);
    std::swap(ny_, o.ny_);
    std::swap(nz_, o.nz_);
}

template <class T>
void FieldT<T>::copy_from(const FieldT& src) {
    if (&src == this) return;
    resize(src.dims());
    if (element_count() != 0) copy_values(src);
}

template <class T>
void FieldT<T>::copy_values(const FieldT& src) {
    check_one(*this, src);
    if (&src == this) return;
    const int64_t n = element_count();
    T* d = data_;
    const T* s = src.data_;
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < n; ++i) d[i] = s[i];
}

// ---- element-wise operations ------------------------------------------------

namespace {

template <class F>
void for_each_element(int64_t n, F f) {
#pragma omp parallel for schedule(static)
    for (int64_t i = 0; i < n; ++i) f(i);
}

}  // namespace

template <class T>
void FieldT<T>::add_scalar(const FieldT& src, float a) requires std::same_as<T, float> {
    check_one(*this, src);
    float* d = data_;
    const float* s = src.data_;
    for_each_element(element_count(), [=](int64_t i) { d[i] = s[i] + a; });
}

template <class T>
void FieldT<T>::add_max0(const FieldT& src, float a) requires std::same_as<T, float> {
    check_one(*this, src);
    float* d = data_;
    const float* s = src.data_;
    for_each_element(element_count(), [=](int64_t i) { d[i] = std::max(s[i] + a, 0.0f); });
}

template <class T>
void FieldT<T>::max_a_x(float a, const FieldT& src) requires std::same_as<T, float> {
    check_one(*this, src);
    float* d = data_;
    const float* s = src.data_;
    for_each_element(element_count(), [=](int64_t i) { d[i] = std::max(a, s[i]); });
}

template <class T>
void FieldT<T>::min_a_x(float a, const FieldT& src) requires std::same_as<T, float> {
    check_one(*this, src);
    float* d = data_;
    const float* s = src.data_;
    for_each_element(element_count(), [=](int64_t i) { d[i] = std::min(a, s[i]); });
}

template <class T>
void FieldT<T>::scal(float a, const FieldT& src) requires std::same_as<T, float> {
    check_one(*this, src);
    float* d = data_;
    const float* s = src.data_;
    for_each_element(element_count(), [=](int64_t i) { d[i] = a * s[i]; });
}

template <class T>
void FieldT<T>::axpy(float a, const FieldT& x, const FieldT& y) requires std::same_as<T, float> {
    check_two(*this, x, y);
    float* d = data_;
    const float* px = x.data_;
    const float* py = y.data_;
    for_each_element(element_count(), [=](int64_t i) { d[i] = a * px[i] + py[i]; });
}

template <class T>
void FieldT<T>::max_ax_y(float a, const FieldT& x, const FieldT& y) requires std::same_as<T, float> {
    check_two(*this, x, y);
    float* d = data_;
    const float* px = x.data_;
    const float* py = y.data_;
    for_each_element(element_count(), [=](int64_t i) { d[i] = std::max(a * px[i], py[i]); });
}

template <class T>
void FieldT<T>::axpby(float a, const FieldT& x, float b, const FieldT& y)
    requires std::same_as<T, float> {
    check_two(*this, x, y);
    float* d = data_;
    const float* px = x.data_;
    const float* py = y.data_;
    for_each_element(element_count(), [=](int64_t i) { d[i] = a * px[i] + b * py[i]; });
}

template <class T>
void FieldT<T>::transfer_sign(const FieldT& v, const FieldT& flags) requires std::same_as<T, float> {
    check_two(*this, v, flags);
    float* d = data_;
    const float* pv = v.data_;
    const float* pf = flags.data_;
    for_each_element(element_count(), [=](int64_t i) {
        const uint32_t sign = (bits_of(pf[i]) & 0x70000000u) ? 0x80000000u : 0u;
        d[i] = float_of(bits_of(pv[i]) | sign);
    });
}

template <class T>
void FieldT<T>::sqrt_transfer_sign(const FieldT& v, const FieldT& flags)
    requires std::same_as<T, float> {
    check_two(*this, v, flags);
    float* d = data_;
    const float* pv = v.data_;
    const float* pf = flags.data_;
    for_each_element(element_count(), [=](int64_t i) {
        const uint32_t sign = (bits_of(pf[i]) & 0x70000000u) ? 0x80000000u : 0u;
        d[i] = float_of(bits_of(std::sqrt(pv[i])) | sign);
    });
}

// ---- reductions ----------------------------------------------------------------

namespace {

template <class Op>
float reduce_cells(const FieldT<float>& f, float identity, Op op) {
    const int rows = f.ny() * f.nz();
    const int nx = f.nx();
    if (nx == 0 || rows == 0) return identity;
    float result = identity;
#pragma omp parallel
    {
        float partial = identity;
#pragma omp for schedule(static)
        for (int r = 0; r < rows; ++r) {
            const float* row = f.data() + static_cast<int64_t>(r) * f.pitch();
            for (int i = 0; i < nx; ++i) partial = op(partial, row[i]);
        }
#pragma omp critical(nbx_field_reduce)
        result = op(result, partial);
    }
    return result;
}

}  // namespace

template <class T>
float FieldT<T>::infnorm() const requires std::same_as<T, float> {
    return reduce_cells(*this, 0.0f,
                        [](float acc, float v) { return std::max(acc, std::fabs(v)); });
}

template <class T>
float FieldT<T>::max() const requires std::same_as<T, float> {
    return reduce_cells(*this, -std::numeric_limits<float>::infinity(),
                        [](float acc, float v) { return v > acc ? v : acc; });
}

template <class T>
float FieldT<T>::min() const requires std::same_as<T, float> {
    return reduce_cells(*this, std::numeric_limits<float>::infinity(),
                        [](float acc, float v) { return v < acc ? v : acc; });
}

template <class T>
float FieldT<T>::sum() const requires std::same_as<T, float> {
    return reduce_cells(*this, 0.0f, [](float acc, float v) { return acc + v; });
}

// ---- fills ------------------------------------------------------------------------

template <class T>
void FieldT<T>::fill(float value) requires std::same_as<T, float> {
    float* d = data_;
    for_each_element(element_count(), [=](int64_t i) { d[i] = value; });
}

template <class T>
void FieldT<T>::fill_box(float value, const IntBox& box) requires std::same_as<T, float> {
    const int x0 = std::max(box.min.x, 0), x1 = std::min(box.max.x, nx_ - 1);
    const int y0 = std::max(box.min.y, 0), y1 = std::min(box.max.y, ny_ - 1);
    const int z0 = std::max(box.min.z, 0), z1 = std::min(box.max.z, nz_ - 1);
    if (x1 < x0 || y1 < y0 || z1 < z0) return;
#pragma omp parallel for schedule(static)
    for (int k = z0; k <= z1; ++k)
        for (int j = y0; j <= y1; ++j) {
            float* r = row(j, k);
            for (int i = x0; i <= x1; ++i) r[i] = value;
        }
}

template <class T>
void FieldT<T>::add_center_to_mac(FieldT& v, FieldT& w, const FieldT& c, float su, float sv,
                                  float sw) requires std::same_as<T, float> {
    FieldT& u = *this;
    const int nx = c.nx(), ny = c.ny(), nz = c.nz();
    if (u.dims() != Int3{nx + 1, ny, nz} || v.dims() != Int3{nx, ny + 1, nz} ||
        w.dims() != Int3{nx, ny, nz + 1})
        throw FieldDimensionMismatchException(kFieldSource, kLineCenterToMac);
#pragma omp parallel for schedule(static)
    for (int k = 1; k <= nz - 2; ++k)
        for (int j = 1; j <= ny - 2; ++j)
            for (int i = 1; i <= nx - 2; ++i) {
                const float s = clamp01(c(i, j, k));
                if (su != 0.0f) u(i, j, k) += su * (s + clamp01(c(i - 1, j, k)));
                if (sv != 0.0f) v(i, j, k) += sv * (s + clamp01(c(i, j - 1, k)));
                if (sw != 0.0f) w(i, j, k) += sw * (s + clamp01(c(i, j, k - 1)));
            }
}

template class FieldT<float>;
template class FieldT<VectorT<float, 3>>;
template class FieldT<VectorT<float, 4>>;

}  // namespace nbx
