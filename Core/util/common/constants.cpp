/*
 * Defines the channel names, a table that points at them, and two numeric constants. Except for
 * the table, which all() builds on its first call, these are namespace-scope objects, so
 * initialisers in other source files must not count on the strings being built yet.
 */
#include "Core/util/common/constants.h"

#include <cmath>

namespace nbx {

const std::string ChannelNames::none = "";
const std::string ChannelNames::density = "density";
const std::string ChannelNames::temperature = "temperature";
const std::string ChannelNames::fuel = "fuel";
const std::string ChannelNames::burn = "burn";
const std::string ChannelNames::solid = "solid";
const std::string ChannelNames::divergence = "divergence";
const std::string ChannelNames::velocity_u = "velocity.u";
const std::string ChannelNames::velocity_v = "velocity.v";
const std::string ChannelNames::velocity_w = "velocity.w";
const std::string ChannelNames::texture_u = "texture.u";
const std::string ChannelNames::texture_v = "texture.v";
const std::string ChannelNames::texture_w = "texture.w";
const std::string ChannelNames::texture_max_eigen_value = "texture.max_eigen_value";

const std::array<const std::string*, 14>& ChannelNames::all() {
    // Entries are addresses of the strings, not copies; entry 0 is the empty name.
    static const std::array<const std::string*, 14> names = {
        &none,       &density,    &temperature, &fuel,      &burn,
        &solid,      &divergence, &velocity_u,  &velocity_v, &velocity_w,
        &texture_u,  &texture_v,  &texture_w,   &texture_max_eigen_value};
    return names;
}

const double SQRT3 = std::sqrt(3.0);

// Each line holds one input's share of r, g, b: x = 1 alone gives (3.240479, -0.969256, 0.055648).
const Matrix3d XYZ_TO_SRGB = {
    {3.240479, -0.969256, 0.055648},
    {-1.537150, 1.875992, -0.204043},
    {-0.498535, 0.041556, 1.057311},
};

}  // namespace nbx
