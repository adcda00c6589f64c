#pragma once
// The per-point steps of advection, written once for the CPU loops and the
// kernels: where a point's departure and forward points come from, how the
// advected field is read there, the semi-Lagrangian value and the
// MacCormack correction with its limiter. The loops (advection_cpu.h) and the
// kernels choose the types; nothing here branches on a mode at run time.
//
// Types whose `lanes` is true also work on a run of grid points of a row at once
// (lanes.h): the x index is then RowLanes<W> and the values FloatLanes<W>.
#include <cmath>
#include <cstdint>

#include "Core/math/grid/grid_sampling.h"
#include "Core/math/grid/lanes.h"
#include "Core/math/types/vector.h"
#include "Core/simulation/advection_tracers.h"
#include "Core/util/host_device.h"

namespace nbx {

// ---- reading the advected field at a traced point ------------------------------

// Each sampling says whether the cell it reads at a point inside the
// interior is the cell of the MacCormack limiter (reads_limiter_cell), and
// if so also samples handing out that cell's corners.

// Trilinear, the point clamped to the grid.
struct TrilinearSampling {
    static constexpr bool lanes = true;
    static constexpr bool reads_limiter_cell = true;
    template <class G, class F>
    NBX_HD_INLINE static F sample(const G& f, const VectorT<F, 3>& p) {
        return sampling::linear(f, p[0], p[1], p[2]);
    }
    template <class G, class F>
    NBX_HD_INLINE static F sample(const G& f, const VectorT<F, 3>& p, CellCornersT<F>& corners) {
        return sampling::linear(f, p[0], p[1], p[2], corners);
    }
};

// Monotone tricubic; trilinear (clamped) within one cell of the border.
struct MonotoneCubicSampling {
    static constexpr bool lanes = true;
    static constexpr bool reads_limiter_cell = false;
    template <class G, class F>
    NBX_HD_INLINE static F sample(const G& f, const VectorT<F, 3>& p) {
        return sampling::monotone_cubic(f, p[0], p[1], p[2]);
    }
};

// Trilinear over the non-zero corners, the point clamped to the grid.
struct NonzeroLinearSampling {
    static constexpr bool lanes = false;
    static constexpr bool reads_limiter_cell = false;
    template <class G>
    NBX_HD_INLINE static float sample(const G& f, const Vec3f& p) {
        return sampling::linear_nonzero(f, p[0], p[1], p[2]);
    }
};

// Trilinear in the point's cell without clamping (the MacCormack read of the
// first-order result, whose points are inside by then).
struct UnclampedTrilinearSampling {
    static constexpr bool lanes = true;
    static constexpr bool reads_limiter_cell = false;
    template <class G, class F>
    NBX_HD_INLINE static F sample(const G& f, const VectorT<F, 3>& p) {
        return sampling::linear_unclamped(f, p[0], p[1], p[2]);
    }
};

// ---- where a grid point's traced point comes from -------------------------------

// Traced by a tracer for sample position P.
template <class Tracer, int P>
struct TracedPoints {
    static constexpr bool lanes = Tracer::lanes;
    Tracer tracer;
    template <class I>
    NBX_HD_INLINE VectorT<FloatOf<I>, 3> point(I i, int j, int k) const {
        return tracer.template trace<P>(i, j, k);
    }
};

// Read from three buffers of points, all addressed with the layout (pitch,
// rows per plane) of the x buffer.
struct BufferedPoints {
    static constexpr bool lanes = true;
    const float* x;
    const float* y;
    const float* z;
    int32_t pitch;
    int32_t ny;

    NBX_HD_INLINE Vec3f point(int i, int j, int k) const {
        const int64_t n = (static_cast<int64_t>(k) * ny + j) * pitch + i;
        return {x[n], y[n], z[n]};
    }
#if !defined(__CUDACC__)
    template <int W>
    NBX_LANES_INLINE VectorT<FloatLanes<W>, 3> point(RowLanes<W> i, int j, int k) const {
        const int64_t n = (static_cast<int64_t>(k) * ny + j) * pitch + i.first;
        VectorT<FloatLanes<W>, 3> p;
        __builtin_memcpy(&p[0], x + n, sizeof(FloatLanes<W>));
        __builtin_memcpy(&p[1], y + n, sizeof(FloatLanes<W>));
        __builtin_memcpy(&p[2], z + n, sizeof(FloatLanes<W>));
        return p;
    }
#endif
};

// ---- per-point steps ------------------------------------------------------------

// The semi-Lagrangian value at grid point (i, j, k): src read at the
// departure point.
template <class Sampling, class Departure, class G, class I>
NBX_HD_INLINE FloatOf<I> semi_lagrangian_step(const Departure& departure, const G& src, I i, int j,
                                              int k) {
    return Sampling::sample(src, departure.point(i, j, k));
}

// Whether p lies in [1, n-2] on every axis. NaN lies nowhere.
template <class F>
NBX_HD_INLINE auto inside_interior(const VectorT<F, 3>& p, int nx, int ny, int nz) {
    return ge(p[0], 1.0f) & le(p[0], static_cast<float>(nx - 2)) & ge(p[1], 1.0f) &
           le(p[1], static_cast<float>(ny - 2)) & ge(p[2], 1.0f) &
           le(p[2], static_cast<float>(nz - 2));
}

// ---- the MacCormack limiter's range ----------------------------------------------

// The lowest and the highest of a cell's eight samples.
template <class F>
struct SampleRange {
    F low, high;
};

template <class F>
NBX_HD_INLINE SampleRange<F> range_of(const CellCornersT<F>& c) {
    const F s[7] = {c.c100, c.c010, c.c110, c.c001, c.c101, c.c011, c.c111};
    F lo = c.c000, hi = c.c000;
    for (int n = 0; n < 7; ++n) {
        lo = select(lt(s[n], lo), s[n], lo);
        hi = select(gt(s[n], hi), s[n], hi);
    }
    return {lo, hi};
}

// Where a grid point's limiter range comes from: whether its departure point
// lies inside the interior (`inside` of from()), and the range of the
// source's samples in the cell of that point (limits(), asked only once the
// forward point passed too, one point at a time).

// From the departure points: the cell of each is read when asked.
template <class Departure>
struct RangeAtDeparture {
    static constexpr bool lanes = Departure::lanes;
    Departure departure;

    template <class F, class M>
    struct From {
        M inside;
        VectorT<F, 3> p;
    };
    template <class G, class I>
    NBX_HD_INLINE auto from(const G& src, I i, int j, int k) const {
        using F = FloatOf<I>;
        const VectorT<F, 3> p = departure.point(i, j, k);
        const auto inside = inside_interior(p, src.nx, src.ny, src.nz);
        return From<F, decltype(inside)>{inside, p};
    }
    template <class G, class From>
    NBX_HD_INLINE auto limits(const G& src, const From& f) const {
        return range_of(src.corners(sampling::base_cell_unclamped(f.p[0], src.nx),
                                    sampling::base_cell_unclamped(f.p[1], src.ny),
                                    sampling::base_cell_unclamped(f.p[2], src.nz)));
    }
};

// The range of the source around the departure point p (the limiter's
// cell), as the semi-Lagrangian pass keeps it for the correction: +inf to
// -inf where p leaves the interior, which says so to the correction (the
// range of real samples never has low > high, not even with NaN samples: a
// NaN first sample makes both NaN). Returns the sample of src at p.
template <class Sampling, class G, class F>
NBX_HD_INLINE F sample_keeping_range(const G& src, const VectorT<F, 3>& p, SampleRange<F>& range) {
    const auto inside = inside_interior(p, src.nx, src.ny, src.nz);
    CellCornersT<F> c;
    F value;
    if constexpr (Sampling::reads_limiter_cell) {
        // Inside the interior the cell it reads is the limiter's.
        value = Sampling::sample(src, p, c);
    } else {
        value = Sampling::sample(src, p);
        c = src.corners(sampling::base_cell_unclamped(p[0], src.nx),
                        sampling::base_cell_unclamped(p[1], src.ny),
                        sampling::base_cell_unclamped(p[2], src.nz));
    }
    const SampleRange<F> r = range_of(c);
    range.low = select(inside, r.low, splat<F>(INFINITY));
    range.high = select(inside, r.high, splat<F>(-INFINITY));
    return value;
}

// From ranges that the semi-Lagrangian pass kept (sample_keeping_range),
// read from two buffers addressed with the layout (pitch, rows per plane)
// of the low buffer.
struct KeptRange {
    static constexpr bool lanes = true;
    const float* low;
    const float* high;
    int32_t pitch;
    int32_t ny;

    template <class F, class M>
    struct From {
        M inside;
        SampleRange<F> range;
    };
    NBX_HD_INLINE int64_t element(int i, int j, int k) const {
        return (static_cast<int64_t>(k) * ny + j) * pitch + i;
    }
    template <class G>
    NBX_HD_INLINE auto from(const G&, int i, int j, int k) const {
        const int64_t n = element(i, j, k);
        const SampleRange<float> r{low[n], high[n]};
        const bool inside = mask_not(gt(r.low, r.high));
        return From<float, bool>{inside, r};
    }
#if !defined(__CUDACC__)
    template <class G, int W>
    NBX_LANES_INLINE auto from(const G&, RowLanes<W> i, int j, int k) const {
        const int64_t n = element(i.first, j, k);
        SampleRange<FloatLanes<W>> r;
        __builtin_memcpy(&r.low, low + n, sizeof(FloatLanes<W>));
        __builtin_memcpy(&r.high, high + n, sizeof(FloatLanes<W>));
        const auto inside = mask_not(gt(r.low, r.high));
        return From<FloatLanes<W>, decltype(inside)>{inside, r};
    }
#endif
    template <class G, class From>
    NBX_HD_INLINE auto limits(const G&, const From& f) const {
        return f.range;
    }
};

// The MacCormack value at grid point (i, j, k) of src and first (the
// semi-Lagrangian result of src; same dims), the limiter's range from
// `range` (RangeAtDeparture or KeptRange). The first-order value m is kept
// where the departure point P or the forward point Q leaves the interior,
// and where the corrected value r = m - (first(Q) - src) / 2 leaves the
// range of the eight src samples of P's cell: the correction is taken whole
// or not at all, never clamped, so no new extrema appear. One point at a
// time the forward point is traced only when P passed; lanes compute every
// part (all reads stay inside the fields) and keep what the rule selects.
template <class Sampling, class Range, class Forward, class G, class I>
NBX_HD_INLINE FloatOf<I> maccormack_step_in_range(const Range& range, const Forward& forward,
                                                  const G& src, const G& first, I i, int j, int k) {
    using F = FloatOf<I>;
    const F m = first.at(i, j, k);
    const F o = src.at(i, j, k);
    const auto from = range.from(src, i, j, k);
    if constexpr (is_single<F>) {
        if (!from.inside) return m;
    }
    const VectorT<F, 3> q = forward.point(i, j, k);
    const auto q_inside = inside_interior(q, src.nx, src.ny, src.nz);
    if constexpr (is_single<F>) {
        if (!q_inside) return m;
    }
    const F b = Sampling::sample(first, q);
    const F r = m - 0.5f * (b - o);
    const SampleRange<F> lim = range.limits(src, from);
    const auto rejected = lt(r, lim.low) | gt(r, lim.high);
    return select(from.inside & q_inside & mask_not(rejected), r, m);
}

// The same with the range read at the departure points of `departure`.
template <class Sampling, class Departure, class Forward, class G, class I>
NBX_HD_INLINE FloatOf<I> maccormack_step(const Departure& departure, const Forward& forward,
                                         const G& src, const G& first, I i, int j, int k) {
    return maccormack_step_in_range<Sampling>(RangeAtDeparture<Departure>{departure}, forward, src,
                                              first, i, j, k);
}

}  // namespace nbx
