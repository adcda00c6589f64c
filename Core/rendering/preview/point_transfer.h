#pragma once
// The curve's own value at one transfer coordinate, for the pre-integrated
// tables of both viewports (the OpenGL preview renderer and the Direct3D
// slicing). Their coordinate s runs from 0 at the transfer curve's first
// knot to 1 at its last: a voxel value v maps to s = v * scale + offset.
// An entry whose two ends hold the same value takes the curve's value there
// (its point transfer) instead of the pre-integrated quotient, and so does
// every entry of a curve whose knots span no width.
#include "Core/math/rational_spline.h"

namespace nbx {

// True when the curve's knots span no width: none, one, or all at one x (a
// step). Such a curve's coordinates are 0 at and below its knots and 1 above
// them (the mapping divides by the smallest range instead of 0), and its
// running integral has no width to integrate over, so pre-integrating it
// would make every slab transparent where the render shows the curve's
// value above the step.
bool knots_span_no_width(const RationalSpline& curve);

// The updated curve's value at transfer coordinate s, held within 0..1: at
// x = first knot + s * (last knot - first knot). The ends are the knots
// themselves rather than the inverse of a viewport's mapping, whose
// single-precision scale and offset can miss the first knot of a steep
// ramp far from 0 by enough to lift every value below the ramp. For a
// curve whose knots span no width, s runs across the x range of the
// curve's tables instead (the update moves knots at one x apart by a tiny
// step), so s = 1 gives the value above the step, as the render gives it
// to every value above the knots.
float point_transfer(const RationalSpline& curve, double s);

}  // namespace nbx
