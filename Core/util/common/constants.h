#pragma once
// Values shared by the whole system and fixed for the life of the process.
#include <array>
#include <string>

#include "Core/math/types/geometry.h"

namespace nbx {

// Channel names. Cached frames, shaders and host parameters refer to
// channels by these texts, so they must match byte for byte.
struct ChannelNames {
    static const std::string none;  // the empty name: no channel
    static const std::string density;
    static const std::string temperature;
    static const std::string fuel;
    static const std::string burn;
    static const std::string solid;
    static const std::string divergence;
    static const std::string velocity_u;
    static const std::string velocity_v;
    static const std::string velocity_w;
    static const std::string texture_u;
    static const std::string texture_v;
    static const std::string texture_w;
    static const std::string texture_max_eigen_value;

    // All fourteen, in declaration order.
    static const std::array<const std::string*, 14>& all();
};

// sqrt(3), correctly rounded.
extern const double SQRT3;

// CIE XYZ to linear sRGB (BT.709 primaries, D65 white), applied to row
// vectors: rgb = x*row0 + y*row1 + z*row2 (mat3_mul_vec).
extern const Matrix3d XYZ_TO_SRGB;

}  // namespace nbx
