#pragma once
// The settings of one scalar channel, kept by channel name in the run's
// parameters: dissipation, diffusion, buoyancy, what counts as content for
// the adaptive domain, and what the channel converts into.
#include <map>
#include <string>

#include "Core/math/rational_spline.h"
#include "Core/math/types/vector.h"

namespace nbx {

// Share of a channel that turns into another channel each frame. The target
// name "divergence" names no channel: it feeds the velocity's divergence
// source instead.
struct ChannelConversion {
    double factor = 0.0;
    bool additive = false;
};

using conversion_map = std::map<std::string, ChannelConversion>;

struct ChannelParameters {
    // Field whose values drive shapeSpline; empty for none.
    std::string shapeChannel;
    // Largest amount of this channel that may decay in a cell, by the value
    // of the shape input.
    RationalSpline shapeSpline;
    // 1 exponential dissipation, 0 linear.
    int32_t mode = 1;
    // Per frame: a rate below 1 (exponential) or an amount (linear).
    double dissipation = 0.0;
    // World units squared per second.
    double diffusion = 0.0;
    double buoyancy = 0.0;
    // A cell whose absolute value exceeds this is content.
    double contentThreshold = 0.001;
    // World units; 0 or less means no blur of the shape input.
    double shapeBlurRadius = 1.0;
    // Normalised where it is used.
    Vec3d buoyancyDirection{0.0, 1.0, 0.0};
    conversion_map conversions;
};

}  // namespace nbx
