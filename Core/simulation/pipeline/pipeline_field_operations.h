#pragma once
// The field operations the pipeline's phases share that belong to no module:
// the emitters' constant velocity, the scaling of an emission mask, and the
// content box and sum of the adaptive domain. Each runs on the GPU when the
// calling thread is bound to one (every field argument moved there first),
// else on the CPU (every field argument moved there); an out-of-memory
// failure on the GPU finishes the same call on the CPU and leaves the thread
// there, every other CUDA error propagates (run_gpu_or_cpu,
// Core/simulation/fluid_system.h). Size mismatches raise
// FieldDimensionMismatchException; a field argument without storage raises
// "Empty CPU field" (or "Empty CUDA field").
#include "Core/math/types/geometry.h"
#include "Core/math/types/vector.h"

namespace nbx {

class MField;

// The MAC faces u, v, w of the cells of s gain half of `direction`'s
// component times the sum of s over their two cells, where that sum is
// positive (add_scaled_force_to_mac_cpu, cuda_add_scaled_force_to_mac).
void mfield_add_scaled_force_to_mac(MField& u, MField& v, MField& w, MField& s,
                                    const Vec3f& direction);

// The box of the interior cells (1 .. n-2 on every axis) whose magnitude
// exceeds the threshold; empty (max < min on some axis) when none does,
// with the bounds of the side that ran.
IntBox mfield_content_box(MField& field, const float& threshold);

// dst = a * src.
void mfield_scal_into(MField& dst, const float& a, MField& src);

// The sum of the field's cells (the device adds in another order than the
// CPU: equal within float rounding).
float mfield_sum(MField& field);

}  // namespace nbx
