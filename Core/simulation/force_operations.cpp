/*
 * Runs the curl, confinement and face-transfer steps of the velocity forces, each as a pair of
 * lambdas, one for the GPU and one for the CPU, handed to run_gpu_or_cpu. No state is kept here;
 * everything passes through the field arguments. For confinement the curl comes first, since its
 * output fields are what the force step overwrites, and a transfer then adds cell forces to the
 * faces.
 */
#include "Core/simulation/force_operations.h"

#include "Core/math/cuda_field.h"
#include "Core/math/mfield.h"
#include "Core/math/rational_spline.h"
#include "Core/simulation/cuda_fluid_tools3d_kernels.h"
#include "Core/simulation/fluid_system.h"
#include "Core/simulation/fluid_tools3d.h"

namespace nbx {

void mfield_velocity_curl(MField& curl_x, MField& curl_y, MField& curl_z, MField& curl_length,
                          const float& h, MField& u, MField& v, MField& w) {
    // Fields are fetched inside the lambdas, so only a side that runs moves them to its memory.
    run_gpu_or_cpu(
        [&] {
            cuda_velocity_curl(device_field(curl_x), device_field(curl_y), device_field(curl_z),
                               device_field(curl_length), h, device_field(u), device_field(v),
                               device_field(w));
        },
        [&] {
            velocity_curl_cpu(curl_x.cpu(), curl_y.cpu(), curl_z.cpu(), curl_length.cpu(), h,
                              u.cpu(), v.cpu(), w.cpu());
        });
}

// Since x, y and z are overwritten, a second call needs a fresh curl; curl_length must belong to
// that same curl.
void mfield_vorticity_confinement_force(MField& x, MField& y, MField& z, MField& curl_length,
                                        const float& scale) {
    run_gpu_or_cpu(
        [&] {
            cuda_vorticity_confinement_force(device_field(x), device_field(y), device_field(z),
                                             device_field(curl_length), scale);
        },
        [&] {
            vorticity_confinement_force_cpu(x.cpu(), y.cpu(), z.cpu(), curl_length.cpu(), scale);
        });
}

// The scale multiplies a sum, not a mean, so callers halve it: with time step 0.1, CurlNoise
// passes 0.05, and cell forces 2 and 4 add 0.05 * 6 = 0.3.
void add_center_force_to_mac(MField& u, MField& v, MField& w, MField& fx, MField& fy, MField& fz,
                             const double& scale) {
    const float s = static_cast<float>(scale);
    run_gpu_or_cpu(
        [&] {
            cuda_add_center_force_to_mac(device_field(u), device_field(v), device_field(w),
                                         device_field(fx), device_field(fy), device_field(fz), s);
        },
        [&] {
            add_center_force_to_mac_cpu(u.cpu(), v.cpu(), w.cpu(), fx.cpu(), fy.cpu(), fz.cpu(), s);
        });
}

void mfield_add_scaled_center_force_to_mac(MField& u, MField& v, MField& w, MField& fx, MField& fy,
                                           MField& fz, const double& scale, MField& channel,
                                           const RationalSpline& spline) {
    // Narrowed once, ahead of the choice, so both sides weight with the same float.
    const float s = static_cast<float>(scale);
    run_gpu_or_cpu(
        [&] {
            device_field(u).add_scaled_center_force_to_mac(
                device_field(v), device_field(w), device_field(fx), device_field(fy),
                device_field(fz), s, device_field(channel), spline);
        },
        [&] {
            add_scaled_center_force_to_mac_cpu(u.cpu(), v.cpu(), w.cpu(), fx.cpu(), fy.cpu(),
                                               fz.cpu(), s, channel.cpu(), spline);
        });
}

}  // namespace nbx
