#pragma once
// The MAC velocity as the tracers see it and the three back-tracers, written
// once for the CPU loops and the advection kernels.
//
// A domain of nx x ny x nz cells holds u (nx+1, ny, nz), v (nx, ny+1, nz) and
// w (nx, ny, nz+1); face u[i, j, k] lies between cells i-1 and i. An advected
// field lives on one of four grids (its sample position): the u, v or w faces
// or the cell centres, and traced points are in the index coordinates of that
// grid, whose point (i, j, k) lies at (i, j, k). A place at cell coordinates
// c lies at c + (0.5, 0, 0) on the u grid, and likewise for v and w.
//
// All arithmetic is single precision and every operation reads its fields
// through a grid type (grid_sampling.h): FieldView on the CPU. Euler and RK2
// are templates on the index type as well, so the CPU's vector loops trace
// eight grid points of a row at once (lanes.h); the adaptive tracer, whose
// sub-step count differs from point to point, traces one point at a time.
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "Core/math/types/geometry.h"
#include "Core/math/grid/grid_sampling.h"
#include "Core/math/grid/lanes.h"
#include "Core/math/types/vector.h"
#include "Core/util/host_device.h"

namespace nbx {

// Where the samples of an advected field live.
enum SamplePosition : int32_t {
    SAMPLE_U_FACES = 0,
    SAMPLE_V_FACES = 1,
    SAMPLE_W_FACES = 2,
    SAMPLE_CELL_CENTRES = 3,
};

// Halvings after which the adaptive tracer accepts a sub-step whatever its
// error (then 2^10 sub-steps a trace). Without a bound a huge but finite
// velocity keeps halving until the sub-step count overflows.
inline constexpr int kAdaptiveTracerMaxHalvings = 10;

namespace advection_detail {

// The coordinate shift from the grid of sample position P to the grid of
// velocity component C along axis A: -0.5 leaving P's face axis for the
// cell coordinates, +0.5 entering C's face axis.
template <int P, int C, int A, class F>
NBX_HD_INLINE F shifted(F x) {
    constexpr int half_steps = (A == C ? 1 : 0) - (A == P ? 1 : 0);
    if constexpr (half_steps > 0) return x + 0.5f;
    if constexpr (half_steps < 0) return x - 0.5f;
    return x;
}

}  // namespace advection_detail

// The three velocity components; owns nothing.
template <class G = FieldView>
struct MacVelocityRef {
    G u, v, w;

    template <int C>
    NBX_HD_INLINE const G& component() const {
        if constexpr (C == 0) return u;
        if constexpr (C == 1) return v;
        return w;
    }

    // Points of the grid of sample position P per axis.
    template <int P>
    NBX_HD_INLINE Int3 grid_dims() const {
        if constexpr (P == SAMPLE_U_FACES) return {u.nx, u.ny, u.nz};
        if constexpr (P == SAMPLE_V_FACES) return {v.nx, v.ny, v.nz};
        if constexpr (P == SAMPLE_W_FACES) return {w.nx, w.ny, w.nz};
        return {u.nx - 1, u.ny, u.nz};
    }

    // ---- grid velocity: exact averages of stored faces ----------------------
    // The point (i, j, k) must lie at least one point away from the low faces
    // of its grid (interior loops guarantee it).

    // Component C at the grid point (i, j, k) of face grid P != C: the mean of
    // the four C faces around it, two on each side along P's axis.
    template <int P, int C, class I>
    NBX_HD_INLINE FloatOf<I> face_mean(I i, int j, int k) const {
        const G& g = component<C>();
        // Offsets along P's axis (-1) and C's axis (+1).
        constexpr int px = P == 0, py = P == 1, pz = P == 2;
        constexpr int cx = C == 0, cy = C == 1, cz = C == 2;
        return 0.25f *
               (((g.at(i - px, j - py, k - pz) + g.at(i, j, k)) + g.at(i + cx, j + cy, k + cz)) +
                g.at(i - px + cx, j - py + cy, k - pz + cz));
    }

    template <class I>
    NBX_HD_INLINE VectorT<FloatOf<I>, 3> at_center(I i, int j, int k) const {
        return {0.5f * (u.at(i, j, k) + u.at(i + 1, j, k)),
                0.5f * (v.at(i, j, k) + v.at(i, j + 1, k)),
                0.5f * (w.at(i, j, k) + w.at(i, j, k + 1))};
    }
    template <class I>
    NBX_HD_INLINE VectorT<FloatOf<I>, 3> at_u_face(I i, int j, int k) const {
        return {u.at(i, j, k), face_mean<0, 1>(i, j, k), face_mean<0, 2>(i, j, k)};
    }
    template <class I>
    NBX_HD_INLINE VectorT<FloatOf<I>, 3> at_v_face(I i, int j, int k) const {
        return {face_mean<1, 0>(i, j, k), v.at(i, j, k), face_mean<1, 2>(i, j, k)};
    }
    template <class I>
    NBX_HD_INLINE VectorT<FloatOf<I>, 3> at_w_face(I i, int j, int k) const {
        return {face_mean<2, 0>(i, j, k), face_mean<2, 1>(i, j, k), w.at(i, j, k)};
    }

    template <int P, class I>
    NBX_HD_INLINE VectorT<FloatOf<I>, 3> at(I i, int j, int k) const {
        if constexpr (P == SAMPLE_U_FACES) return at_u_face(i, j, k);
        if constexpr (P == SAMPLE_V_FACES) return at_v_face(i, j, k);
        if constexpr (P == SAMPLE_W_FACES) return at_w_face(i, j, k);
        return at_center(i, j, k);
    }

    // ---- point velocity ------------------------------------------------------
    // At a point p of the grid of P, each component read on its own grid at
    // the shifted coordinates. `sample_from` extrapolates the border cell
    // (the RK2 midpoint); `sample_clamped` clamps to each component's grid
    // (the adaptive tracer, which may wander outside).

    template <int P, class F>
    NBX_HD_INLINE VectorT<F, 3> sample_from(const VectorT<F, 3>& p) const {
        using advection_detail::shifted;
        return {sampling::linear_unclamped(u, shifted<P, 0, 0>(p[0]), shifted<P, 0, 1>(p[1]),
                                           shifted<P, 0, 2>(p[2])),
                sampling::linear_unclamped(v, shifted<P, 1, 0>(p[0]), shifted<P, 1, 1>(p[1]),
                                           shifted<P, 1, 2>(p[2])),
                sampling::linear_unclamped(w, shifted<P, 2, 0>(p[0]), shifted<P, 2, 1>(p[1]),
                                           shifted<P, 2, 2>(p[2]))};
    }
    template <int P, class F>
    NBX_HD_INLINE VectorT<F, 3> sample_clamped(const VectorT<F, 3>& p) const {
        using advection_detail::shifted;
        return {sampling::linear(u, shifted<P, 0, 0>(p[0]), shifted<P, 0, 1>(p[1]),
                                 shifted<P, 0, 2>(p[2])),
                sampling::linear(v, shifted<P, 1, 0>(p[0]), shifted<P, 1, 1>(p[1]),
                                 shifted<P, 1, 2>(p[2])),
                sampling::linear(w, shifted<P, 2, 0>(p[0]), shifted<P, 2, 1>(p[1]),
                                 shifted<P, 2, 2>(p[2]))};
    }

    NBX_HD_INLINE Vec3f sample_from_center(const Vec3f& p) const {
        return sample_from<SAMPLE_CELL_CENTRES>(p);
    }
    NBX_HD_INLINE Vec3f sample_from_u_face(const Vec3f& p) const {
        return sample_from<SAMPLE_U_FACES>(p);
    }
    NBX_HD_INLINE Vec3f sample_from_v_face(const Vec3f& p) const {
        return sample_from<SAMPLE_V_FACES>(p);
    }
    NBX_HD_INLINE Vec3f sample_from_w_face(const Vec3f& p) const {
        return sample_from<SAMPLE_W_FACES>(p);
    }
};

template <class I>
NBX_HD_INLINE VectorT<FloatOf<I>, 3> grid_point(I i, int j, int k) {
    using F = FloatOf<I>;
    return {to_float(i), splat<F>(static_cast<float>(j)), splat<F>(static_cast<float>(k))};
}

// f(std::integral_constant<int, P>) for a sample position 0 .. 3; false
// (nothing called) for any other value.
template <class F>
NBX_HD_INLINE bool visit_sample_position(int position, F&& f) {
    switch (position) {
        case SAMPLE_U_FACES:
            f(std::integral_constant<int, SAMPLE_U_FACES>{});
            return true;
        case SAMPLE_V_FACES:
            f(std::integral_constant<int, SAMPLE_V_FACES>{});
            return true;
        case SAMPLE_W_FACES:
            f(std::integral_constant<int, SAMPLE_W_FACES>{});
            return true;
        case SAMPLE_CELL_CENTRES:
            f(std::integral_constant<int, SAMPLE_CELL_CENTRES>{});
            return true;
        default:
            return false;
    }
}

// ---- tracers ------------------------------------------------------------------
// Each traces from the grid point (i, j, k) of sample position P with
// trace<P>. Euler and RK2 move by minus step times velocity, so a departure
// point takes step s = time step / cell size and a forward point -s; the
// adaptive tracer moves by plus step times velocity, so it stores -s for a
// departure point and +s for a forward point. make(back_step, ...) builds a
// tracer that traces back over back_step (s, or -s for forward points)
// whatever its sign rule. `lanes` says whether a tracer also traces lanes.

template <class G = FieldView>
struct EulerTracer {
    static constexpr bool lanes = true;
    float step;
    MacVelocityRef<G> velocity;

    NBX_HD_INLINE static EulerTracer make(float back_step, double, const MacVelocityRef<G>& v) {
        return {back_step, v};
    }

    template <int P, class I>
    NBX_HD_INLINE VectorT<FloatOf<I>, 3> trace(I i, int j, int k) const {
        using F = FloatOf<I>;
        return grid_point(i, j, k) - velocity.template at<P>(i, j, k) * splat<F>(step);
    }
};

// Midpoint rule; within one point of the border of its grid, where the
// midpoint velocity would be extrapolated, the Euler point instead.
template <class G = FieldView>
struct RK2Tracer {
    static constexpr bool lanes = true;
    float step;
    MacVelocityRef<G> velocity;

    NBX_HD_INLINE static RK2Tracer make(float back_step, double, const MacVelocityRef<G>& v) {
        return {back_step, v};
    }

    template <int P, class I>
    NBX_HD_INLINE VectorT<FloatOf<I>, 3> trace(I i, int j, int k) const {
        using F = FloatOf<I>;
        const F s = splat<F>(step);
        const VectorT<F, 3> g = grid_point(i, j, k);
        const VectorT<F, 3> v0 = velocity.template at<P>(i, j, k);
        const VectorT<F, 3> m = g - (v0 * s) * splat<F>(0.5f);
        const Int3 n = velocity.template grid_dims<P>();
        const auto euler = lt(m[0], 1.0f) | gt(m[0], static_cast<float>(n.x - 2)) | lt(m[1], 1.0f) |
                           gt(m[1], static_cast<float>(n.y - 2)) | lt(m[2], 1.0f) |
                           gt(m[2], static_cast<float>(n.z - 2));
        // The midpoint velocity is read even where the Euler point is kept:
        // its cells are limited to the grid, so the read is safe.
        const VectorT<F, 3> v1 = velocity.template sample_from<P>(m);
        const VectorT<F, 3> v = {select(euler, v0[0], v1[0]), select(euler, v0[1], v1[1]),
                                 select(euler, v0[2], v1[2])};
        return g - v * s;
    }

    NBX_HD_INLINE Vec3f trace_u_face(int i, int j, int k) const {
        return trace<SAMPLE_U_FACES>(i, j, k);
    }
    NBX_HD_INLINE Vec3f trace_v_face(int i, int j, int k) const {
        return trace<SAMPLE_V_FACES>(i, j, k);
    }
    NBX_HD_INLINE Vec3f trace_w_face(int i, int j, int k) const {
        return trace<SAMPLE_W_FACES>(i, j, k);
    }
    NBX_HD_INLINE Vec3f trace_center(int i, int j, int k) const {
        return trace<SAMPLE_CELL_CENTRES>(i, j, k);
    }
};

// Simpson steps checked against the trapezoid rule: a sub-step whose two
// displacements differ by more than half a cell on any axis is halved (the
// done and planned sub-step counts double) and retried, up to
// kAdaptiveTracerMaxHalvings halvings. A NaN difference is accepted.
template <class G = FieldView>
struct AdaptiveTracer {
    static constexpr bool lanes = false;
    double step;
    // Carried for the kernels; no CPU formula reads it.
    double kernel_parameter;
    MacVelocityRef<G> velocity;

    NBX_HD_INLINE static AdaptiveTracer make(float back_step, double kernel_parameter,
                                             const MacVelocityRef<G>& v) {
        return {-static_cast<double>(back_step), kernel_parameter, v};
    }

    // From p with the velocity v0 at p over the signed step h.
    template <int P>
    NBX_HD_INLINE Vec3f trace_from(Vec3f p, Vec3f v0, float h) const {
        float h6 = h / 6.0f, h4 = h / 4.0f, h2 = h / 2.0f;
        int planned = 1, done = 0, halvings = 0;
        while (done < planned) {
            if (done > 0) v0 = velocity.template sample_clamped<P>(p);
            const Vec3f v1 = velocity.template sample_clamped<P>(p + v0 * h);
            const Vec3f vm = velocity.template sample_clamped<P>(p + (v0 + v1) * h4);
            const Vec3f ds = (vm * 4.0f + (v1 + v0)) * h6;
            const Vec3f dt = (v1 + v0) * h2;
            const float ex = fabsf(ds[0] - dt[0]), ey = fabsf(ds[1] - dt[1]),
                        ez = fabsf(ds[2] - dt[2]);
            const float e = ex > ey ? (ex > ez ? ex : ez) : (ey > ez ? ey : ez);
            if (e > 0.5f && halvings < kAdaptiveTracerMaxHalvings) {
                planned *= 2;
                done *= 2;
                h *= 0.5f;
                h6 *= 0.5f;
                h4 *= 0.5f;
                h2 *= 0.5f;
                ++halvings;
            } else {
                p += ds;
                ++done;
            }
        }
        return p;
    }

    template <int P>
    NBX_HD_INLINE Vec3f trace(int i, int j, int k) const {
        return trace_from<P>(grid_point(i, j, k), velocity.template at<P>(i, j, k),
                             static_cast<float>(step));
    }

    NBX_HD_INLINE Vec3f trace_u_face(const Vec3f& p, const Vec3f& v0, float h) const {
        return trace_from<SAMPLE_U_FACES>(p, v0, h);
    }
    NBX_HD_INLINE Vec3f trace_v_face(const Vec3f& p, const Vec3f& v0, float h) const {
        return trace_from<SAMPLE_V_FACES>(p, v0, h);
    }
    NBX_HD_INLINE Vec3f trace_w_face(const Vec3f& p, const Vec3f& v0, float h) const {
        return trace_from<SAMPLE_W_FACES>(p, v0, h);
    }
    NBX_HD_INLINE Vec3f trace_center(const Vec3f& p, const Vec3f& v0, float h) const {
        return trace_from<SAMPLE_CELL_CENTRES>(p, v0, h);
    }
    NBX_HD_INLINE Vec3f trace_center_cell(int i, int j, int k) const {
        return trace<SAMPLE_CELL_CENTRES>(i, j, k);
    }
    NBX_HD_INLINE Vec3f trace_u_face_cell(int i, int j, int k) const {
        return trace<SAMPLE_U_FACES>(i, j, k);
    }
};

}  // namespace nbx
