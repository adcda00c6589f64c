#pragma once
// The CPU loops of advection. Every member of the three loop families (the
// semi-Lagrangian pass, the MacCormack correction, the tracing into point
// buffers) is one instantiation of the loop templates below with its
// sampling, point sources, tracer and sample position fixed at compile time;
// the per-point work is the shared step (advection_steps.h) and the loop is
// the one grid driver (grid_loops.h). The run-time choice of a member costs
// one branch per pass, made by the selectors at the end.
//
// Loops write the interior points 1 .. n-2 of every axis only and check no
// dimensions: the selectors' callers (advection.cpp) do.
#include <cstdint>
#include <type_traits>

#include "Core/math/field.h"
#include "Core/math/grid/grid_loops.h"
#include "Core/simulation/advection_steps.h"
#include "Core/simulation/advection_tracers.h"

namespace nbx {

namespace advection_detail {

NBX_LANES_INLINE void put(float* p, float v) { *p = v; }
template <FloatLaneVector V>
NBX_LANES_INLINE void put(float* p, V v) {
    __builtin_memcpy(p, &v, sizeof v);
}

// Whether the lanes' 32-bit indices reach every element of the fields a
// point source reads.
template <class Points>
bool lane_indexable(const Points& points) {
    if constexpr (requires { points.tracer.velocity; }) {
        const auto& v = points.tracer.velocity;
        return v.u.lane_indexable() && v.v.lane_indexable() && v.w.lane_indexable();
    }
    return true;  // buffers have the destination's layout, checked with it
}
template <class Departure>
bool lane_indexable(const RangeAtDeparture<Departure>& range) {
    return lane_indexable(range.departure);
}

}  // namespace advection_detail

template <class Sampling, class Departure>
void semi_lagrangian_loop(const Departure& departure, FieldT<float>& dst,
                          const FieldT<float>& src) {
    using advection_detail::put;
    const FieldView in = view_of(src);
    float* out = dst.data();
    const bool lanes = view_of(dst).lane_indexable() && in.lane_indexable() &&
                       advection_detail::lane_indexable(departure);
    for_each_cell_in_box_by_lanes<Sampling::lanes && Departure::lanes>(
        interior_box(dst.dims()),
        [&](auto i, int i0, int j, int k) {
            put(out + dst.index(i0, j, k), semi_lagrangian_step<Sampling>(departure, in, i, j, k));
        },
        lanes);
}

// The semi-Lagrangian pass that keeps every departure point it traces in
// x, y, z (dst's layout): the points that later passes read, traced and
// used in one sweep instead of a tracing sweep and a reading one. Planes go
// to threads one at a time: tracing costs differ from point to point.
template <class Sampling, class Departure>
void semi_lagrangian_recording_loop(const Departure& departure, FieldT<float>& dst,
                                    const FieldT<float>& src, FieldT<float>& x, FieldT<float>& y,
                                    FieldT<float>& z) {
    using advection_detail::put;
    const FieldView in = view_of(src);
    float* out = dst.data();
    float* px = x.data();
    float* py = y.data();
    float* pz = z.data();
    const bool lanes = view_of(dst).lane_indexable() && in.lane_indexable() &&
                       view_of(x).lane_indexable() && advection_detail::lane_indexable(departure);
    for_each_cell_in_box_by_lanes<Sampling::lanes && Departure::lanes>(
        interior_box(dst.dims()),
        [&](auto i, int i0, int j, int k) {
            const auto p = departure.point(i, j, k);
            const int64_t n = x.index(i0, j, k);
            put(px + n, p[0]);
            put(py + n, p[1]);
            put(pz + n, p[2]);
            put(out + dst.index(i0, j, k), Sampling::sample(in, p));
        },
        lanes, Schedule::Planes);
}

// The semi-Lagrangian pass that keeps, for the correction that follows it,
// the limiter's range around each departure point in low and high (dst's
// layout; sample_keeping_range) instead of the points: a field advected
// once (a velocity component) needs of its departure points only that, and
// the pass reads the cell anyway. Planes go to threads one at a time.
template <class Sampling, class Departure>
void semi_lagrangian_keeping_range_loop(const Departure& departure, FieldT<float>& dst,
                                        const FieldT<float>& src, FieldT<float>& low,
                                        FieldT<float>& high) {
    using advection_detail::put;
    const FieldView in = view_of(src);
    float* out = dst.data();
    float* pl = low.data();
    float* ph = high.data();
    const bool lanes = view_of(dst).lane_indexable() && in.lane_indexable() &&
                       view_of(low).lane_indexable() && advection_detail::lane_indexable(departure);
    for_each_cell_in_box_by_lanes<Sampling::lanes && Departure::lanes>(
        interior_box(dst.dims()),
        [&](auto i, int i0, int j, int k) {
            const auto p = departure.point(i, j, k);
            SampleRange<std::decay_t<decltype(p[0])>> range;
            const auto value = sample_keeping_range<Sampling>(in, p, range);
            const int64_t n = low.index(i0, j, k);
            put(pl + n, range.low);
            put(ph + n, range.high);
            put(out + dst.index(i0, j, k), value);
        },
        lanes, Schedule::Planes);
}

// The correction with the limiter's range from `range` (RangeAtDeparture or
// KeptRange). Planes go to threads one at a time: tracing costs differ from
// point to point. The outermost layer of dst ends 0.
template <class Sampling, class Range, class Forward>
void maccormack_range_loop(const Range& range, const Forward& forward, FieldT<float>& dst,
                           const FieldT<float>& src, const FieldT<float>& first) {
    using advection_detail::put;
    const FieldView in = view_of(src), first_order = view_of(first);
    float* out = dst.data();
    const bool lanes =
        view_of(dst).lane_indexable() && in.lane_indexable() && first_order.lane_indexable() &&
        advection_detail::lane_indexable(range) && advection_detail::lane_indexable(forward);
    for_each_cell_in_box_by_lanes<Sampling::lanes && Range::lanes && Forward::lanes>(
        interior_box(dst.dims()),
        [&](auto i, int i0, int j, int k) {
            put(out + dst.index(i0, j, k),
                maccormack_step_in_range<Sampling>(range, forward, in, first_order, i, j, k));
        },
        lanes, Schedule::Planes);
    dst.set_border(0.0f, 0);
}

template <class Sampling, class Departure, class Forward>
void maccormack_loop(const Departure& departure, const Forward& forward, FieldT<float>& dst,
                     const FieldT<float>& src, const FieldT<float>& first) {
    maccormack_range_loop<Sampling>(RangeAtDeparture<Departure>{departure}, forward, dst, src, first);
}

// The traced point of every interior grid point into x, y, z (of one dims;
// addressed with the layout of x).
template <class Points>
void trace_points_loop(const Points& points, FieldT<float>& x, FieldT<float>& y, FieldT<float>& z) {
    using advection_detail::put;
    float* px = x.data();
    float* py = y.data();
    float* pz = z.data();
    const bool lanes = view_of(x).lane_indexable() && advection_detail::lane_indexable(points);
    for_each_cell_in_box_by_lanes<Points::lanes>(
        interior_box(x.dims()),
        [&](auto i, int i0, int j, int k) {
            const int64_t n = x.index(i0, j, k);
            const auto p = points.point(i, j, k);
            put(px + n, p[0]);
            put(py + n, p[1]);
            put(pz + n, p[2]);
        },
        lanes, Schedule::Planes);
}

// ---- member selection ------------------------------------------------------------

// What a traced member needs from the record.
struct TraceSetup {
    MacVelocityRef<> velocity;
    // 0 Euler, 1 RK2, 2 adaptive.
    uint32_t tracer;
    // 0 u faces, 1 v faces, 2 w faces, 3 cell centres.
    int32_t sample_position;
    // s: departure points are traced back over s, forward points over -s.
    float step;
    double kernel_parameter;

    // Whether a member exists for tracer and sample position.
    bool traceable() const { return tracer <= 2 && sample_position >= 0 && sample_position <= 3; }
};

// Points buffered for the grid points of one destination.
BufferedPoints buffered_points(const FieldT<float>& x, const FieldT<float>& y,
                               const FieldT<float>& z);

// interpolation 1 monotone cubic, 0 trilinear, anything else linear over the
// non-zero samples. The traced form runs nothing (false) when the setup is
// not traceable.
bool advect_semi_lagrangian_cpu(uint32_t interpolation, const TraceSetup& trace, FieldT<float>& dst,
                                const FieldT<float>& src);
void advect_semi_lagrangian_cpu(uint32_t interpolation, const BufferedPoints& departure,
                                FieldT<float>& dst, const FieldT<float>& src);
// The traced form that also keeps the departure points in x, y, z (CPU
// fields of dst's dims), as trace_points_cpu would have filled them.
bool advect_semi_lagrangian_recording_cpu(uint32_t interpolation, const TraceSetup& trace,
                                          FieldT<float>& dst, const FieldT<float>& src,
                                          FieldT<float>& x, FieldT<float>& y, FieldT<float>& z);

// The traced form that keeps, instead of the departure points, the
// limiter's range around them in low and high (CPU fields of dst's dims)
// for maccormack_correction_in_range_cpu.
bool advect_semi_lagrangian_keeping_range_cpu(uint32_t interpolation, const TraceSetup& trace,
                                              FieldT<float>& dst, const FieldT<float>& src,
                                              FieldT<float>& low, FieldT<float>& high);

// The range kept in low and high.
KeptRange kept_range(const FieldT<float>& low, const FieldT<float>& high);

// interpolation 1 reads first monotone cubic, anything else trilinear. With
// both buffer sets the setup is not consulted; with the departure set alone
// forward points are traced; with none (departure null) both are traced. A
// forward set without a departure set is not used. False when a member would
// have to trace and the setup is not traceable.
bool maccormack_correction_cpu(uint32_t interpolation, const TraceSetup& trace,
                               const BufferedPoints* departure, const BufferedPoints* forward,
                               FieldT<float>& dst, const FieldT<float>& src,
                               const FieldT<float>& first);

// The correction with the range that the semi-Lagrangian pass of the same
// src kept; forward points from the buffers when given, else traced. False
// when they would have to be traced and the setup is not traceable.
bool maccormack_correction_in_range_cpu(uint32_t interpolation, const TraceSetup& trace,
                                        const KeptRange& range, const BufferedPoints* forward,
                                        FieldT<float>& dst, const FieldT<float>& src,
                                        const FieldT<float>& first);

// The departure points (which = 1) or the forward points (which = 0) of the
// setup into x, y, z. False when the setup is not traceable.
bool trace_points_cpu(const TraceSetup& trace, int which, FieldT<float>& x, FieldT<float>& y,
                      FieldT<float>& z);

}  // namespace nbx
