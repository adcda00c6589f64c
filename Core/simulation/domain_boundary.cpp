/*
 * Turns a run's box, flag and wind settings into a DomainBoundary and writes the matching border
 * planes into velocity components on the CPU or the GPU. Each public function passes its
 * component's axis number (0, 1, 2) on to apply_cpu or apply_gpu, the MField versions by way of
 * apply_either. These wrap the field in CpuPlanes or GpuPlanes and hand that to the shared
 * template apply_component_boundary. GpuPlanes launches each step at once, while CpuPlanes may
 * hold steps back, so apply_cpu has to flush before the field is read.
 */
#include "Core/simulation/domain_boundary.h"

#include "Core/math/cuda_field.h"
#include "Core/math/cuda_field_kernels.h"
#include "Core/math/mfield.h"
#include "Core/simulation/fluid_system.h"
#include "Core/simulation/pipeline/simulation_parameters.h"

namespace nbx {

DomainBoundary DomainBoundary::from_settings(const IntBox& domain, const IntBox& container,
                                             const int open[6], const Vec3d& wind_direction,
                                             double wind_speed) {
    DomainBoundary b;
    const int dmin[3] = {domain.min.x, domain.min.y, domain.min.z};
    const int dmax[3] = {domain.max.x, domain.max.y, domain.max.z};
    const int cmin[3] = {container.min.x, container.min.y, container.min.z};
    const int cmax[3] = {container.max.x, container.max.y, container.max.z};
    // Entries 2a and 2a + 1 are the low and high face of axis a. With a domain of x 0 .. 63 in a
    // container of x 0 .. 127 and both x flags 0, wall[0] is true (0 <= 0) and wall[1] is false
    // (63 < 127).
    for (int a = 0; a < 3; ++a) {
        b.wall[2 * a] = dmin[a] <= cmin[a] && open[2 * a] == 0;
        b.wall[2 * a + 1] = dmax[a] >= cmax[a] && open[2 * a + 1] == 0;
        // The wind is stored whether or not the faces are walls. apply_component_boundary asks for
        // the wall first, so across the component's own axis a wall wins over the wind.
        b.inflow[a] = static_cast<float>(wind_speed * wind_direction[a]);
    }
    return b;
}

DomainBoundary DomainBoundary::from_parameters(const SimulationParameters& p) {
    // The order low, high for x, y, z must stay, because from_settings reads the flags by 2a and
    // 2a + 1.
    const int open[6] = {p.open_x_min, p.open_x_max, p.open_y_min,
                         p.open_y_max, p.open_z_min, p.open_z_max};
    return from_settings(p.domain_box, p.container_box, open, p.wind_direction, p.wind_speed);
}

void DomainBoundary::solver_modes(int mode[6]) const {
    for (int f = 0; f < 6; ++f) mode[f] = wall[f] ? 1 : 0;
}

namespace {

// The plane operations of a CPU field. Consecutive x- and y-plane
// operations wait and run as one pass over the z planes (see
// FieldT::apply_slice_ops): each touches only its own z plane, so their
// order within a plane is all that counts, and every z operation first lets
// the waiting ones run.
struct CpuPlanes {
    explicit CpuPlanes(FieldT<float>& field) : f(field) {}

    FieldT<float>& f;
    // Entries 0 .. count - 1 are pending, in call order.
    SliceOp waiting[8];
    int count = 0;

    // Must run before a z operation and at the end of apply_cpu; a step still pending when the
    // object goes away would be lost.
    void flush() {
        f.apply_slice_ops(waiting, count);
        count = 0;
    }
    void op(int a, SliceOp::Kind kind, int slice, int64_t source = 0, float value = 0.0f) {
        // The longest run without a flush in apply_component_boundary is six steps (for u, four on
        // x and two on y). A ninth would run the full array first and start again at entry 0.
        if (count == 8) flush();
        waiting[count++] = SliceOp{kind, slice, source, value, a};
    }

    int n(int a) const { return a == 0 ? f.nx() : a == 1 ? f.ny() : f.nz(); }
    void set(int a, int p, float value) {
        if (a < 2) return op(a, SliceOp::Kind::Set, p, 0, value);
        flush();
        f.set_z_slice(value, p);
    }
    void clamp_low(int a) {
        if (a < 2) return op(a, SliceOp::Kind::CopyFrom, 0, 1);
        flush();
        f.copy_z_slice_from_upper(1, 0);
    }
    void clamp_high(int a) {
        const int last = n(a) - 1;
        if (a < 2) return op(a, SliceOp::Kind::CopyFrom, last, int64_t(last) - 1);
        flush();
        // The z copies take the distance to the source plane and then the target: with last = 64
        // this fills plane 64 from plane 63, like the CopyFrom step above.
        f.copy_z_slice_from_lower(1, last);
    }
    void min0_low(int a) {
        if (a < 2) return op(a, SliceOp::Kind::Min0, 0);
        flush();
        f.min0_z_slice(0);
    }
    void max0_high(int a) {
        const int last = n(a) - 1;
        if (a < 2) return op(a, SliceOp::Kind::Max0, last);
        flush();
        f.max0_z_slice(last);
    }
};

// The plane operations of a GPU field: one layer launch each.
struct GpuPlanes {
    CUDAField& f;

    int n(int a) const { return a == 0 ? f.nx() : a == 1 ? f.ny() : f.nz(); }
    void set(int a, int p, float value) {
        if (a == 0) cuda_set_x_slice(f, value, p);
        else if (a == 1) cuda_set_y_slice(f, value, p);
        else cuda_set_z_slice(f, value, p);
    }
    void clamp_low(int a) {
        if (a == 0) cuda_clamp_border_xmin(f);
        else if (a == 1) cuda_clamp_border_ymin(f);
        else cuda_clamp_border_zmin(f);
    }
    void clamp_high(int a) {
        if (a == 0) cuda_clamp_border_xmax(f);
        else if (a == 1) cuda_clamp_border_ymax(f);
        else cuda_clamp_border_zmax(f);
    }
    void min0_low(int a) {
        if (a == 0) cuda_min0_border_xmin(f);
        else if (a == 1) cuda_min0_border_ymin(f);
        else cuda_min0_border_zmin(f);
    }
    void max0_high(int a) {
        if (a == 0) cuda_max0_border_xmax(f);
        else if (a == 1) cuda_max0_border_ymax(f);
        else cuda_max0_border_zmax(f);
    }
};

void apply_cpu(FieldT<float>& field, int axis, const DomainBoundary& b) {
    // A field without cells has no planes, and n - 1 and n - 2 would be negative plane numbers.
    if (field.empty()) return;
    CpuPlanes planes{field};
    apply_component_boundary(planes, axis, b);
    // For u and v the z side faces come last and have drained the array. For w the x and y side
    // faces come last and are still pending here.
    planes.flush();
}

void apply_gpu(CUDAField& field, int axis, const DomainBoundary& b) {
    if (field.cell_count() == 0) return;
    GpuPlanes planes{field};
    apply_component_boundary(planes, axis, b);
}

void apply_either(MField& field, int axis, const DomainBoundary& b) {
    // The field is fetched inside the lambdas, so it moves only to the side that runs.
    run_gpu_or_cpu([&] { apply_gpu(device_field(field), axis, b); },
                   [&] { apply_cpu(field.cpu(), axis, b); });
}

}  // namespace

void apply_domain_boundary_u_cpu(FieldT<float>& u, const DomainBoundary& b) { apply_cpu(u, 0, b); }
void apply_domain_boundary_v_cpu(FieldT<float>& v, const DomainBoundary& b) { apply_cpu(v, 1, b); }
void apply_domain_boundary_w_cpu(FieldT<float>& w, const DomainBoundary& b) { apply_cpu(w, 2, b); }

void apply_domain_boundary_u_gpu(CUDAField& u, const DomainBoundary& b) { apply_gpu(u, 0, b); }
void apply_domain_boundary_v_gpu(CUDAField& v, const DomainBoundary& b) { apply_gpu(v, 1, b); }
void apply_domain_boundary_w_gpu(CUDAField& w, const DomainBoundary& b) { apply_gpu(w, 2, b); }

void apply_domain_boundary_u(MField& u, const DomainBoundary& b) { apply_either(u, 0, b); }
void apply_domain_boundary_v(MField& v, const DomainBoundary& b) { apply_either(v, 1, b); }
void apply_domain_boundary_w(MField& w, const DomainBoundary& b) { apply_either(w, 2, b); }

void set_scalar_border(MField& field, const float& value) {
    run_gpu_or_cpu([&] { cuda_set_border_layers(device_field(field), value, 0); },
                   [&] { field.cpu().set_border(value, 0); });
}

}  // namespace nbx
