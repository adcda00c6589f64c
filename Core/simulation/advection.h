#pragma once
// Advection of one field (a scalar channel, or one velocity component)
// through the MAC velocity: the record that describes one advection and the
// three entry points. Each entry point runs on the side of the calling
// thread's binding (fluid_system.h), falls back to the CPU in the same call
// when the device runs out of memory, and ends with the boundary step of the
// destination's sample position.
//
// Which entry point a caller uses: advect_maccormack when scheme is 1, else
// advect_semi_lagrangian; the entry points themselves do not read scheme.
#include <cstdint>

#include "Core/math/types/geometry.h"
#include "Core/math/mfield.h"

namespace nbx {

class VelocityField;
struct SimulationParameters;

// The record of one advection. Neither copied nor shared between threads.
//
// The point buffers are optional: when all three fields of a set hold
// storage, the CPU paths trace the points of every grid point once into them
// (when the set's dirty flag is set) and read them from then on, so the
// channels of one sub-step share one set of traces. The fields share storage
// with whatever MFields they were copied from.
struct AdvectionSettings {
    // The module that prepared the record; not read here.
    VelocityField* owner;
    // The MAC velocity: u (nx+1, ny, nz), v (nx, ny+1, nz), w (nx, ny, nz+1)
    // for nx x ny x nz cells.
    MField u, v, w;
    // For every grid point of the destination, the point it is traced back
    // to over the time step.
    MField departure_x, departure_y, departure_z;
    // The point it is traced forward to.
    MField forward_x, forward_y, forward_z;
    // The stored points no longer match velocity, step, tracer or position.
    bool departure_dirty;
    bool forward_dirty;
    // For a field advected once (a velocity component), in place of the
    // departure set: when both hold storage and the departure set does
    // not, the CPU semi-Lagrangian pass keeps in them what the MacCormack
    // correction of the same field reads at the departure points, the
    // lowest and highest sample of the field's cell there (+inf and -inf
    // where the point leaves the interior), and sets range_kept; the CPU
    // correction that follows reads them instead of the points and clears
    // it. Two fields instead of three, and the correction reads no cell at
    // the departure points. Same bits either way.
    MField range_low, range_high;
    bool range_kept;
    double time_step;
    // World size of one cell of the advected grid.
    double cell_size;
    // Handed to the kernels (as float); no CPU formula reads it.
    double kernel_parameter;
    // 1 MacCormack, anything else semi-Lagrangian only.
    uint32_t scheme;
    // 0 trilinear, 1 monotone cubic, anything else linear over the non-zero
    // samples (semi-Lagrangian on the CPU only; the MacCormack correction and
    // the kernels tell only 1 from the rest).
    uint32_t interpolation;
    // 0 Euler, 1 RK2 (midpoint), 2 adaptive.
    uint32_t tracer;
    // 0 u faces, 1 v faces, 2 w faces, 3 cell centres (SamplePosition).
    int32_t sample_position;
    // Not owned; what a velocity component's boundary step reads.
    const SimulationParameters* parameters;

    AdvectionSettings();
    ~AdvectionSettings() = default;  // the fields go in reverse order
    AdvectionSettings(const AdvectionSettings&) = delete;
    AdvectionSettings& operator=(const AdvectionSettings&) = delete;

    // Defaults: scheme 1, interpolation 0, tracer 1, sample position 3, both
    // dirty flags set, no range kept, zero step and cell size, no owner or
    // parameters, and the eleven fields empty.
    void reset();

    // Fills the departure set (which = 1) or the forward set (which = 0)
    // with the points of every interior grid point of a destination of dims,
    // made CPU fields of those dims first (a buffer that already is one keeps
    // its storage, shared with its copies). Nothing happens for a tracer or
    // sample position outside the tables. Leaves the dirty flags alone.
    void precompute_traces(int which, Int3 dims);

    // Trace step in cells per unit of velocity: the CPU's, a quotient of the
    // two values rounded to float; the kernels', the double quotient rounded.
    float trace_step() const;
    float gpu_trace_step() const;
};

// dst (made like src on the thread's side) := src advected over one step,
// first order. dst must be a field of its own, not src or a velocity
// component.
void advect_semi_lagrangian(MField& dst, MField& src, AdvectionSettings& settings);

// The same, second order: the semi-Lagrangian result into a pooled temporary,
// then the correction.
void advect_maccormack(MField& dst, MField& src, AdvectionSettings& settings);

// dst := the MacCormack correction of first, the semi-Lagrangian result of
// src.
void maccormack_correction(MField& dst, MField& src, MField& first, AdvectionSettings& settings);

}  // namespace nbx
