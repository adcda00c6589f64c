/*
 * Keeps fractions of 64-bit integers in lowest terms with a positive denominator, and splits a
 * time into a whole frame and a remainder at a given rate. Arithmetic results pass through the
 * Rational constructor, whose normalize() restores that form after the raw products and sums.
 * FrameTime builds on this: its constructor multiplies time by rate, and its two conversions
 * divide the rate out again.
 */
#include "Core/math/rational.h"

#include <cmath>
#include <numeric>

namespace nbx {

Rational::Rational(int64_t n, int64_t d) : num(n), den(d) { normalize(); }

void Rational::normalize() {
    // A zero denominator has no lowest terms, so the pair stays as given.
    if (den == 0) return;
    if (den < 0) {
        num = -num;
        den = -den;
    }
    const int64_t g = std::gcd(num, den);  // gcd(0, d) == d turns 0/d into 0/1
    if (g > 1) {
        num /= g;
        den /= g;
    }
}

// Reads the fraction bit by bit: 0.75 goes 0/1, 1/2, 3/4 and ends there exactly. At the limit the
// remaining bits are dropped; magnitudes above it clamp to it.
Rational Rational::from_double(double x) {
    constexpr int64_t LIMIT = 1073741823;  // 2^30 - 1
    const bool negative = x < 0;
    const double ax = std::fabs(x);
    if (ax > static_cast<double>(LIMIT)) return Rational(negative ? -LIMIT : LIMIT, 1);
    int64_t b = static_cast<int64_t>(std::floor(ax));
    int64_t c = 1;
    double f = ax - static_cast<double>(b);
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
    return Rational(p.num * q.num, p.den * q.den);
}

Rational operator+(const Rational& p, const Rational& q) {
    if (p.den == q.den) return Rational(p.num + q.num, p.den);
    return Rational(p.num * q.den + q.num * p.den, p.den * q.den);
}

Rational operator-(const Rational& p, const Rational& q) {
    if (p.den == q.den) return Rational(p.num - q.num, p.den);
    return Rational(p.num * q.den - q.num * p.den, p.den * q.den);
}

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
        // Integer division cuts towards zero: -3/2 gives -1, stepped down to -2, which leaves the
        // fraction 1/2.
        if (p.num % p.den != 0 && ((p.num < 0) != (p.den < 0))) --frame;
    }
    fraction = p - Rational(frame, 1);
}

Rational FrameTime::to_rational() const {
    const Rational s = Rational(frame, 1) + fraction;
    return Rational(s.num * rate.den, s.den * rate.num);
}

double FrameTime::seconds() const {
    const Rational spf(rate.den, rate.num);
    return (static_cast<double>(spf.num) / static_cast<double>(spf.den)) *
           (static_cast<double>(fraction.num) / static_cast<double>(fraction.den) +
            static_cast<double>(frame));
}

}  // namespace nbx
