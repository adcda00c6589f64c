/*
 * Component-wise arithmetic, comparison and products for short vectors, usable in host and device
 * code through NBX_HD. The compound operators do the work in place, and the binary forms take
 * their vector operand by value, change that copy and return it. The products read the components
 * directly, and length is built on dot. Each operation takes a single element type and size, so
 * mixing float and double vectors does not compile.
 */
#pragma once
// Small fixed-size vectors: N components of T stored contiguously with
// nothing else (the element size enters the field row-pitch rule). An
// aggregate, so default construction leaves the components uninitialised.
#include <cmath>
#include <cstddef>

#include "Core/util/host_device.h"

namespace nbx {

template <class T, int N>
struct VectorT {
    // The only data member. Adding a constructor or a virtual function would end the brace
    // initialisation that cross and other callers use, and a virtual function would also change
    // the size.
    T v[N];

    // The index is not checked; it must lie in 0 to N - 1.
    NBX_HD constexpr T& operator[](int i) { return v[i]; }
    NBX_HD constexpr const T& operator[](int i) const { return v[i]; }

    NBX_HD constexpr T& x() { return v[0]; }
    NBX_HD constexpr const T& x() const { return v[0]; }
    // The assertion sits in the body, which is instantiated only when called, so a one-component
    // vector still compiles as long as nobody asks for its y.
    NBX_HD constexpr T& y() { static_assert(N > 1); return v[1]; }
    NBX_HD constexpr const T& y() const { static_assert(N > 1); return v[1]; }
    NBX_HD constexpr T& z() { static_assert(N > 2); return v[2]; }
    NBX_HD constexpr const T& z() const { static_assert(N > 2); return v[2]; }
    NBX_HD constexpr T& w() { static_assert(N > 3); return v[3]; }
    NBX_HD constexpr const T& w() const { static_assert(N > 3); return v[3]; }

    NBX_HD static constexpr VectorT filled(T s) {
        VectorT r{};
        for (int i = 0; i < N; ++i) r.v[i] = s;
        return r;
    }

    NBX_HD VectorT& operator+=(const VectorT& o) {
        for (int i = 0; i < N; ++i) v[i] += o.v[i];
        return *this;
    }
    NBX_HD VectorT& operator-=(const VectorT& o) {
        for (int i = 0; i < N; ++i) v[i] -= o.v[i];
        return *this;
    }
    NBX_HD VectorT& operator*=(T s) {
        for (int i = 0; i < N; ++i) v[i] *= s;
        return *this;
    }
};

// Exact comparison without tolerance: 0 equals -0, and a vector with a NaN component differs even
// from itself.
template <class T, int N>
NBX_HD constexpr bool operator==(const VectorT<T, N>& a, const VectorT<T, N>& b) {
    for (int i = 0; i < N; ++i)
        if (!(a.v[i] == b.v[i])) return false;
    return true;
}
template <class T, int N>
NBX_HD constexpr bool operator!=(const VectorT<T, N>& a, const VectorT<T, N>& b) {
    return !(a == b);
}
template <class T, int N>
NBX_HD constexpr VectorT<T, N> operator+(VectorT<T, N> a, const VectorT<T, N>& b) {
    return a += b;
}
template <class T, int N>
NBX_HD constexpr VectorT<T, N> operator-(VectorT<T, N> a, const VectorT<T, N>& b) {
    return a -= b;
}
template <class T, int N>
NBX_HD constexpr VectorT<T, N> operator-(VectorT<T, N> a) {
    for (int i = 0; i < N; ++i) a.v[i] = -a.v[i];
    return a;
}
template <class T, int N>
NBX_HD constexpr VectorT<T, N> operator*(VectorT<T, N> a, T s) {
    return a *= s;
}
template <class T, int N>
NBX_HD constexpr VectorT<T, N> operator*(T s, VectorT<T, N> a) {
    return a *= s;
}
template <class T, int N>
NBX_HD constexpr T dot(const VectorT<T, N>& a, const VectorT<T, N>& b) {
    T r = T(0);
    for (int i = 0; i < N; ++i) r += a.v[i] * b.v[i];
    return r;
}
// Right-handed: (1,0,0) with (0,1,0) gives (0,0,1), and swapping the operands flips the sign.
template <class T>
NBX_HD constexpr VectorT<T, 3> cross(const VectorT<T, 3>& a, const VectorT<T, 3>& b) {
    return {a.v[1] * b.v[2] - a.v[2] * b.v[1], a.v[2] * b.v[0] - a.v[0] * b.v[2],
            a.v[0] * b.v[1] - a.v[1] * b.v[0]};
}
template <class T, int N>
T length(const VectorT<T, N>& a) {
    return std::sqrt(dot(a, a));
}

using Vec3f = VectorT<float, 3>;
using Vec4f = VectorT<float, 4>;
using Vec3d = VectorT<double, 3>;

// Transform3f's twelve-float layout rests on the 12-byte size.
static_assert(sizeof(Vec3f) == 12 && sizeof(Vec4f) == 16, "vectors carry no padding");

}  // namespace nbx
