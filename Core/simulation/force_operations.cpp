#include "Core/simulation/force_operations.h"

#include "Core/math/mfield.h"
#include "Core/math/rational_spline.h"
#include "Core/simulation/fluid_tools3d.h"

namespace nbx {

void mfield_velocity_curl(MField& curl_x, MField& curl_y, MField& curl_z, MField& curl_length,
                          const float& h, MField& u, MField& v, MField& w) {
    velocity_curl_cpu(curl_x.cpu(), curl_y.cpu(), curl_z.cpu(), curl_length.cpu(), h, u.cpu(),
                      v.cpu(), w.cpu());
}

void mfield_vorticity_confinement_force(MField& x, MField& y, MField& z, MField& curl_length,
                                        const float& scale) {
    vorticity_confinement_force_cpu(x.cpu(), y.cpu(), z.cpu(), curl_length.cpu(), scale);
}

void add_center_force_to_mac(MField& u, MField& v, MField& w, MField& fx, MField& fy, MField& fz,
                             const double& scale) {
    add_center_force_to_mac_cpu(u.cpu(), v.cpu(), w.cpu(), fx.cpu(), fy.cpu(), fz.cpu(),
                                static_cast<float>(scale));
}

void mfield_add_scaled_center_force_to_mac(MField& u, MField& v, MField& w, MField& fx, MField& fy,
                                           MField& fz, const double& scale, MField& channel,
                                           const RationalSpline& spline) {
    add_scaled_center_force_to_mac_cpu(u.cpu(), v.cpu(), w.cpu(), fx.cpu(), fy.cpu(), fz.cpu(),
                                       static_cast<float>(scale), channel.cpu(), spline);
}

}  // namespace nbx
