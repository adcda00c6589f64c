#pragma once
// The text of a number on the curve canvas's axes: six significant digits,
// fixed notation for decimal exponents from -4 to 5, exponent notation with
// a sign and at least two exponent digits otherwise, no trailing zeros or
// trailing point. Always with a '.' and no digit grouping, whatever locale
// the host set, so labels look the same on every machine.
#include <string>

namespace nbx {

std::string formatAxisNumber(double value);

}  // namespace nbx
