#include "Core/math/field.h"

#include <emmintrin.h>
#include <sys/mman.h>
#include <xmmintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale>
#include <new>
#include <sstream>
#include <type_traits>
#include <vector>

#include <boost/math/special_functions/erf.hpp>

#include "Core/math/grid/field_formulas.h"
#include "Core/math/grid/grid_loops.h"
#include "Core/math/grid/reduction_operators.h"
#include "Core/util/common/exception.h"
#include "Core/util/system/log.h"

namespace nbx {

namespace {

// Source positions the size checks report: the one-operand checks live in
// this unit, the two-operand checks in the header's inline helper.
constexpr const char* kFieldSource = __FILE__;
constexpr const char* kFieldHeader = "Core/math/field.h";
constexpr int kLineOneOperand = 43;
constexpr int kLineTwoOperands = 744;
constexpr int kLineCenterToMac = 922;
constexpr int kLineUpsampleU = 403;
constexpr int kLineUpsampleV = 444;
constexpr int kLineUpsampleW = 485;
constexpr int kLineConvolve = 629;
constexpr int kLineBoxBlur = 713;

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

// One parallel region over the count/4 four-float groups of out, shared
// statically; group(i) yields the four results for elements i .. i+3. Every
// count is a multiple of four because pitch is. Outputs that are not inputs
// bypass the cache: they are not read again soon and the stores would only
// evict the inputs.
template <class Group>
void simd_elementwise(float* out, int64_t count, bool stream, Group group) {
    const int64_t groups = count / 4;
    if (groups <= 0) return;
#pragma omp parallel if (cheap_pass_worth_a_team(count))
    {
        if (stream) {
#pragma omp for schedule(static) nowait
            for (int64_t g = 0; g < groups; ++g) _mm_stream_ps(out + 4 * g, group(4 * g));
            // Streaming stores are weakly ordered: drain them before the
            // region ends and the caller reads the results.
            _mm_sfence();
        } else {
#pragma omp for schedule(static) nowait
            for (int64_t g = 0; g < groups; ++g) _mm_store_ps(out + 4 * g, group(4 * g));
        }
    }
}

// Storage of this size and more is mapped from the kernel, not taken from
// the heap: glibc's allocator raises its own mapping threshold to the size
// of each mapped block it frees (up to 32 MiB), after which blocks as large
// as a field come from its heaps and, freed as the domain grows, stay there
// as holes the process keeps. Mapped, a field's storage goes back to the
// system whole when the field lets it go, whatever the process freed
// before. The address sanitizer's builds keep the heap, whose blocks it
// guards.
#if defined(__SANITIZE_ADDRESS__)
#define NBX_FIELDS_ON_THE_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NBX_FIELDS_ON_THE_HEAP 1
#endif
#endif
#ifdef NBX_FIELDS_ON_THE_HEAP
constexpr size_t kMappedStorageBytes = SIZE_MAX;
#else
constexpr size_t kMappedStorageBytes = size_t{128} << 10;
#endif

// Zeroed storage of `bytes`; `mapped` receives the bytes mapped (0 for a
// heap block). Null when there is none to be had.
void* zeroed_storage(size_t bytes, size_t& mapped) {
    mapped = 0;
    if (bytes < kMappedStorageBytes) return std::calloc(bytes, 1);
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    mapped = bytes;
    return p;
}

void free_storage(void* raw, size_t mapped) {
    if (mapped > 0) ::munmap(raw, mapped);
    else std::free(raw);
}

}  // namespace

// ---- layout -------------------------------------------------------------------

template <class T>
FieldT<T>::~FieldT() {
    release();
}

template <class T>
void FieldT<T>::release() {
    free_storage(raw_, mapped_);
    raw_ = nullptr;
    mapped_ = 0;
    data_ = nullptr;
    capacity_.store(0, std::memory_order_relaxed);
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
    constexpr int64_t m = FieldPitch<T>::multiple;
    const int64_t wide_pitch = (static_cast<int64_t>(nx) + m - 1) / m * m;
    // Sizes whose pitch, element count or byte count do not fit their types
    // cannot be allocated; without this check the products wrap around and
    // a tiny allocation would pass for a huge field.
    int64_t count = 0;
    size_t bytes = 0;
    const bool representable =
        wide_pitch <= INT32_MAX && !__builtin_mul_overflow(wide_pitch, int64_t(ny), &count) &&
        !__builtin_mul_overflow(count, int64_t(nz), &count) &&
        !__builtin_mul_overflow(static_cast<size_t>(count), sizeof(T), &bytes) &&
        !__builtin_add_overflow(bytes, size_t(16), &bytes);
    if (!representable) {
        release();
        throw std::bad_alloc();
    }
    const int pitch = static_cast<int>(wide_pitch);
    if (count > capacity()) {
        release();
        // Zeroed, because element-wise operations compute the row padding
        // from whatever it holds: heap contents (signalling NaNs, subnormals)
        // would make that work depend on what the process did before. The
        // cache codecs store the padding as +0 whatever it holds. Large
        // blocks come from the kernel already zeroed, so this costs nothing
        // where fields are big.
        size_t mapped = 0;
        void* raw = zeroed_storage(bytes, mapped);
        if (!raw) throw std::bad_alloc();
        raw_ = raw;
        mapped_ = mapped;
        const uintptr_t p = (reinterpret_cast<uintptr_t>(raw) + 15) & ~uintptr_t(15);
        data_ = reinterpret_cast<T*>(p);
        capacity_.store(count, std::memory_order_relaxed);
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
    capacity_.store(static_cast<int64_t>(pitch_) * ny * nz, std::memory_order_relaxed);
    nx_ = nx;
    ny_ = ny;
    nz_ = nz;
}

template <class T>
void FieldT<T>::swap(FieldT& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(raw_, o.raw_);
    std::swap(mapped_, o.mapped_);
    // Each side's capacity may be read from another thread (see capacity()).
    const int64_t capacity = capacity_.load(std::memory_order_relaxed);
    capacity_.store(o.capacity_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    o.capacity_.store(capacity, std::memory_order_relaxed);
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
    if (&src == this || src.data_ == data_) return;
    if constexpr (std::is_same_v<T, float>) {
        const float* s = src.data_;
        simd_elementwise(data_, element_count(), true, [=](int64_t i) { return _mm_load_ps(s + i); });
    } else {
        const int64_t n = element_count();
        T* d = data_;
        const T* s = src.data_;
#pragma omp parallel for schedule(static) if (parallel_worthwhile(n))
        for (int64_t i = 0; i < n; ++i) d[i] = s[i];
    }
}

// ---- element-wise operations ------------------------------------------------
// Each operand is read as aligned four-float groups; max_ps(q, p) equals
// std::max(p, q) and min_ps(q, p) equals std::min(p, q) bit for bit, NaN and
// signed zeros included, which keeps these loops identical to the scalar
// formulas.

template <class T>
void FieldT<T>::add_scalar(const FieldT& src, float a) requires std::same_as<T, float> {
    check_one(*this, src);
    const float* s = src.data_;
    const __m128 va = _mm_set1_ps(a);
    simd_elementwise(data_, element_count(), s != data_,
                     [=](int64_t i) { return _mm_add_ps(_mm_load_ps(s + i), va); });
}

template <class T>
void FieldT<T>::add_max0(const FieldT& src, float a) requires std::same_as<T, float> {
    check_one(*this, src);
    const float* s = src.data_;
    const __m128 va = _mm_set1_ps(a);
    const __m128 zero = _mm_setzero_ps();
    simd_elementwise(data_, element_count(), s != data_, [=](int64_t i) {
        return _mm_max_ps(zero, _mm_add_ps(_mm_load_ps(s + i), va));
    });
}

template <class T>
void FieldT<T>::max_a_x(float a, const FieldT& src) requires std::same_as<T, float> {
    check_one(*this, src);
    const float* s = src.data_;
    const __m128 va = _mm_set1_ps(a);
    simd_elementwise(data_, element_count(), s != data_,
                     [=](int64_t i) { return _mm_max_ps(_mm_load_ps(s + i), va); });
}

template <class T>
void FieldT<T>::min_a_x(float a, const FieldT& src) requires std::same_as<T, float> {
    check_one(*this, src);
    const float* s = src.data_;
    const __m128 va = _mm_set1_ps(a);
    simd_elementwise(data_, element_count(), s != data_,
                     [=](int64_t i) { return _mm_min_ps(_mm_load_ps(s + i), va); });
}

template <class T>
void FieldT<T>::scal(float a, const FieldT& src) requires std::same_as<T, float> {
    check_one(*this, src);
    const float* s = src.data_;
    const __m128 va = _mm_set1_ps(a);
    simd_elementwise(data_, element_count(), s != data_,
                     [=](int64_t i) { return _mm_mul_ps(va, _mm_load_ps(s + i)); });
}

template <class T>
void FieldT<T>::axpy(float a, const FieldT& x, const FieldT& y) requires std::same_as<T, float> {
    check_two(*this, x, y);
    const float* px = x.data_;
    const float* py = y.data_;
    const __m128 va = _mm_set1_ps(a);
    simd_elementwise(data_, element_count(), px != data_ && py != data_, [=](int64_t i) {
        return _mm_add_ps(_mm_mul_ps(va, _mm_load_ps(px + i)), _mm_load_ps(py + i));
    });
}

template <class T>
void FieldT<T>::max_ax_y(float a, const FieldT& x, const FieldT& y) requires std::same_as<T, float> {
    check_two(*this, x, y);
    const float* px = x.data_;
    const float* py = y.data_;
    const __m128 va = _mm_set1_ps(a);
    simd_elementwise(data_, element_count(), px != data_ && py != data_, [=](int64_t i) {
        return _mm_max_ps(_mm_load_ps(py + i), _mm_mul_ps(va, _mm_load_ps(px + i)));
    });
}

template <class T>
void FieldT<T>::axpby(float a, const FieldT& x, float b, const FieldT& y)
    requires std::same_as<T, float> {
    check_two(*this, x, y);
    const float* px = x.data_;
    const float* py = y.data_;
    const __m128 va = _mm_set1_ps(a);
    const __m128 vb = _mm_set1_ps(b);
    simd_elementwise(data_, element_count(), px != data_ && py != data_, [=](int64_t i) {
        return _mm_add_ps(_mm_mul_ps(va, _mm_load_ps(px + i)), _mm_mul_ps(vb, _mm_load_ps(py + i)));
    });
}

template <class T>
void FieldT<T>::clamp(float lo, float hi) requires std::same_as<T, float> {
    float* d = data_;
    const int pitch = pitch_, ny = ny_;
    for_each_row(ny_, nz_, element_count(), [=](int j, int k) {
        float* row = d + (static_cast<int64_t>(k) * ny + j) * pitch;
        for (int i = 0; i < pitch; ++i) row[i] = formula::clamp(row[i], lo, hi);
    });
}

namespace {

// Sign bit wherever the flag pattern has any of bits 28..30.
inline __m128 flag_sign(const float* flags) {
    const __m128i f = _mm_load_si128(reinterpret_cast<const __m128i*>(flags));
    const __m128i clear = _mm_cmpeq_epi32(_mm_and_si128(f, _mm_set1_epi32(0x70000000)),
                                          _mm_setzero_si128());
    return _mm_castsi128_ps(_mm_andnot_si128(clear, _mm_set1_epi32(INT32_MIN)));
}

}  // namespace

template <class T>
void FieldT<T>::transfer_sign(const FieldT& v, const FieldT& flags) requires std::same_as<T, float> {
    check_two(*this, v, flags);
    const float* pv = v.data_;
    const float* pf = flags.data_;
    simd_elementwise(data_, element_count(), pv != data_ && pf != data_, [=](int64_t i) {
        return _mm_or_ps(_mm_load_ps(pv + i), flag_sign(pf + i));
    });
}

template <class T>
void FieldT<T>::sqrt_transfer_sign(const FieldT& v, const FieldT& flags)
    requires std::same_as<T, float> {
    check_two(*this, v, flags);
    const float* pv = v.data_;
    const float* pf = flags.data_;
    simd_elementwise(data_, element_count(), pv != data_ && pf != data_, [=](int64_t i) {
        return _mm_or_ps(_mm_sqrt_ps(_mm_load_ps(pv + i)), flag_sign(pf + i));
    });
}

// ---- reductions ----------------------------------------------------------------

namespace {

struct SumReduce {
    static __m128 identity() { return _mm_setzero_ps(); }
    static __m128 prepare(__m128 v) { return v; }
    static __m128 combine(__m128 acc, __m128 v) { return _mm_add_ps(acc, v); }
    static float finish(const float l[4]) { return l[3] + (l[0] + l[1] + l[2]); }
};

// max_ps(v, acc) keeps acc when v is NaN, so NaN cells never win and the
// result does not depend on how the rows are shared.
struct MaxReduce {
    static __m128 identity() { return _mm_set1_ps(-std::numeric_limits<float>::infinity()); }
    static __m128 prepare(__m128 v) { return v; }
    static __m128 combine(__m128 acc, __m128 v) { return _mm_max_ps(v, acc); }
    static float finish(const float l[4]) { return std::max(std::max(l[0], l[1]), std::max(l[2], l[3])); }
};

struct MinReduce {
    static __m128 identity() { return _mm_set1_ps(std::numeric_limits<float>::infinity()); }
    static __m128 prepare(__m128 v) { return v; }
    static __m128 combine(__m128 acc, __m128 v) { return _mm_min_ps(v, acc); }
    static float finish(const float l[4]) { return std::min(std::min(l[0], l[1]), std::min(l[2], l[3])); }
};

struct AbsMaxReduce : MaxReduce {
    static __m128 identity() { return _mm_setzero_ps(); }
    static __m128 prepare(__m128 v) {
        return _mm_and_ps(v, _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF)));
    }
};

// Holds a compare-and-swap spin lock (0 free, 1 held) for one scope.
class SpinGuard {
public:
    explicit SpinGuard(std::atomic<int>& lock) : lock_(lock) {
        int expected = 0;
        while (!lock_.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
            expected = 0;
            _mm_pause();
        }
    }
    ~SpinGuard() { lock_.store(0, std::memory_order_release); }
    SpinGuard(const SpinGuard&) = delete;
    SpinGuard& operator=(const SpinGuard&) = delete;

private:
    std::atomic<int>& lock_;
};

template <class R>
float reduce_cells(const FieldT<float>& f) {
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, R::identity());
    const int rows = f.ny() * f.nz();
    const int nx = f.nx();
    if (nx > 0 && rows > 0) {
        const int whole = nx & ~3;
        const int tail = nx - whole;
        // Lanes beyond nx in the row's last group take the identity. The
        // group itself lies inside the row because pitch is a multiple of 64.
        const __m128 keep = _mm_castsi128_ps(_mm_set_epi32(tail > 3 ? -1 : 0, tail > 2 ? -1 : 0,
                                                           tail > 1 ? -1 : 0, tail > 0 ? -1 : 0));
        const __m128 ident = R::identity();
        const float* data = f.data();
        const int64_t pitch = f.pitch();
        std::atomic<int> lock{0};
#pragma omp parallel if (cheap_pass_worth_a_team(int64_t(rows) * nx))
        {
            __m128 acc = R::identity();
#pragma omp for schedule(static) nowait
            for (int r = 0; r < rows; ++r) {
                const float* row = data + r * pitch;
                for (int i = 0; i < whole; i += 4)
                    acc = R::combine(acc, R::prepare(_mm_load_ps(row + i)));
                if (tail) {
                    const __m128 v = R::prepare(_mm_load_ps(row + whole));
                    acc = R::combine(acc, _mm_or_ps(_mm_and_ps(keep, v), _mm_andnot_ps(keep, ident)));
                }
            }
            SpinGuard guard(lock);
            _mm_store_ps(lanes, R::combine(_mm_load_ps(lanes), acc));
        }
    }
    return R::finish(lanes);
}

}  // namespace

template <class T>
float FieldT<T>::infnorm() const requires std::same_as<T, float> {
    return reduce_cells<AbsMaxReduce>(*this);
}

namespace {

float magnitude_of_bits(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

uint32_t row_magnitude_bits(const float* row, int nx, uint32_t acc) {
    for (int i = 0; i < nx; ++i) acc = MagnitudeBitsOperator::combine(acc, formula::magnitude_bits(row[i]));
    return acc;
}

}  // namespace

template <class T>
float FieldT<T>::largest_magnitude() const requires std::same_as<T, float> {
    const int nx = nx_;
    const uint32_t bits = reduce_rows(
        dims(), MagnitudeBitsOperator::identity(),
        [&](uint32_t& acc, int j, int k) { acc = row_magnitude_bits(row(j, k), nx, acc); },
        MagnitudeBitsOperator::combine);
    return magnitude_of_bits(bits);
}

template <class T>
float FieldT<T>::copy_values_largest_magnitude(const FieldT& src) requires std::same_as<T, float> {
    check_one(*this, src);
    if (&src == this || src.data_ == data_) return src.largest_magnitude();
    const int nx = nx_;
    const size_t row_bytes = static_cast<size_t>(pitch_) * sizeof(float);
    const uint32_t bits = reduce_rows(
        dims(), MagnitudeBitsOperator::identity(),
        [&](uint32_t& acc, int j, int k) {
            const float* from = src.row(j, k);
            std::memcpy(row(j, k), from, row_bytes);
            acc = row_magnitude_bits(from, nx, acc);
        },
        MagnitudeBitsOperator::combine);
    return magnitude_of_bits(bits);
}

template <class T>
float FieldT<T>::max() const requires std::same_as<T, float> {
    return reduce_cells<MaxReduce>(*this);
}

template <class T>
float FieldT<T>::min() const requires std::same_as<T, float> {
    return reduce_cells<MinReduce>(*this);
}

template <class T>
float FieldT<T>::sum() const requires std::same_as<T, float> {
    return reduce_cells<SumReduce>(*this);
}

// ---- fills ------------------------------------------------------------------------

template <class T>
void FieldT<T>::fill(float value) requires std::same_as<T, float> {
    const __m128 v = _mm_set1_ps(value);
    simd_elementwise(data_, element_count(), true, [=](int64_t) { return v; });
}

template <class T>
void FieldT<T>::fill_box(float value, const IntBox& box) requires std::same_as<T, float> {
    const int x0 = std::max(box.min.x, 0), x1 = std::min(box.max.x, nx_ - 1);
    const int y0 = std::max(box.min.y, 0), y1 = std::min(box.max.y, ny_ - 1);
    const int z0 = std::max(box.min.z, 0), z1 = std::min(box.max.z, nz_ - 1);
    if (x1 < x0 || y1 < y0 || z1 < z0) return;
#pragma omp parallel for schedule(static) if (parallel_worthwhile(element_count()))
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
    const FieldView fu = view_of(u), fv = view_of(v), fw = view_of(w), fc = view_of(c);
    // A cell writes only the faces of its own index, so the rows may go to
    // any thread. At a few nanoseconds a cell this is no cheap pass: it takes
    // the grid threshold, and the rows go as the team's earlier passes over
    // the velocity gave them out, so each thread finds its faces in its own
    // cache (a serial pass after them would fetch them from the other cores'
    // caches and run slower on a team's machine than on one thread).
    for_each_row_in_box(interior_box(c.dims()), [&](int j, int k) {
        for (int i = 1; i <= nx - 2; ++i)
            formula::add_center_to_faces(fu, fv, fw, fc, su, sv, sw, i, j, k);
    });
}

// ---- MAC refinement -----------------------------------------------------------

namespace {

// Own is the component's own axis (0 u, 1 v, 2 w): it carries one entry more
// than the cell grid, so its interior count is n - 3 instead of n - 2.
template <int Own>
void upsample_mac(FieldT<float>& fine, const FieldT<float>& coarse, int a, int line) {
    const Int3 c = coarse.dims(), f = fine.dims();
    const auto refines = [a](int cn, int fn, int border) {
        return static_cast<int64_t>(a) * (cn - border) == static_cast<int64_t>(fn) - border;
    };
    if (!refines(c.x, f.x, Own == 0 ? 3 : 2) || !refines(c.y, f.y, Own == 1 ? 3 : 2) ||
        !refines(c.z, f.z, Own == 2 ? 3 : 2))
        throw FieldDimensionMismatchException(kFieldSource, line);
    if (a == 1) {
        fine.copy_from(coarse);
        return;
    }
    const float inv = 1.0f / static_cast<float>(a);
    const float half_inv = 1.0f / static_cast<float>(2 * a);
    const float ox = Own == 0 ? 0.5f : half_inv;
    const float oy = Own == 1 ? 0.5f : half_inv;
    const float oz = Own == 2 ? 0.5f : half_inv;
#pragma omp parallel for schedule(static) if (parallel_worthwhile(fine.element_count()))
    for (int n = 1; n <= f.z - 2; ++n) {
        const float z = static_cast<float>(n) * inv + oz;
        for (int m = 1; m <= f.y - 2; ++m) {
            const float y = static_cast<float>(m) * inv + oy;
            float* out = fine.row(m, n);
            for (int l = 1; l <= f.x - 2; ++l)
                out[l] = coarse.sample_linear_or(static_cast<float>(l) * inv + ox, y, z, 0.0f);
        }
    }
}

}  // namespace

template <class T>
void FieldT<T>::upsample_mac_u(const FieldT& coarse, int factor) requires std::same_as<T, float> {
    upsample_mac<0>(*this, coarse, factor, kLineUpsampleU);
}

template <class T>
void FieldT<T>::upsample_mac_v(const FieldT& coarse, int factor) requires std::same_as<T, float> {
    upsample_mac<1>(*this, coarse, factor, kLineUpsampleV);
}

template <class T>
void FieldT<T>::upsample_mac_w(const FieldT& coarse, int factor) requires std::same_as<T, float> {
    upsample_mac<2>(*this, coarse, factor, kLineUpsampleW);
}

// ---- border planes ------------------------------------------------------------------

namespace {

inline bool in_axis(int64_t i, int n) { return i >= 0 && i < n; }

// NaN fails both comparisons and so becomes 0.
inline float min0(float v) { return v < 0.0f ? v : 0.0f; }
inline float max0(float v) { return v > 0.0f ? v : 0.0f; }

void copy_x_slice(FieldT<float>& f, int dst, int64_t src) {
    const SliceOp op{SliceOp::Kind::CopyFrom, dst, src, 0.0f};
    f.apply_slice_ops(&op, 1);
}

void copy_y_slice(FieldT<float>& f, int dst, int64_t src) {
    if (f.element_count() == 0 || !in_axis(dst, f.ny()) || !in_axis(src, f.ny())) return;
    const int nx = f.nx(), nz = f.nz();
    const int s = static_cast<int>(src);
#pragma omp parallel for schedule(static) if (slice_worth_a_team(int64_t(nx) * nz))
    for (int k = 0; k < nz; ++k) std::memcpy(f.row(dst, k), f.row(s, k), sizeof(float) * nx);
}

void copy_z_slice(FieldT<float>& f, int dst, int64_t src) {
    if (f.element_count() == 0 || !in_axis(dst, f.nz()) || !in_axis(src, f.nz())) return;
    const int nx = f.nx(), ny = f.ny();
    const int s = static_cast<int>(src);
#pragma omp parallel for schedule(static) if (slice_worth_a_team(int64_t(nx) * ny))
    for (int j = 0; j < ny; ++j) std::memcpy(f.row(j, dst), f.row(j, s), sizeof(float) * nx);
}

}  // namespace

template <class T>
void FieldT<T>::copy_x_slice_from_lower(int d, int i) requires std::same_as<T, float> {
    copy_x_slice(*this, i, static_cast<int64_t>(i) - d);
}
template <class T>
void FieldT<T>::copy_x_slice_from_upper(int d, int i) requires std::same_as<T, float> {
    copy_x_slice(*this, i, static_cast<int64_t>(i) + d);
}
template <class T>
void FieldT<T>::copy_y_slice_from_lower(int d, int i) requires std::same_as<T, float> {
    copy_y_slice(*this, i, static_cast<int64_t>(i) - d);
}
template <class T>
void FieldT<T>::copy_y_slice_from_upper(int d, int i) requires std::same_as<T, float> {
    copy_y_slice(*this, i, static_cast<int64_t>(i) + d);
}
template <class T>
void FieldT<T>::copy_z_slice_from_lower(int d, int i) requires std::same_as<T, float> {
    copy_z_slice(*this, i, static_cast<int64_t>(i) - d);
}
template <class T>
void FieldT<T>::copy_z_slice_from_upper(int d, int i) requires std::same_as<T, float> {
    copy_z_slice(*this, i, static_cast<int64_t>(i) + d);
}

template <class T>
void FieldT<T>::apply_slice_ops(const SliceOp* ops, int count) requires std::same_as<T, float> {
    if (element_count() == 0 || count <= 0) return;
    const int nx = nx_, ny = ny_;
    for_x_slice_planes(ny_, nz_, [&](int k) {
        for (int o = 0; o < count;) {
            if (ops[o].axis != 0) {
                // A y slice: one row of the plane.
                const SliceOp& op = ops[o++];
                if (!in_axis(op.slice, ny)) continue;
                float* r = row(op.slice, k);
                switch (op.kind) {
                case SliceOp::Kind::Set: std::fill_n(r, nx, op.value); break;
                case SliceOp::Kind::CopyFrom:
                    if (in_axis(op.source, ny)) std::memcpy(r, row(static_cast<int>(op.source), k), sizeof(float) * nx);
                    break;
                case SliceOp::Kind::Min0: for (int x = 0; x < nx; ++x) r[x] = min0(r[x]); break;
                case SliceOp::Kind::Max0: for (int x = 0; x < nx; ++x) r[x] = max0(r[x]); break;
                }
                continue;
            }
            // The x slices up to the next y slice, row by row.
            int end = o;
            while (end < count && ops[end].axis == 0) ++end;
            for (int j = 0; j < ny; ++j) {
                float* r = row(j, k);
                for (int n = o; n < end; ++n) {
                    const SliceOp& op = ops[n];
                    if (!in_axis(op.slice, nx)) continue;
                    float& c = r[op.slice];
                    switch (op.kind) {
                    case SliceOp::Kind::Set: c = op.value; break;
                    case SliceOp::Kind::CopyFrom:
                        if (in_axis(op.source, nx)) c = r[op.source];
                        break;
                    case SliceOp::Kind::Min0: c = min0(c); break;
                    case SliceOp::Kind::Max0: c = max0(c); break;
                    }
                }
            }
            o = end;
        }
    });
}

template <class T>
void FieldT<T>::set_x_slice(float value, int i) requires std::same_as<T, float> {
    const SliceOp op{SliceOp::Kind::Set, i, 0, value};
    apply_slice_ops(&op, 1);
}

template <class T>
void FieldT<T>::set_y_slice(float value, int i) requires std::same_as<T, float> {
    if (element_count() == 0 || !in_axis(i, ny_)) return;
    const int nx = nx_, nz = nz_;
#pragma omp parallel for schedule(static) if (slice_worth_a_team(int64_t(nx) * nz))
    for (int k = 0; k < nz; ++k) std::fill_n(row(i, k), nx, value);
}

template <class T>
void FieldT<T>::set_z_slice(float value, int i) requires std::same_as<T, float> {
    if (element_count() == 0 || !in_axis(i, nz_)) return;
    const int nx = nx_, ny = ny_;
#pragma omp parallel for schedule(static) if (slice_worth_a_team(int64_t(nx) * ny))
    for (int j = 0; j < ny; ++j) std::fill_n(row(j, i), nx, value);
}

template <class T>
void FieldT<T>::set_border(float value, int d) requires std::same_as<T, float> {
    // x and y slices in one pass over the planes, then the z slices, each a
    // plane of its own.
    const SliceOp xy[4] = {{SliceOp::Kind::Set, d, 0, value},
                           {SliceOp::Kind::Set, nx_ - d - 1, 0, value},
                           {SliceOp::Kind::Set, d, 0, value, 1},
                           {SliceOp::Kind::Set, ny_ - d - 1, 0, value, 1}};
    apply_slice_ops(xy, 4);
    set_z_slice(value, d);
    set_z_slice(value, nz_ - d - 1);
}

template <class T>
void FieldT<T>::copy_border(int d) requires std::same_as<T, float> {
    const SliceOp xy[4] = {{SliceOp::Kind::CopyFrom, nx_ - 1, int64_t(nx_) - 1 - d, 0.0f},
                           {SliceOp::Kind::CopyFrom, 0, d, 0.0f},
                           {SliceOp::Kind::CopyFrom, 0, d, 0.0f, 1},
                           {SliceOp::Kind::CopyFrom, ny_ - 1, int64_t(ny_) - 1 - d, 0.0f, 1}};
    apply_slice_ops(xy, 4);
    copy_z_slice_from_upper(d, 0);
    copy_z_slice_from_lower(d, nz_ - 1);
}

namespace {


template <class Op>
void map_y_slice(FieldT<float>& f, int i, Op op) {
    if (f.element_count() == 0 || !in_axis(i, f.ny())) return;
    const int nx = f.nx(), nz = f.nz();
#pragma omp parallel for schedule(static) if (slice_worth_a_team(int64_t(nx) * nz))
    for (int k = 0; k < nz; ++k) {
        float* r = f.row(i, k);
        for (int x = 0; x < nx; ++x) r[x] = op(r[x]);
    }
}

template <class Op>
void map_z_slice(FieldT<float>& f, int i, Op op) {
    if (f.element_count() == 0 || !in_axis(i, f.nz())) return;
    const int nx = f.nx(), ny = f.ny();
#pragma omp parallel for schedule(static) if (slice_worth_a_team(int64_t(nx) * ny))
    for (int j = 0; j < ny; ++j) {
        float* r = f.row(j, i);
        for (int x = 0; x < nx; ++x) r[x] = op(r[x]);
    }
}

}  // namespace

template <class T>
void FieldT<T>::min0_x_slice(int i) requires std::same_as<T, float> {
    const SliceOp op{SliceOp::Kind::Min0, i, 0, 0.0f};
    apply_slice_ops(&op, 1);
}
template <class T>
void FieldT<T>::max0_x_slice(int i) requires std::same_as<T, float> {
    const SliceOp op{SliceOp::Kind::Max0, i, 0, 0.0f};
    apply_slice_ops(&op, 1);
}
template <class T>
void FieldT<T>::min0_y_slice(int i) requires std::same_as<T, float> {
    map_y_slice(*this, i, min0);
}
template <class T>
void FieldT<T>::max0_y_slice(int i) requires std::same_as<T, float> {
    map_y_slice(*this, i, max0);
}
template <class T>
void FieldT<T>::min0_z_slice(int i) requires std::same_as<T, float> {
    map_z_slice(*this, i, min0);
}
template <class T>
void FieldT<T>::max0_z_slice(int i) requires std::same_as<T, float> {
    map_z_slice(*this, i, max0);
}

template <class T>
void FieldT<T>::set_edges(float value) requires std::same_as<T, float> {
    if (empty()) return;
    const int xs[2] = {0, nx_ - 1}, ys[2] = {0, ny_ - 1}, zs[2] = {0, nz_ - 1};
    // Edges along x: whole rows at the four (y, z) border pairs.
    for (int y : ys)
        for (int z : zs) std::fill_n(row(y, z), nx_, value);
    // Along y and along z: the cells of the other two borders.
    for (int x : xs)
        for (int z : zs)
            for (int y = 0; y < ny_; ++y) (*this)(x, y, z) = value;
    for (int x : xs)
        for (int y : ys)
            for (int z = 0; z < nz_; ++z) (*this)(x, y, z) = value;
}

template <class T>
void FieldT<T>::fill_coordinate_ramp(int mode, const VectorT<float, 3>& dir)
    requires std::same_as<T, float> {
    const int nx = nx_, ny = ny_, nz = nz_;
    if (nx >= 3 && ny >= 3 && nz >= 3 && mode >= 0 && mode <= 3) {
        const float sx = static_cast<float>(nx - 2);
        const float sy = static_cast<float>(ny - 2);
        const float sz = static_cast<float>(nz - 2);
#pragma omp parallel for schedule(static) if (parallel_worthwhile(element_count()))
        for (int k = 1; k <= nz - 2; ++k) {
            const float z = static_cast<float>(k - 1) / sz;
            for (int j = 1; j <= ny - 2; ++j) {
                const float y = static_cast<float>(j - 1) / sy;
                float* r = row(j, k);
                for (int i = 1; i <= nx - 2; ++i) {
                    const float x = static_cast<float>(i - 1) / sx;
                    switch (mode) {
                        case 0: r[i] = x; break;
                        case 1: r[i] = y; break;
                        case 2: r[i] = z; break;
                        default: r[i] = y * dir[1] + x * dir[0] + z * dir[2]; break;
                    }
                }
            }
        }
    }
    copy_border(1);
}

// ---- filters ------------------------------------------------------------------------

double BoxBlurWeights::tap(int distance) const {
    const int o = distance < 0 ? -distance : distance;
    if (o == n) return w_far;
    if (o == n - 1) return w_near;
    if (o < n - 1) return w_full;
    return 0.0;
}

BoxBlurWeights box_blur_weights(double r) {
    BoxBlurWeights w;
    if (!(r > 0.0)) return w;
    if (r > kMaxBoxBlurRadius) {
        std::ostringstream s;
        s.imbue(std::locale::classic());
        s << "a blur of " << r << " cells is wider than a blur reaches (" << int64_t(kMaxBoxBlurRadius) << " cells)";
        throw Exception(s.str(), kFieldSource, __LINE__, "Exception");
    }
    const double a = std::max(r - 1.0, 0.0);
    const double ceil_a = std::ceil(a);
    w.n = static_cast<int32_t>(ceil_a) + 1;
    // Coverage of the outermost, partial tap, in (0, 1]. At whole a >= 1 it is
    // 1: a - floor(a) would drop to 0 there and make radius 2 blur exactly
    // like radius 1 (and 3 like 2), a jump between r = 2 - e and r = 2.
    const double f = r <= 1.0 ? r : a - (ceil_a - 1.0);
    const double c = f * f / 2.0;
    const double d = (f - c) + (w.n >= 2 ? 0.5 : 0.0);
    w.w_full = 1.0 / (2.0 * (d + c) + (w.n >= 2 ? 2.0 * w.n - 3.0 : 0.0));
    w.w_far = c * w.w_full;
    w.w_near = d * w.w_full * (w.n < 2 ? 2.0 : 1.0);
    return w;
}

formula::BoxBlurTaps box_blur_taps(const BoxBlurWeights& w) {
    return formula::BoxBlurTaps{static_cast<float>(w.w_full), static_cast<float>(w.w_near),
                                static_cast<float>(w.w_far), w.n};
}

namespace {

// The three passes shared by the box blur and the convolution: x from F to
// T, y from T to F, z from F to T, then F and T exchange storage. w holds the
// one-sided taps 0 .. reach. Each output row starts from zero (padding
// included) and adds its taps in ascending source order; taps outside the
// field are dropped. Per cell this is formula::separable_sum, which the
// kernel twins call; the loops here run it row-wise for the caches.
void separable_passes(const float* w, int reach, FieldT<float>& F, FieldT<float>& T) {
    const int nx = F.nx(), ny = F.ny(), nz = F.nz();
    const int pitch = F.pitch();
    if (F.element_count() != 0) {
        const int rx = std::min(reach, nx - 1);
#pragma omp parallel for schedule(static) if (parallel_worthwhile(F.element_count()))
        for (int k = 0; k < nz; ++k)
            for (int j = 0; j < ny; ++j) {
                const float* src = F.row(j, k);
                float* dst = T.row(j, k);
                std::fill_n(dst, pitch, 0.0f);
                for (int o = -rx; o <= rx; ++o) {
                    const float wt = w[o < 0 ? -o : o];
                    const int i0 = std::max(0, -o), i1 = std::min(nx, nx - o);
                    for (int i = i0; i < i1; ++i) dst[i] += wt * src[i + o];
                }
            }

#pragma omp parallel for schedule(static) if (parallel_worthwhile(F.element_count()))
        for (int k = 0; k < nz; ++k)
            for (int j = 0; j < ny; ++j) {
                float* dst = F.row(j, k);
                std::fill_n(dst, pitch, 0.0f);
                const int j0 = std::max(0, j - reach), j1 = std::min(ny - 1, j + reach);
                for (int s = j0; s <= j1; ++s) {
                    const float wt = w[j > s ? j - s : s - j];
                    const float* src = T.row(s, k);
                    for (int i = 0; i < nx; ++i) dst[i] += wt * src[i];
                }
            }

#pragma omp parallel for schedule(static) if (parallel_worthwhile(F.element_count()))
        for (int k = 0; k < nz; ++k) {
            for (int j = 0; j < ny; ++j) std::fill_n(T.row(j, k), pitch, 0.0f);
            const int k0 = std::max(0, k - reach), k1 = std::min(nz - 1, k + reach);
            for (int s = k0; s <= k1; ++s) {
                const float wt = w[k > s ? k - s : s - k];
                for (int j = 0; j < ny; ++j) {
                    const float* src = F.row(j, s);
                    float* dst = T.row(j, k);
                    for (int i = 0; i < nx; ++i) dst[i] += wt * src[i];
                }
            }
        }
    }
    F.swap(T);
}

}  // namespace

void box_blur3D(double r, FieldT<float>& field, FieldT<float>& temporary) {
    if (field.dims() != temporary.dims())
        throw FieldDimensionMismatchException(kFieldSource, kLineBoxBlur);
    if (!(r > 0.0)) {
        log_message("box_blur3D: radius <= 0.", 3);
        return;
    }
    const formula::BoxBlurTaps bt = box_blur_taps(box_blur_weights(r));
    std::vector<float> taps(static_cast<size_t>(bt.n) + 1);
    for (int o = 0; o <= bt.n; ++o) taps[o] = bt(o);
    separable_passes(taps.data(), bt.n, field, temporary);
}

void convole3d(const FieldT<float>& filter, FieldT<float>& field, FieldT<float>& temporary) {
    if (field.dims() != temporary.dims())
        throw FieldDimensionMismatchException(kFieldSource, kLineConvolve);
    if (filter.nx() < 2) {
        log_message("convole3d: filter width < 2", 3);
        return;
    }
    separable_passes(filter.data(), filter.nx() - 1, field, temporary);
}

void GaussianWeights::update(double h_new, double b_new, double c_new, int max_taps_new) {
    // A filter narrower than the max_taps it was made for ended where its
    // weights fell below the threshold: any max_taps it fits gives it again.
    // One as wide was cut there (or ended there): only that max_taps does.
    const int m_old = filter.nx();
    const bool fits = max_taps_new == max_taps || (m_old < max_taps && m_old <= max_taps_new);
    if (h_new == h && b_new == b && c_new == c && fits) return;
    // NaN and infinite arguments give NaN weights instead of an exception,
    // like every other field operation on such values.
    using Policy = boost::math::policies::policy<
        boost::math::policies::domain_error<boost::math::policies::ignore_error>,
        boost::math::policies::overflow_error<boost::math::policies::ignore_error>>;
    const double s = std::sqrt(1.0 / (b_new * c_new));
    // Mass of [0, (i + 1/2) h] under a normal distribution of variance 2bc.
    const auto L = [&](int i) {
        return 0.5 * boost::math::erf((i + 0.5) * h_new * s / 2.0, Policy());
    };
    std::vector<double> w;
    for (int i = 0; i < max_taps_new; ++i) {
        const double wi = i == 0 ? 2.0 * L(0) : L(i) - L(i - 1);
        if (i >= 2 && !(wi > 1e-4)) break;
        w.push_back(wi);
    }
    const int m = static_cast<int>(w.size());
    if (m > 0) w[m - 1] = 0.5 - L(m - 2);
    filter.resize(m, 1, 1);
    for (int i = 0; i < m; ++i) filter.data()[i] = static_cast<float>(w[i]);
    h = h_new;
    b = b_new;
    c = c_new;
    max_taps = max_taps_new;
}

template class FieldT<float>;
// The vector fields use only the layout, so only those members are
// instantiated for them (instantiating the whole class would also name the
// float-only members, which some compilers reject despite their constraints).
#define NBX_INSTANTIATE_FIELD_LAYOUT(T)                                   \
    template FieldT<T>::~FieldT();                                        \
    template void FieldT<T>::release();                                   \
    template int FieldT<T>::pitch_for(int);                               \
    template void FieldT<T>::resize(int, int, int);                       \
    template void FieldT<T>::wrap_memory(T*, int, int, int);              \
    template void FieldT<T>::swap(FieldT<T>&) noexcept;                   \
    template void FieldT<T>::copy_from(const FieldT<T>&);                 \
    template void FieldT<T>::copy_values(const FieldT<T>&);
NBX_INSTANTIATE_FIELD_LAYOUT(Vec3f)
NBX_INSTANTIATE_FIELD_LAYOUT(Vec4f)
#undef NBX_INSTANTIATE_FIELD_LAYOUT

}  // namespace nbx
