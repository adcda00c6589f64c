#include "Core/simulation/advection.h"

#include "Core/math/grid/grid_loops.h"
#include "Core/simulation/advection_cpu.h"
#include "Core/simulation/cuda_advection.h"
#include "Core/simulation/domain_boundary.h"
#include "Core/simulation/fluid_system.h"
#include "Core/util/common/exception.h"
#include "Core/util/system/system_util.h"

namespace nbx {
namespace {

FieldMemoryType thread_side() {
    return thread_uses_gpu(current_thread_id()) ? FieldMemoryType::CUDA : FieldMemoryType::CPU;
}

bool holds_storage(MField& x, MField& y, MField& z) { return x.valid() && y.valid() && z.valid(); }

// The cell grid of which a field of dims holds the samples at position.
Int3 cell_dims(Int3 dims, int position) {
    if (position == SAMPLE_U_FACES) --dims.x;
    if (position == SAMPLE_V_FACES) --dims.y;
    if (position == SAMPLE_W_FACES) --dims.z;
    return dims;
}

// The trace setup of the record for a destination of dims, its velocity on
// the CPU. The loops read neighbouring faces without bounds checks, so the
// velocity must be the MAC velocity of the destination's cell grid.
TraceSetup cpu_trace_setup(AdvectionSettings& s, Int3 dims) {
    TraceSetup t{{view_of(s.u.cpu()), view_of(s.v.cpu()), view_of(s.w.cpu())},
                s.tracer,
                s.sample_position,
                s.trace_step(),
                s.kernel_parameter};
    if (t.traceable()) {
        const Int3 c = cell_dims(dims, s.sample_position);
        if (s.u.dims() != Int3{c.x + 1, c.y, c.z} || s.v.dims() != Int3{c.x, c.y + 1, c.z} ||
            s.w.dims() != Int3{c.x, c.y, c.z + 1})
            throw FieldDimensionMismatchException(__FILE__, __LINE__);
    }
    return t;
}

// The CPU storage of a point buffer set made for a destination of dims.
BufferedPoints cpu_buffered_points(MField& x, MField& y, MField& z, Int3 dims) {
    if (x.dims() != dims || y.dims() != dims || z.dims() != dims)
        throw FieldDimensionMismatchException(__FILE__, __LINE__);
    return buffered_points(x.cpu(), y.cpu(), z.cpu());
}

void refresh_departure(AdvectionSettings& s, Int3 dims) {
    if (holds_storage(s.departure_x, s.departure_y, s.departure_z) && s.departure_dirty) {
        s.precompute_traces(1, dims);
        s.departure_dirty = false;
    }
}

void refresh_forward(AdvectionSettings& s, Int3 dims) {
    if (holds_storage(s.forward_x, s.forward_y, s.forward_z) && s.forward_dirty) {
        s.precompute_traces(0, dims);
        s.forward_dirty = false;
    }
}

void semi_lagrangian_on_cpu(MField& dst, MField& src, AdvectionSettings& s) {
    const Int3 dims = src.dims();
    const FieldT<float>& in = src.cpu();
    const bool departure_set = holds_storage(s.departure_x, s.departure_y, s.departure_z);
    if (!departure_set && s.range_low.valid() && s.range_high.valid()) {
        const TraceSetup trace = cpu_trace_setup(s, dims);
        if (trace.traceable()) {
            for (MField* b : {&s.range_low, &s.range_high}) b->allocate(FieldMemoryType::CPU, dims);
            dst.allocate(FieldMemoryType::CPU, dims);
            advect_semi_lagrangian_keeping_range_cpu(s.interpolation, trace, dst.cpu(), in,
                                                     s.range_low.cpu(), s.range_high.cpu());
            s.range_kept = true;
            return;
        }
    }
    if (departure_set) {
        if (s.departure_dirty) {
            // The pass traces every departure point anyway: it keeps them
            // as it goes, which equals refreshing the buffers first and
            // reading them back.
            const TraceSetup trace = cpu_trace_setup(s, dims);
            if (trace.traceable()) {
                for (MField* b : {&s.departure_x, &s.departure_y, &s.departure_z})
                    b->allocate(FieldMemoryType::CPU, dims);
                dst.allocate(FieldMemoryType::CPU, dims);
                advect_semi_lagrangian_recording_cpu(s.interpolation, trace, dst.cpu(), in,
                                                     s.departure_x.cpu(), s.departure_y.cpu(),
                                                     s.departure_z.cpu());
                s.departure_dirty = false;
                return;
            }
        }
        refresh_departure(s, dims);
        const BufferedPoints departure =
            cpu_buffered_points(s.departure_x, s.departure_y, s.departure_z, dims);
        dst.allocate(FieldMemoryType::CPU, dims);
        advect_semi_lagrangian_cpu(s.interpolation, departure, dst.cpu(), in);
        return;
    }
    const TraceSetup trace = cpu_trace_setup(s, dims);
    dst.allocate(FieldMemoryType::CPU, dims);
    advect_semi_lagrangian_cpu(s.interpolation, trace, dst.cpu(), in);
}

void maccormack_on_cpu(MField& dst, MField& src, MField& first, AdvectionSettings& s) {
    const Int3 dims = src.dims();
    refresh_forward(s, dims);
    refresh_departure(s, dims);
    const FieldT<float>& in = src.cpu();
    const FieldT<float>& first_order = first.cpu();
    if (first.dims() != dims) throw FieldDimensionMismatchException(__FILE__, __LINE__);

    const bool have_departure = holds_storage(s.departure_x, s.departure_y, s.departure_z);
    if (s.range_kept && !have_departure && s.range_low.valid() && s.range_high.valid()) {
        if (s.range_low.dims() != dims || s.range_high.dims() != dims)
            throw FieldDimensionMismatchException(__FILE__, __LINE__);
        const KeptRange range = kept_range(s.range_low.cpu(), s.range_high.cpu());
        const bool have_forward = holds_storage(s.forward_x, s.forward_y, s.forward_z);
        BufferedPoints forward{};
        if (have_forward) forward = cpu_buffered_points(s.forward_x, s.forward_y, s.forward_z, dims);
        const TraceSetup trace = have_forward ? TraceSetup{} : cpu_trace_setup(s, dims);
        dst.allocate(FieldMemoryType::CPU, dims);
        maccormack_correction_in_range_cpu(s.interpolation, trace, range,
                                           have_forward ? &forward : nullptr, dst.cpu(), in,
                                           first_order);
        return;
    }
    BufferedPoints departure{}, forward{};
    const bool have_forward =
        have_departure && holds_storage(s.forward_x, s.forward_y, s.forward_z);
    if (have_departure)
        departure = cpu_buffered_points(s.departure_x, s.departure_y, s.departure_z, dims);
    if (have_forward) forward = cpu_buffered_points(s.forward_x, s.forward_y, s.forward_z, dims);
    // Both sets buffered: the velocity is not read.
    const TraceSetup trace = have_forward ? TraceSetup{} : cpu_trace_setup(s, dims);

    dst.allocate(FieldMemoryType::CPU, dims);
    maccormack_correction_cpu(s.interpolation, trace, have_departure ? &departure : nullptr,
                              have_forward ? &forward : nullptr, dst.cpu(), in, first_order);
}

// The kernels trace every point themselves: the point buffers are CPU-side
// and unused here.
void semi_lagrangian_on_gpu(MField& dst, MField& src, AdvectionSettings& s) {
    CUDAField &u = device_field(s.u), &v = device_field(s.v), &w = device_field(s.w),
              &in = device_field(src);
    dst.allocate(FieldMemoryType::CUDA, in.dims());
    CUDAField& out = device_field(dst);
    const auto launcher = s.interpolation == 1 ? cuda_advect_cubic : cuda_advect_linear;
    launcher(u, v, w, in, out, s.gpu_trace_step(), static_cast<float>(s.kernel_parameter),
             s.sample_position, static_cast<int>(s.tracer));
}

void maccormack_on_gpu(MField& dst, MField& src, MField& first, AdvectionSettings& s) {
    CUDAField &u = device_field(s.u), &v = device_field(s.v), &w = device_field(s.w),
              &in = device_field(src), &first_order = device_field(first);
    dst.allocate(FieldMemoryType::CUDA, in.dims());
    cuda_advect_maccormack(u, v, w, device_field(dst), in, first_order, s.gpu_trace_step(),
                           static_cast<float>(s.kernel_parameter), s.sample_position,
                           static_cast<int>(s.tracer), static_cast<int>(s.interpolation));
}

// The border of the result, which the passes leave alone, on the side of
// the thread's binding: a velocity component (sample positions 0, 1, 2, with
// the run's parameters) gets the domain boundary rule of its axis, anything
// else 0. Without parameters a component's border is 0 as well, which keeps
// it defined.
//
// The passes write the interior points 1 .. n-2 of every axis, so a grid of
// fewer than three points on some axis (a domain two cells thick, where the
// floor cuts the source) gets none written: its every point is a border
// point, and the rule's planes copied from the plane beside them would copy
// storage no step wrote, whatever the field's last user left in it. Nothing
// is traced there, so the values stay as they were before the rule.
void apply_boundary(MField& dst, MField& src, const AdvectionSettings& s) {
    if (!dst.valid()) return;
    if (interior_box(dst.dims()).empty()) dst.copy_from(src);
    const int axis = s.sample_position;
    if (!s.parameters || axis < 0 || axis > 2) {
        set_scalar_border(dst, 0.0f);
        return;
    }
    const DomainBoundary b = DomainBoundary::from_parameters(*s.parameters);
    if (axis == 0) apply_domain_boundary_u(dst, b);
    if (axis == 1) apply_domain_boundary_v(dst, b);
    if (axis == 2) apply_domain_boundary_w(dst, b);
}

}  // namespace

AdvectionSettings::AdvectionSettings() { reset(); }

void AdvectionSettings::reset() {
    owner = nullptr;
    u.clear();
    v.clear();
    w.clear();
    departure_x.clear();
    departure_y.clear();
    departure_z.clear();
    forward_x.clear();
    forward_y.clear();
    forward_z.clear();
    range_low.clear();
    range_high.clear();
    departure_dirty = true;
    forward_dirty = true;
    range_kept = false;
    time_step = 0.0;
    cell_size = 0.0;
    kernel_parameter = 0.0;
    scheme = 1;
    interpolation = 0;
    tracer = 1;
    sample_position = SAMPLE_CELL_CENTRES;
    parameters = nullptr;
}

float AdvectionSettings::trace_step() const {
    return static_cast<float>(time_step) / static_cast<float>(cell_size);
}

float AdvectionSettings::gpu_trace_step() const {
    return static_cast<float>(time_step / cell_size);
}

void AdvectionSettings::precompute_traces(int which, Int3 dims) {
    const bool ok = tracer <= 2 && sample_position >= 0 && sample_position <= 3;
    if (!ok) return;
    const TraceSetup trace = cpu_trace_setup(*this, dims);
    MField& x = which == 1 ? departure_x : forward_x;
    MField& y = which == 1 ? departure_y : forward_y;
    MField& z = which == 1 ? departure_z : forward_z;
    x.allocate(FieldMemoryType::CPU, dims);
    y.allocate(FieldMemoryType::CPU, dims);
    z.allocate(FieldMemoryType::CPU, dims);
    trace_points_cpu(trace, which, x.cpu(), y.cpu(), z.cpu());
}

void advect_semi_lagrangian(MField& dst, MField& src, AdvectionSettings& settings) {
    // Only the CPU pass that keeps the range sets it again.
    settings.range_kept = false;
    run_gpu_or_cpu([&] { semi_lagrangian_on_gpu(dst, src, settings); },
                   [&] { semi_lagrangian_on_cpu(dst, src, settings); });
    apply_boundary(dst, src, settings);
}

void advect_maccormack(MField& dst, MField& src, AdvectionSettings& settings) {
    MField first;
    first.allocate(thread_side(), src.dims());
    advect_semi_lagrangian(first, src, settings);
    maccormack_correction(dst, src, first, settings);
}

void maccormack_correction(MField& dst, MField& src, MField& first, AdvectionSettings& settings) {
    run_gpu_or_cpu([&] { maccormack_on_gpu(dst, src, first, settings); },
                   [&] { maccormack_on_cpu(dst, src, first, settings); });
    settings.range_kept = false;  // it belonged to this field
    apply_boundary(dst, src, settings);
}

}  // namespace nbx
