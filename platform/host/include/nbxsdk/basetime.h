#pragma once
// Host time: a fraction of seconds kept as numerator and denominator
// (doubles), so times made from frames at an integer frame rate are exact.

#include "nbxsdk/types.h"

class BaseTime {
public:
    BaseTime() = default;
    BaseTime(Float numerator, Float denominator) : num_(numerator), den_(denominator) {}
    // From seconds: microseconds as the numerator (rounded to the nearest),
    // 1000000 as the denominator.
    explicit BaseTime(Float seconds);

    // Seconds; 0 when the denominator is 0.
    Float Get() const { return den_ != 0.0 ? num_ / den_ : 0.0; }
    Float GetNumerator() const { return num_; }
    Float GetDenominator() const { return den_; }
    // trunc(floor(fps * numerator) / floor(denominator)), clamped to Int32;
    // 0 when floor(denominator) is 0 or the quotient is not a number.
    Int32 GetFrame(Float fps) const;

    // Equal when numerators and denominators are equal; otherwise a/b and
    // c/d differ exactly when floor(a * d) differs from floor(c * b).
    bool operator==(const BaseTime& o) const;
    bool operator!=(const BaseTime& o) const { return !(*this == o); }
    // Exact for integral parts (the result is reduced); same denominators
    // keep their denominator.
    BaseTime operator+(const BaseTime& o) const;
    BaseTime operator-(const BaseTime& o) const;

private:
    Float num_ = 0.0;
    Float den_ = 1.0;
};
