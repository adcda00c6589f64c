/*
 * Exact fraction arithmetic and the conversion between seconds and frames. The arithmetic
 * operators widen to 128 bits, form the raw numerator and denominator, and hand them to
 * lowest_terms, which fixes the sign, divides out the common factor and narrows to 64 bits or
 * throws. Construction takes the same path through normalize. FrameTime builds on these operators:
 * it multiplies seconds by the rate, splits the product into a whole frame and a remainder, and
 * divides by the rate to go back.
 */
#include "Core/math/types/rational.h"

#include <cmath>
#include <numeric>
#include <string>

namespace nbx {

RationalOverflowException::RationalOverflowException(const std::string& message, const char* file,
                                                     int line)
    : Exception(message, file, line, "RationalOverflowException") {}

namespace {

using Wide = __int128;
using WideMagnitude = unsigned __int128;

// The cast comes before the negation because unsigned negation wraps, so even the most negative
// value has a magnitude; negating it while signed would overflow.
WideMagnitude magnitude(Wide v) {
    return v < 0 ? -static_cast<WideMagnitude>(v) : static_cast<WideMagnitude>(v);
}

WideMagnitude gcd(WideMagnitude a, WideMagnitude b) {
    if ((a >> 64) == 0 && (b >> 64) == 0)
        return std::gcd(static_cast<uint64_t>(a), static_cast<uint64_t>(b));
    // Euclid's algorithm for values too wide for std::gcd. With one operand 0 the result is the
    // other, so a numerator of 0 is reduced by the whole denominator and becomes 0/1.
    while (b != 0) {
        const WideMagnitude r = a % b;
        a = b;
        b = r;
    }
    return a;
}

bool fits(Wide v) { return v >= INT64_MIN && v <= INT64_MAX; }

std::string text(Wide v) {
    std::string digits;
    WideMagnitude m = magnitude(v);
    // The body runs once before the test, so zero prints as "0" rather than as nothing.
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
        m /= 10;
    } while (m != 0);
    return v < 0 ? "-" + digits : digits;
}

// num/den in lowest terms, with den >= 0; den 0 keeps num as it is. The
// operands are products, and sums of two products, of 64-bit values with
// denominators of at most 2^63 - 1, so they stay inside 128 bits. `line`
// names the operation in the refusal.
Rational lowest_terms(Wide num, Wide den, int line) {
    // The sign moves to the numerator before reduction: 3/-6 becomes -3/6, then -1/2.
    if (den < 0) {
        num = -num;
        den = -den;
    }
    if (den != 0) {
        const WideMagnitude g = gcd(magnitude(num), static_cast<WideMagnitude>(den));
        if (g > 1) {
            num /= static_cast<Wide>(g);
            den /= static_cast<Wide>(g);
        }
    }
    // The range check must follow the reduction: 2^62/3 times 3/2 has the numerator 3 * 2^62,
    // which is too wide, yet it reduces to 2^61/1 and is accepted.
    if (!fits(num) || !fits(den))
        throw RationalOverflowException(
            "the fraction " + text(num) + "/" + text(den) + " does not fit in 64 bits", __FILE__,
            line);
    Rational r;
    r.num = static_cast<int64_t>(num);
    r.den = static_cast<int64_t>(den);
    return r;
}

}  // namespace

Rational::Rational(int64_t n, int64_t d) : num(n), den(d) { normalize(); }

void Rational::normalize() {
    if (den == 0) return;
    *this = lowest_terms(num, den, __LINE__);
}

Rational Rational::from_double(double x) {
    constexpr int64_t LIMIT = 1073741823;  // 2^30 - 1
    const bool negative = x < 0;
    const double ax = std::fabs(x);
    if (ax > static_cast<double>(LIMIT)) return Rational(negative ? -LIMIT : LIMIT, 1);
    int64_t b = static_cast<int64_t>(std::floor(ax));
    int64_t c = 1;
    double f = ax - static_cast<double>(b);
    // Each turn moves one binary digit of the remainder into b, keeping ax = (b + f) / c. For
    // 0.75, b/c goes 0/1, 1/2, 3/4 and f reaches 0. At the limits the digits left in f are
    // dropped, which rounds towards zero.
    while (f > 0) {
        if (b >= LIMIT || c > LIMIT) break;
        f = 2 * f;
        const double d = std::floor(f);
        c = 2 * c;
        b = 2 * b + static_cast<int64_t>(d);
        f = f - d;
    }
    return Rational(negative ? -b : b, c);
}

Rational operator*(const Rational& p, const Rational& q) {
    return lowest_terms(Wide{p.num} * q.num, Wide{p.den} * q.den, __LINE__);
}

Rational operator+(const Rational& p, const Rational& q) {
    if (p.den == q.den) return lowest_terms(Wide{p.num} + q.num, p.den, __LINE__);
    return lowest_terms(Wide{p.num} * q.den + Wide{q.num} * p.den, Wide{p.den} * q.den, __LINE__);
}

Rational operator-(const Rational& p, const Rational& q) {
    if (p.den == q.den) return lowest_terms(Wide{p.num} - q.num, p.den, __LINE__);
    return lowest_terms(Wide{p.num} * q.den - Wide{q.num} * p.den, Wide{p.den} * q.den, __LINE__);
}

// The constructor restores the sign rule, so -2/3 gives 3/-2 and then -3/2. Zero gives 1/0, which
// is kept, so dividing by zero yields a denominator of 0.
Rational reciprocal(const Rational& p) { return Rational(p.den, p.num); }

Rational operator/(const Rational& p, const Rational& q) { return p * reciprocal(q); }

FrameTime::FrameTime(const Rational& t, const Rational& r) : rate(r) {
    const Rational p = t * r;
    if (p.num == 0) {
        frame = 0;
    } else if (p.den == 1) {
        frame = p.num;
    } else {
        // floor, rounding towards minus infinity for negative values
        frame = p.num / p.den;
        // Integer division truncates towards zero, so a negative inexact quotient is one too high.
        // For p = -5/2 it gives -2, corrected to -3, and the fraction becomes 1/2.
        if (p.num % p.den != 0 && ((p.num < 0) != (p.den < 0))) --frame;
    }
    fraction = p - Rational(frame, 1);
}

Rational FrameTime::to_rational() const {
    const Rational s = Rational(frame, 1) + fraction;
    return lowest_terms(Wide{s.num} * rate.den, Wide{s.den} * rate.num, __LINE__);
}

double FrameTime::seconds() const {
    const Rational spf(rate.den, rate.num);
    return (static_cast<double>(spf.num) / static_cast<double>(spf.den)) *
           (static_cast<double>(fraction.num) / static_cast<double>(fraction.den) +
            static_cast<double>(frame));
}

}  // namespace nbx
