/*
 * Turns the run-time settings of an advection pass into one instantiation of the loop templates
 * and runs it. Each selector nests generic lambdas: the sampling becomes a type first, then, where
 * points must be traced, the tracer and the sample position, and the innermost lambda calls the
 * loop. Points already held in buffers skip the tracing choice and need no traceable setup. The
 * selectors that can trace return false, with no field written, when no member fits. A correction
 * relies on a semi-Lagrangian pass over the same source having filled first, and any kept range,
 * beforehand.
 */
#include "Core/simulation/advection_cpu.h"

#include <type_traits>

namespace nbx {
namespace {

// Calls f with the tracer of the setup's kind tracing back over back_step (s for
// departure points, -s for forward points).
template <class F>
bool visit_tracer(const TraceSetup& t, float back_step, F&& f) {
    // The cases must match the range that traceable() accepts. Any other value returns false
    // without calling f.
    switch (t.tracer) {
        case 0:
            f(EulerTracer<>::make(back_step, t.kernel_parameter, t.velocity));
            return true;
        case 1:
            f(RK2Tracer<>::make(back_step, t.kernel_parameter, t.velocity));
            return true;
        case 2:
            f(AdaptiveTracer<>::make(back_step, t.kernel_parameter, t.velocity));
            return true;
        default:
            return false;
    }
}

// f(points traced back over back_step) for the setup's tracer and position.
template <class F>
bool visit_traced_points(const TraceSetup& t, float back_step, F&& f) {
    // Checked before dispatch because the result of visit_tracer is dropped below; past this test
    // its default case cannot be reached.
    if (!t.traceable()) return false;
    visit_tracer(t, back_step, [&](const auto& tracer) {
        using Tracer = std::decay_t<decltype(tracer)>;
        // The position arrives as an object whose type carries the number, so it can serve as a
        // template argument.
        visit_sample_position(t.sample_position, [&](auto position) {
            f(TracedPoints<Tracer, decltype(position)::value>{tracer});
        });
    });
    return true;
}

// f(departure points, forward points), both traced by the setup's tracer.
template <class F>
bool visit_traced_pair(const TraceSetup& t, F&& f) {
    if (!t.traceable()) return false;
    visit_tracer(t, t.step, [&](const auto& back) {
        using Tracer = std::decay_t<decltype(back)>;
        // Both visits switch on the same t.tracer, so at run time the two types are always equal.
        // The compiler still sees all nine pairings; the if constexpr drops the six mixed ones, so
        // no loops are built for them.
        visit_tracer(t, -t.step, [&](const auto& ahead) {
            if constexpr (std::is_same_v<Tracer, std::decay_t<decltype(ahead)>>) {
                visit_sample_position(t.sample_position, [&](auto position) {
                    constexpr int P = decltype(position)::value;
                    f(TracedPoints<Tracer, P>{back}, TracedPoints<Tracer, P>{ahead});
                });
            }
        });
    });
    return true;
}

template <class F>
void visit_semi_lagrangian_sampling(uint32_t interpolation, F&& f) {
    // The fallback is the non-zero sampling, whose lanes flag is false, so that pass runs point by
    // point.
    if (interpolation == 1)
        f(MonotoneCubicSampling{});
    else if (interpolation == 0)
        f(TrilinearSampling{});
    else
        f(NonzeroLinearSampling{});
}

template <class F>
void visit_maccormack_sampling(uint32_t interpolation, F&& f) {
    // Value 2, for example, reads non-zero samples in the semi-Lagrangian pass but plain trilinear
    // here.
    if (interpolation == 1)
        f(MonotoneCubicSampling{});
    else
        f(UnclampedTrilinearSampling{});
}

}  // namespace

BufferedPoints buffered_points(const FieldT<float>& x, const FieldT<float>& y,
                               const FieldT<float>& z) {
    // Only pointers are taken, so the fields must outlive the result. Pitch and row count come
    // from x alone; y and z must have the same layout.
    return {x.data(), y.data(), z.data(), x.pitch(), x.ny()};
}

bool advect_semi_lagrangian_cpu(uint32_t interpolation, const TraceSetup& trace, FieldT<float>& dst,
                                const FieldT<float>& src) {
    // Stays false unless the traced visit runs; the sampling visit calls its lambda exactly once,
    // so ran is set once.
    bool ran = false;
    visit_semi_lagrangian_sampling(interpolation, [&](auto sampling) {
        ran = visit_traced_points(trace, trace.step, [&](const auto& points) {
            semi_lagrangian_loop<decltype(sampling)>(points, dst, src);
        });
    });
    return ran;
}

void advect_semi_lagrangian_cpu(uint32_t interpolation, const BufferedPoints& departure,
                                FieldT<float>& dst, const FieldT<float>& src) {
    // Nothing is traced, so there is no failure to report.
    visit_semi_lagrangian_sampling(interpolation, [&](auto sampling) {
        semi_lagrangian_loop<decltype(sampling)>(departure, dst, src);
    });
}

bool advect_semi_lagrangian_recording_cpu(uint32_t interpolation, const TraceSetup& trace,
                                          FieldT<float>& dst, const FieldT<float>& src,
                                          FieldT<float>& x, FieldT<float>& y, FieldT<float>& z) {
    bool ran = false;
    visit_semi_lagrangian_sampling(interpolation, [&](auto sampling) {
        ran = visit_traced_points(trace, trace.step, [&](const auto& points) {
            // Only interior points are written to x, y and z; their outermost layer keeps what it
            // held.
            semi_lagrangian_recording_loop<decltype(sampling)>(points, dst, src, x, y, z);
        });
    });
    return ran;
}

bool advect_semi_lagrangian_keeping_range_cpu(uint32_t interpolation, const TraceSetup& trace,
                                              FieldT<float>& dst, const FieldT<float>& src,
                                              FieldT<float>& low, FieldT<float>& high) {
    bool ran = false;
    visit_semi_lagrangian_sampling(interpolation, [&](auto sampling) {
        ran = visit_traced_points(trace, trace.step, [&](const auto& points) {
            semi_lagrangian_keeping_range_loop<decltype(sampling)>(points, dst, src, low, high);
        });
    });
    return ran;
}

KeptRange kept_range(const FieldT<float>& low, const FieldT<float>& high) {
    // As in buffered_points, the pointers are borrowed and the layout of low serves both fields.
    // An entry of +inf in low and -inf in high reads as low > high, which makes the correction
    // keep the first-order value.
    return {low.data(), high.data(), low.pitch(), low.ny()};
}

bool maccormack_correction_in_range_cpu(uint32_t interpolation, const TraceSetup& trace,
                                        const KeptRange& range, const BufferedPoints* forward,
                                        FieldT<float>& dst, const FieldT<float>& src,
                                        const FieldT<float>& first) {
    bool ran = false;
    visit_maccormack_sampling(interpolation, [&](auto sampling) {
        using Sampling = decltype(sampling);
        if (forward) {
            maccormack_range_loop<Sampling>(range, *forward, dst, src, first);
            ran = true;
        } else {
            // The sign is flipped because forward points are traced back over -s.
            ran = visit_traced_points(trace, -trace.step, [&](const auto& ahead) {
                maccormack_range_loop<Sampling>(range, ahead, dst, src, first);
            });
        }
    });
    return ran;
}

bool maccormack_correction_cpu(uint32_t interpolation, const TraceSetup& trace,
                               const BufferedPoints* departure, const BufferedPoints* forward,
                               FieldT<float>& dst, const FieldT<float>& src,
                               const FieldT<float>& first) {
    bool ran = false;
    visit_maccormack_sampling(interpolation, [&](auto sampling) {
        using Sampling = decltype(sampling);
        // A forward set alone matches neither of the first two tests and ends in the last branch,
        // where both points are traced and the buffer is ignored.
        if (departure && forward) {
            maccormack_loop<Sampling>(*departure, *forward, dst, src, first);
            ran = true;
        } else if (departure) {
            ran = visit_traced_points(trace, -trace.step, [&](const auto& ahead) {
                maccormack_loop<Sampling>(*departure, ahead, dst, src, first);
            });
        } else {
            ran = visit_traced_pair(trace, [&](const auto& back, const auto& ahead) {
                maccormack_loop<Sampling>(back, ahead, dst, src, first);
            });
        }
    });
    return ran;
}

bool trace_points_cpu(const TraceSetup& trace, int which, FieldT<float>& x, FieldT<float>& y,
                      FieldT<float>& z) {
    // With a step of 0.5, which = 1 traces over 0.5 and any other value over -0.5.
    const float back_step = which == 1 ? trace.step : -trace.step;
    return visit_traced_points(trace, back_step,
                               [&](const auto& points) { trace_points_loop(points, x, y, z); });
}

}  // namespace nbx
