// Host time arithmetic.

#include <cmath>
#include <limits>
#include <numeric>

#include "nbxsdk/basetime.h"

// Does arithmetic on times held as a numerator over a denominator. Seconds are rounded to whole
// millionths, so 0.04 becomes 40000 over 1000000, and sums and differences share one helper that
// reduces small whole fractions.
BaseTime::BaseTime(Float seconds) : num_(std::nearbyint(seconds * 1000000.0)), den_(1000000.0) {}

Int32 BaseTime::GetFrame(Float fps) const {
    const Float d = std::floor(den_);
    if (d == 0.0) return 0;
    // For 45/30 at 25 fps this is 1125 / 30 = 37.5, so frame 37.
    const Float q = std::trunc(std::floor(fps * num_) / d);
    if (std::isnan(q)) return 0;
    // Casting a Float outside the Int32 range is undefined, hence the limits.
    if (q >= 2147483647.0) return std::numeric_limits<Int32>::max();
    if (q <= -2147483648.0) return std::numeric_limits<Int32>::min();
    return static_cast<Int32>(q);
}

bool BaseTime::operator==(const BaseTime& o) const {
    if (num_ == o.num_ && den_ == o.den_) return true;
    // Cross-multiplying makes 1/2 equal 2/4.
    return std::floor(num_ * o.den_) == std::floor(o.num_ * den_);
}

namespace {

// Integral and small enough that products of two stay exact.
bool small_integer(Float v) { return v == std::trunc(v) && std::abs(v) < 67108864.0; }

// 1/30 + 1/25 gives 55/750, which the divisor 5 reduces to 11/150.
BaseTime combine(Float a, Float b, Float c, Float d, Float sign) {
    if (b == d) return BaseTime(a + sign * c, b);
    Float n = a * d + sign * c * b;
    Float m = b * d;
    if (small_integer(a) && small_integer(b) && small_integer(c) && small_integer(d) && m != 0.0) {
        const int64_t g = std::gcd(static_cast<int64_t>(n), static_cast<int64_t>(m));
        if (g > 1) {
            n /= static_cast<Float>(g);
            m /= static_cast<Float>(g);
        }
        if (m < 0) {
            n = -n;
            m = -m;
        }
    }
    return BaseTime(n, m);
}

}  // namespace

BaseTime BaseTime::operator+(const BaseTime& o) const { return combine(num_, den_, o.num_, o.den_, 1.0); }
BaseTime BaseTime::operator-(const BaseTime& o) const { return combine(num_, den_, o.num_, o.den_, -1.0); }
