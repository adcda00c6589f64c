/*
 * Lets the pipeline's phases call one function for an operation, whichever side the calling thread
 * works on. Two of the functions pair a device kernel with its CPU counterpart and leave the
 * choice to run_gpu_or_cpu; the others pass their arguments on to a general MField routine.
 */
#include "Core/simulation/pipeline/pipeline_field_operations.h"

#include "Core/math/cuda_field_kernels.h"
#include "Core/math/field.h"
#include "Core/math/mfield.h"
#include "Core/simulation/cuda_fluid_tools3d_kernels.h"
#include "Core/simulation/fluid_system.h"
#include "Core/simulation/fluid_tools3d.h"

namespace nbx {

void mfield_add_scaled_force_to_mac(MField& u, MField& v, MField& w, MField& s,
                                    const Vec3f& direction) {
    run_gpu_or_cpu(
        [&] {
            // Storage is fetched inside each lambda, so only the side that really runs asks for
            // its fields.
            CUDAField &gu = device_field(u), &gv = device_field(v), &gw = device_field(w),
                      &gs = device_field(s);
            cuda_add_scaled_force_to_mac(gu, gv, gw, gs, direction);
        },
        [&] {
            FieldT<float>&cu = u.cpu(), &cv = v.cpu(), &cw = w.cpu(), &cs = s.cpu();
            add_scaled_force_to_mac_cpu(cu, cv, cw, cs, direction);
        });
}

IntBox mfield_content_box(MField& field, const float& threshold) {
    return mfield_occupied_bbox(field, threshold);
}

void mfield_scal_into(MField& dst, const float& a, MField& src) { mfield_scal_p(dst, a, src); }

float mfield_sum(MField& field) {
    return run_gpu_or_cpu([&] { return cuda_reduce_sum(device_field(field)); },
                          [&] { return field.cpu().sum(); });
}

}  // namespace nbx
