#pragma once
// The six faces of the simulation domain: walls, open faces that let fluid
// leave but not enter, and faces driven by the wind. The border planes of the
// three MAC velocity components are set from these rules after every
// advection of a component, after every pressure projection and after a
// change of domain or wind; the pressure solver's boundary modes come from
// the same walls, so velocity and pressure always agree on where the walls
// are.
#include "Core/math/field.h"
#include "Core/math/types/geometry.h"
#include "Core/math/types/vector.h"

namespace nbx {

class CUDAField;
class MField;
struct SimulationParameters;

// What the domain's faces are, derived once from the run's settings.
// Faces are numbered x-low, x-high, y-low, y-high, z-low, z-high.
struct DomainBoundary {
    bool wall[6] = {false, false, false, false, false, false};
    // Wind velocity of the components u, v, w; 0 (or NaN) means no inflow.
    float inflow[3] = {0.0f, 0.0f, 0.0f};

    // A face is a wall when the domain reaches the container on that side
    // (low: domain min <= container min; high: domain max >= container max)
    // and the face's open flag is 0; a face that stops short of the
    // container is open whatever its flag, because fluid beyond it is still
    // inside the container. open[f] is 1 for open, 0 for closed. The inflow
    // of a component is (float)(wind_speed * wind_direction[axis]), the
    // product taken in double.
    static DomainBoundary from_settings(const IntBox& domain, const IntBox& container,
                                        const int open[6], const Vec3d& wind_direction,
                                        double wind_speed);
    // from_settings with a run's domain, container, open flags and wind.
    static DomainBoundary from_parameters(const SimulationParameters& p);

    bool has_inflow(int component) const {
        const float q = inflow[component];
        return q > 0.0f || q < 0.0f;
    }

    // Boundary modes of the pressure solvers, in the face order: 1 (zero
    // normal pressure gradient) at walls, 0 (pressure 0 beyond the face)
    // at open and inflow faces.
    void solver_modes(int mode[6]) const;
};

// The rule for one component along its own axis `axis` (0 u, 1 v, 2 w),
// written once over the plane operations of a side, so the CPU and the GPU
// apply the same steps in the same order. Planes provides, for an axis a:
//   n(a)                 planes of the field across a
//   set(a, p, value)     plane p := value
//   clamp_low(a)         plane 0 := plane 1
//   clamp_high(a)        plane n-1 := plane n-2
//   min0_low(a)          plane 0 := min(plane 0, 0)
//   max0_high(a)         plane n-1 := max(plane n-1, 0)
// Later steps overwrite the edges and corners written by earlier ones.
template <class Planes>
void apply_component_boundary(Planes& f, int axis, const DomainBoundary& b) {
    const bool inflow = b.has_inflow(axis);
    const float q = b.inflow[axis];
    const int n = f.n(axis);
    // Normal faces. At a wall the border plane and the wall face (between
    // the border cell and the first interior cell) carry no flow, on the high
    // side as on the low side and for w as for u and v: a wall face left
    // with its advected value would let fluid through the wall, and the
    // pressure solve, which keeps the wall faces as they are, could not stop
    // it.
    if (b.wall[2 * axis]) {
        f.set(axis, 0, 0.0f);
        f.set(axis, 1, 0.0f);
    } else if (!inflow) {
        f.clamp_low(axis);
        f.min0_low(axis);  // only outflow (towards the low side) remains
    } else {
        f.set(axis, 0, q);
    }
    if (b.wall[2 * axis + 1]) {
        f.set(axis, n - 1, 0.0f);
        f.set(axis, n - 2, 0.0f);
    } else if (!inflow) {
        f.clamp_high(axis);
        f.max0_high(axis);
    } else {
        f.set(axis, n - 1, q);
    }
    // Side faces, the other two axes in order: zero normal derivative, or
    // the wind, whatever the walls.
    const int sides[2] = {axis == 0 ? 1 : 0, axis == 2 ? 1 : 2};
    for (int a : sides) {
        if (inflow) {
            f.set(a, 0, q);
            f.set(a, f.n(a) - 1, q);
        } else {
            f.clamp_low(a);
            f.clamp_high(a);
        }
    }
}

// The rules on the CPU for u ((nx+1) x ny x nz), v and w. The CPU pressure
// solve calls these directly.
void apply_domain_boundary_u_cpu(FieldT<float>& u, const DomainBoundary& b);
void apply_domain_boundary_v_cpu(FieldT<float>& v, const DomainBoundary& b);
void apply_domain_boundary_w_cpu(FieldT<float>& w, const DomainBoundary& b);

// The same rules on the calling thread's current device, by the border
// layer launchers; the GPU pressure solve calls these directly. CUDA
// failures raise.
void apply_domain_boundary_u_gpu(CUDAField& u, const DomainBoundary& b);
void apply_domain_boundary_v_gpu(CUDAField& v, const DomainBoundary& b);
void apply_domain_boundary_w_gpu(CUDAField& w, const DomainBoundary& b);

// Dual-side: the rule on the GPU when the calling thread is bound to one
// (the field moved there), else on the CPU (the field moved there); an
// out-of-memory failure on the GPU finishes the call on the CPU and leaves
// the thread there, other CUDA errors propagate. A field without storage
// raises "Empty CPU field" (or "Empty CUDA field").
void apply_domain_boundary_u(MField& u, const DomainBoundary& b);
void apply_domain_boundary_v(MField& v, const DomainBoundary& b);
void apply_domain_boundary_w(MField& w, const DomainBoundary& b);

// Dual-side as above: the outermost layer of all six faces of a cell field
// := value (FieldT::set_border(value, 0), cuda_set_border_layers(value, 0)).
void set_scalar_border(MField& field, const float& value);

}  // namespace nbx
