#pragma once
// Colour of a black body over a temperature range as an RGB table, and the
// reduction of such a table to a short list of gradient knots for the host's
// gradient control.
#include <vector>

#include "Core/math/types/vector.h"
#include "Core/rendering/function1d.h"

namespace nbx {

// Judd-Vos modified CIE 1931 2-degree colour-matching functions (x̄, ȳ, z̄),
// 380 to 825 nm at 5 nm.
constexpr int CMF_ROWS = 90;
constexpr int CMF_FIRST_NM = 380;
constexpr int CMF_STEP_NM = 5;
extern const float JUDD_VOS_CMF[CMF_ROWS][3];

struct GradientKnot {
    float r, g, b;
    float position;  // in [0, 1]
};

// Fills `table` over [0, 1] with count colours: the first is black, entry i
// is the black body at t_min + (t_max - t_min) i / (count - 1), in linear
// sRGB, its brightness compressed towards s^(1/4) by (1 - blend), negative
// channels lifted to 0, times tint and scale. The slopes are left as they
// are. A count below 1 leaves the table untouched; temperatures at or below
// 0 K give black.
void fill_blackbody_ramp(DiscreteFunction1D<Vec3f>& table, double t_min, double t_max,
                         double scale, double blend, const Vec3f& tint, int count);

// Appends one knot per colour, evenly spaced over [0, 1], then removes, one
// at a time, the interior knot that linear interpolation of its neighbours
// reproduces best while that error is below 0.1 or more than 40 knots remain.
void simplify_gradient_knots(const std::vector<Vec3f>& colours, std::vector<GradientKnot>& knots);

}  // namespace nbx
