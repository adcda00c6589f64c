/*
 * Reads a transfer curve at a coordinate from 0 to 1, mapped linearly onto its knot range or,
 * without one, its segment range.
 */
#include "Core/rendering/preview/point_transfer.h"

#include <algorithm>

namespace nbx {

// The negated test also counts a NaN width as none.
bool knots_span_no_width(const RationalSpline& curve) { return !(curve.max_value() - curve.min_value() > 0.0f); }

float point_transfer(const RationalSpline& curve, double s) {
    const auto& segments = curve.segments();
    if (segments.empty()) return curve.evaluate(0.0f);
    double first = curve.min_value(), last = curve.max_value();
    if (knots_span_no_width(curve)) {
        first = segments.front().x;
        last = segments.back().x;
    }
    const double t = std::clamp(s, 0.0, 1.0);
    return curve.evaluate(static_cast<float>(first + t * (last - first)));
}

}  // namespace nbx
