#pragma once
// Interpolation of float grids, written once for the CPU fields and for the
// kernels. Every sampler here is a template over a grid type G that offers
//
//   int nx, ny, nz                         cells per axis
//   float at(int i, int j, int k) const    the sample of one cell
//   CellCorners corners(int i, int j, int k) const
//                                          the eight samples of the cell
//                                          whose lower corner is (i, j, k)
//
// FieldView (Core/math/grid/field_view.h) is that grid over pitched linear memory
// (a CPU field, or a device field in its linear form); kernels that read
// through textures bring a grid of their own. A kernel grid that filters in hardware declares a
// lerp_cell for itself in its own namespace (argument-dependent lookup finds
// it before the template here); everything else goes through the formulas
// below.
//
// Positions are cell-index coordinates: cell (i, j, k) is centred at
// (i, j, k) and an axis of n cells covers [0, n-1]. A sampled grid needs at
// least two cells on every axis: the trilinear stencil always reads the upper
// neighbour (with weight 0 at the upper border).
//
// The trilinear and monotone cubic samplers are templates on the float type
// (lanes.h), so the CPU's vector loops run the same formulas on eight cells
// at once.
#include <cstdint>

#include "Core/math/grid/field_view.h"
#include "Core/math/grid/lanes.h"
#include "Core/util/host_device.h"

namespace nbx {

// Cubic Hermite segment between p1 and p2 (t in [0, 1]) with central-difference
// slopes forced to the sign of p2 - p1; where it still overshoots, the
// straight line between p1 and p2. Without branches, so that lanes can run
// it and one value does not pay for mispredicted signs.
template <class F>
NBX_HD_INLINE F monotone_cubic_1d(F p0, F p1, F p2, F p3, F t) {
    const F zero = splat<F>(0.0f);
    const F delta = p2 - p1;
    F m1 = (p2 - p0) * 0.5f;
    F m2 = (p3 - p1) * 0.5f;
    const auto falling = lt(delta, 0.0f), rising = gt(delta, 0.0f);
    m1 = select(falling, select(lt(m1, 0.0f), m1, zero),
                select(rising, select(gt(m1, 0.0f), m1, zero), zero));
    m2 = select(falling, select(lt(m2, 0.0f), m2, zero),
                select(rising, select(gt(m2, 0.0f), m2, zero), zero));
    const F h =
        (((m1 + m2 - 2.0f * delta) * t + (3.0f * delta - 2.0f * m1 - m2)) * t + m1) * t + p1;
    const auto ordered = lt(p1, p2);
    const F lo = select(ordered, p1, p2);
    const F hi = select(ordered, p2, p1);
    return select(mask_or(lt(h, lo), gt(h, hi)), delta * t + p1, h);
}
NBX_HD_INLINE float monotone_cubic_1d(float p0, float p1, float p2, float p3, float t) {
    return monotone_cubic_1d<float>(p0, p1, p2, p3, t);
}

namespace sampling {

template <class F>
NBX_HD_INLINE F lerp(F a, F b, F t) {
    return (b - a) * t + a;
}

// (int)x, or INT_MIN where the conversion is undefined (NaN, out of range),
// so that integer range tests reject those positions.
NBX_HD_INLINE int cell_of(float x) {
    return (x > -2147483648.0f && x < 2147483648.0f) ? static_cast<int>(x) : INT32_MIN;
}
#if !defined(__CUDACC__)
template <FloatLaneVector V>
NBX_LANES_INLINE Int<V> cell_of(V x) {
    return select(gt(x, -2147483648.0f) & lt(x, 2147483648.0f), truncate_to_int(x),
                  splat_int<Int<V>>(INT32_MIN));
}
#endif

// Clamps to [0, n-1]; NaN becomes 0.
template <class F>
NBX_HD_INLINE F clamp_coord(F x, int n) {
    const F hi = splat<F>(static_cast<float>(n - 1));
    return select(gt(x, 0.0f), select(lt(x, hi), x, hi), splat<F>(0.0f));
}

// c limited to [0, n-2].
template <class I>
NBX_HD_INLINE I limit_cell(I c, int n) {
    const I b = select(lt(c, n - 2), c, splat_int<I>(n - 2));
    return select(gt(b, 0), b, splat_int<I>(0));
}

// Lower cell of the trilinear stencil for x in [0, n-1]: the upper border
// lies in the last cell with fraction 1.
template <class F>
NBX_HD_INLINE Int<F> base_cell(F x, int n) {
    return limit_cell(truncate_to_int(x), n);
}

// The same for any x (outside the grid, not a number): truncation toward
// zero, then limited to [0, n-2]. Outside the grid the fraction x minus this
// cell extrapolates from the border cell.
template <class F>
NBX_HD_INLINE Int<F> base_cell_unclamped(F x, int n) {
    return limit_cell(cell_of(x), n);
}

template <class F>
NBX_HD_INLINE F trilinear(const CellCornersT<F>& c, F fx, F fy, F fz) {
    F e = lerp(c.c000, c.c100, fx);
    e = lerp(e, lerp(c.c010, c.c110, fx), fy);
    F f = lerp(c.c001, c.c101, fx);
    f = lerp(f, lerp(c.c011, c.c111, fx), fy);
    return lerp(e, f, fz);
}

// One x-edge of a cell for trilinear_nonzero: the interpolated value of its
// non-zero ends and their weight.
struct NonzeroEdge {
    float value, weight;
};

NBX_HD_INLINE NonzeroEdge nonzero_edge(float a, float b, float fx) {
    const bool za = a == 0.0f, zb = b == 0.0f;
    if (!za && !zb) return {a + (b - a) * fx, 1.0f};
    if (!za) return {a - a * fx, 1.0f - fx};
    if (!zb) return {b * fx, fx};
    return {0.0f, 0.0f};
}

// Trilinear over the corners whose sample is not zero (NaN counts as not
// zero), normalised by their weights; 0 when no weight is left. Each x-edge
// yields a value and a weight, combined bilinearly along y, then z.
NBX_HD_INLINE float trilinear_nonzero(const CellCorners& c, float fx, float fy, float fz) {
    const NonzeroEdge e00 = nonzero_edge(c.c000, c.c100, fx),
                      e10 = nonzero_edge(c.c010, c.c110, fx);
    const NonzeroEdge e01 = nonzero_edge(c.c001, c.c101, fx),
                      e11 = nonzero_edge(c.c011, c.c111, fx);
    const float v0 = lerp(e00.value, e10.value, fy), w0 = lerp(e00.weight, e10.weight, fy);
    const float v1 = lerp(e01.value, e11.value, fy), w1 = lerp(e01.weight, e11.weight, fy);
    const float value = lerp(v0, v1, fz), weight = lerp(w0, w1, fz);
    return weight > 0.0f ? value / weight : 0.0f;
}

template <class G, class I, class F>
NBX_HD_INLINE F lerp_cell(const G& g, I i, I j, I k, F fx, F fy, F fz) {
    return trilinear(g.corners(i, j, k), fx, fy, fz);
}

// Trilinear with the position clamped to the grid (NaN coordinates to 0);
// `corners` receives the samples of the cell read.
template <class G, class F>
NBX_HD_INLINE F linear(const G& g, F x, F y, F z, CellCornersT<F>& corners) {
    x = clamp_coord(x, g.nx);
    y = clamp_coord(y, g.ny);
    z = clamp_coord(z, g.nz);
    const Int<F> bx = base_cell(x, g.nx), by = base_cell(y, g.ny), bz = base_cell(z, g.nz);
    corners = g.corners(bx, by, bz);
    return trilinear(corners, x - to_float(bx), y - to_float(by), z - to_float(bz));
}

template <class G, class F>
NBX_HD_INLINE F linear(const G& g, F x, F y, F z) {
    CellCornersT<F> corners;
    return linear(g, x, y, z, corners);
}

// Trilinear in the cell of the position without clamping it: outside the
// grid the border cell's trilinear function is extrapolated.
template <class G, class F>
NBX_HD_INLINE F linear_unclamped(const G& g, F x, F y, F z) {
    const Int<F> bx = base_cell_unclamped(x, g.nx), by = base_cell_unclamped(y, g.ny),
                 bz = base_cell_unclamped(z, g.nz);
    return lerp_cell(g, bx, by, bz, x - to_float(bx), y - to_float(by), z - to_float(bz));
}

// As linear, over the non-zero corners only (trilinear_nonzero).
template <class G>
NBX_HD_INLINE float linear_nonzero(const G& g, float x, float y, float z) {
    x = clamp_coord(x, g.nx);
    y = clamp_coord(y, g.ny);
    z = clamp_coord(z, g.nz);
    const int bx = base_cell(x, g.nx), by = base_cell(y, g.ny), bz = base_cell(z, g.nz);
    return trilinear_nonzero(g.corners(bx, by, bz), x - static_cast<float>(bx),
                             y - static_cast<float>(by), z - static_cast<float>(bz));
}

// ---- tricubic samplers ------------------------------------------------------

// Four weights of a cubic stencil at offsets -1, 0, +1, +2. They sum to one,
// so they are applied around the sample at offset 0: constants come out
// exactly and the weight of offset 0 itself is never needed.
struct CubicWeights {
    float wm, w1, w2;
    NBX_HD_INLINE float operator()(float p0, float p1, float p2, float p3) const {
        return p1 + ((wm * (p0 - p1) + w1 * (p2 - p1)) + w2 * (p3 - p1));
    }
};

NBX_HD_INLINE CubicWeights catmull_rom_weights(float t) {
    const float t2 = t * t, t3 = t2 * t;
    return {-0.5f * t + t2 - 0.5f * t3, -1.5f * t3 + 2.0f * t2 + 0.5f * t, 0.5f * t3 - 0.5f * t2};
}

NBX_HD_INLINE CubicWeights bspline_weights(float t) {
    const float t2 = t * t, t3 = t2 * t;
    constexpr float sixth = 1.0f / 6.0f;
    return {(t2 - t) * 0.5f + (sixth - t3 * sixth), sixth - (t3 - t2 - t) * 0.5f, t3 * sixth};
}

// Catmull-Rom across slices in Hermite form.
struct CatmullRomHermite {
    float t;
    NBX_HD_INLINE float operator()(float u0, float u1, float u2, float u3) const {
        const float d0 = (u2 - u0) * 0.5f;
        const float d1 = (u3 - u1) * 0.5f;
        const float delta = u2 - u1;
        return (((d1 + d0 - 2.0f * delta) * t + (3.0f * delta - 2.0f * d0 - d1)) * t + d0) * t + u1;
    }
};

template <class F>
struct MonotoneCubic {
    F t;
    NBX_HD_INLINE F operator()(F p0, F p1, F p2, F p3) const {
        return monotone_cubic_1d(p0, p1, p2, p3, t);
    }
};

// Separable 4x4x4 evaluation around cell (i, j, k): fx on the 16 rows, fy on
// the four row results of each slice, fz on the four slice results.
template <class G, class I, class FX, class FY, class FZ>
NBX_HD_INLINE FloatOf<I> tricubic(const G& g, I i, I j, I k, const FX& fx, const FY& fy,
                                  const FZ& fz) {
    using F = FloatOf<I>;
    F slice[4];
    for (int c = 0; c < 4; ++c) {
        F r[4];
        for (int b = 0; b < 4; ++b) {
            const I jj = j + (b - 1), kk = k + (c - 1);
            r[b] =
                fx(g.at(i - 1, jj, kk), g.at(i, jj, kk), g.at(i + 1, jj, kk), g.at(i + 2, jj, kk));
        }
        slice[c] = fy(r[0], r[1], r[2], r[3]);
    }
    return fz(slice[0], slice[1], slice[2], slice[3]);
}

// Whether the whole 4x4x4 stencil around ((int)x, (int)y, (int)z) lies in
// the grid; the tricubic samplers fall back to linear elsewhere.
template <class G, class I>
NBX_HD_INLINE auto cubic_stencil_inside(const G& g, I i, I j, I k) {
    return mask_and(ge(i, 1), le(i, g.nx - 3), ge(j, 1), le(j, g.ny - 3), ge(k, 1),
                    le(k, g.nz - 3));
}

template <class G>
NBX_HD_INLINE float catmull_rom(const G& g, float x, float y, float z) {
    const int i = cell_of(x), j = cell_of(y), k = cell_of(z);
    if (!cubic_stencil_inside(g, i, j, k)) return linear(g, x, y, z);
    return tricubic(g, i, j, k, catmull_rom_weights(x - static_cast<float>(i)),
                    catmull_rom_weights(y - static_cast<float>(j)),
                    CatmullRomHermite{z - static_cast<float>(k)});
}

// Approximating: does not pass through the samples.
template <class G>
NBX_HD_INLINE float bspline(const G& g, float x, float y, float z) {
    const int i = cell_of(x), j = cell_of(y), k = cell_of(z);
    if (!cubic_stencil_inside(g, i, j, k)) return linear(g, x, y, z);
    return tricubic(g, i, j, k, bspline_weights(x - static_cast<float>(i)),
                    bspline_weights(y - static_cast<float>(j)),
                    bspline_weights(z - static_cast<float>(k)));
}

// The base cell c of a cubic stencil moved into a grid of n cells (n >= 4):
// limited to 1 .. n-3.
template <class I>
NBX_HD_INLINE I stencil_start_inside(I c, int n) {
    const I lo = select(lt(c, 1), splat_int<I>(1), c);
    return select(gt(lo, n - 3), splat_int<I>(n - 3), lo);
}

// Never leaves the range of the two middle samples on any axis, so never the
// range of the cell's eight corners. Lanes compute the cubic of every lane,
// those outside with their stencil moved into the grid, and keep the linear
// value there.
template <class G, class F>
NBX_HD_INLINE F monotone_cubic(const G& g, F x, F y, F z) {
    using I = Int<F>;
    const I i = cell_of(x), j = cell_of(y), k = cell_of(z);
    const auto inside = cubic_stencil_inside(g, i, j, k);
    if constexpr (is_single<F>) {
        if (!inside) return linear(g, x, y, z);
        return tricubic(g, i, j, k, MonotoneCubic<F>{x - to_float(i)},
                        MonotoneCubic<F>{y - to_float(j)}, MonotoneCubic<F>{z - to_float(k)});
    } else {
        if (g.nx < 4 || g.ny < 4 || g.nz < 4) return linear(g, x, y, z);
        const I ci = stencil_start_inside(i, g.nx), cj = stencil_start_inside(j, g.ny),
                ck = stencil_start_inside(k, g.nz);
        const F cubic =
            tricubic(g, ci, cj, ck, MonotoneCubic<F>{x - to_float(ci)},
                     MonotoneCubic<F>{y - to_float(cj)}, MonotoneCubic<F>{z - to_float(ck)});
        return select(inside, cubic, linear(g, x, y, z));
    }
}

}  // namespace sampling
}  // namespace nbx
