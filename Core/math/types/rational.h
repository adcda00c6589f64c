#pragma once
// Exact int64 fractions and exact frame times. Floating point enters only
// when a value is converted to seconds.
#include <cstdint>
#include <string>

#include "Core/util/common/exception.h"

namespace nbx {

// A fraction whose lowest terms do not fit in 64 bits: the exact value has
// no Rational, and a wrapped one would be a wrong time.
class RationalOverflowException : public Exception {
public:
    RationalOverflowException(const std::string& message, const char* file, int line);
};

// Normalised: den > 0 and gcd(|num|, den) == 1; zero is 0/1. A denominator
// of 0 is left as it is by every operation that only normalises. Every
// operation computes exactly and reduces before it narrows to 64 bits, so a
// result is refused (RationalOverflowException) only when its lowest terms
// do not fit.
struct Rational {
    int64_t num = 0;
    int64_t den = 1;

    Rational() = default;
    Rational(int64_t n, int64_t d);

    void normalize();
    double to_double() const { return static_cast<double>(num) / static_cast<double>(den); }

    // Dyadic approximation with a denominator of at most 2^30.
    static Rational from_double(double x);
};

Rational operator*(const Rational& p, const Rational& q);
Rational operator+(const Rational& p, const Rational& q);
Rational operator-(const Rational& p, const Rational& q);
Rational operator/(const Rational& p, const Rational& q);
Rational reciprocal(const Rational& p);
inline bool operator==(const Rational& a, const Rational& b) {
    return a.num == b.num && a.den == b.den;
}
inline bool operator!=(const Rational& a, const Rational& b) { return !(a == b); }

// A whole frame plus a fraction 0 <= fraction < 1 at a rational frame rate.
struct FrameTime {
    int64_t frame = 0;
    Rational fraction;
    Rational rate{24, 1};

    FrameTime() = default;
    // t in seconds, r in frames per second.
    FrameTime(const Rational& t, const Rational& r);

    Rational to_rational() const;  // seconds
    double seconds() const;
    double frame_duration() const { return static_cast<double>(rate.den) / rate.num; }
};

}  // namespace nbx
