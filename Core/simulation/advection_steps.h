#pragma once
// The per-point steps of advection, written once for the CPU loops and the
// kernels: where a point's departure and forward points come from, how the
// advected field is read there, the semi-Lagrangian value and the
// MacCormack correction with its limiter. The loops (advection_cpu.h) and the
// kernels choose the types; nothing here branches on a mode at run time.
//
// Types whose `lanes` is true also work on a run of grid points of a row at once
// (lanes.h): the x index is then RowLanes<W> and the values FloatLanes<W>.
#include <cstdint>

#include "Core/math/grid_sampling.h"
#include "Core/math/lanes.h"
#include "Core/math/vector.h"
#include "Core/simulation/advection_tracers.h"
#include "Core/util/host_device.h"

namespace nbx {

// ---- reading the advected field at a traced point ------------------------------

// Trilinear, the point clamped to the grid.
struct TrilinearSampling {
    static constexpr bool lanes = true;
    template <class G, class F>
    NBX_HD_INLINE static F sample(const G& f, const VectorT<F, 3>& p) {
        return sampling::linear(f, p[0], p[1], p[2]);
    }
};

// Monotone tricubic; trilinear (clamped) within one cell of the border.
struct MonotoneCubicSampling {
    static constexpr bool lanes = true;
    template <class G, class F>
    NBX_HD_INLINE static F sample(const G& f, const VectorT<F, 3>& p) {
        return sampling::monotone_cubic(f, p[0], p[1], p[2]);
    }
};

// Trilinear over the non-zero corners, the point clamped to the grid.
struct NonzeroLinearSampling {
    static constexpr bool lanes = false;
    template <class G>
    NBX_HD_INLINE static float sample(const G& f, const Vec3f& p) {
        return sampling::linear_nonzero(f, p[0], p[1], p[2]);
    }
};

// Trilinear in the point's cell without clamping (the MacCormack read of the
// first-order result, whose points are inside by then).
struct UnclampedTrilinearSampling {
    static constexpr bool lanes = true;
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

// The MacCormack value at grid point (i, j, k) of src and first (the
// semi-Lagrangian result of src; same dims). The first-order value m is kept
// where the departure point P or the forward point Q leaves the interior, and
// where the corrected value r = m - (first(Q) - src) / 2 leaves the range of
// the eight src samples of P's cell: the correction is taken whole or not at
// all, never clamped, so no new extrema appear. One point at a time the
// forward point is traced only when P passed; lanes compute every part
// (all reads stay inside the fields) and keep what the rule selects.
template <class Sampling, class Departure, class Forward, class G, class I>
NBX_HD_INLINE FloatOf<I> maccormack_step(const Departure& departure, const Forward& forward,
                                         const G& src, const G& first, I i, int j, int k) {
    using F = FloatOf<I>;
    const F m = first.at(i, j, k);
    const F o = src.at(i, j, k);
    const VectorT<F, 3> p = departure.point(i, j, k);
    const auto p_inside = inside_interior(p, src.nx, src.ny, src.nz);
    if constexpr (is_single<F>) {
        if (!p_inside) return m;
    }
    const VectorT<F, 3> q = forward.point(i, j, k);
    const auto q_inside = inside_interior(q, src.nx, src.ny, src.nz);
    if constexpr (is_single<F>) {
        if (!q_inside) return m;
    }
    const F b = Sampling::sample(first, q);
    const F r = m - 0.5f * (b - o);
    const CellCornersT<F> c = src.corners(sampling::base_cell_unclamped(p[0], src.nx),
                                          sampling::base_cell_unclamped(p[1], src.ny),
                                          sampling::base_cell_unclamped(p[2], src.nz));
    const F s[7] = {c.c100, c.c010, c.c110, c.c001, c.c101, c.c011, c.c111};
    F lo = c.c000, hi = c.c000;
    for (int n = 0; n < 7; ++n) {
        lo = select(lt(s[n], lo), s[n], lo);
        hi = select(gt(s[n], hi), s[n], hi);
    }
    const auto rejected = lt(r, lo) | gt(r, hi);
    return select(p_inside & q_inside & mask_not(rejected), r, m);
}

}  // namespace nbx
