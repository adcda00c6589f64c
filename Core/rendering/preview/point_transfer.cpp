#include "Core/rendering/preview/point_transfer.h"

#include <algorithm>

namespace nbx {

bool knots_span_no_width(const RationalSpline& curve) { return !(curve.max_value() - curve.min_value() > 0.0f); }

float point_transfer(const RationalSpline& curve, double s, double value_scale, double value_offset) {
    const auto& segments = curve.segments();
    if (segments.empty()) return curve.evaluate(0.0f);
    double x;
    if (knots_span_no_width(curve)) {
        const double first = segments.front().x, last = segments.back().x;
        x = first + s * (last - first);
    } else {
        x = std::clamp((s - value_offset) / value_scale, double(curve.min_value()), double(curve.max_value()));
    }
    return curve.evaluate(static_cast<float>(x));
}

}  // namespace nbx
