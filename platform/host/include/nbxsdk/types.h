#pragma once
// Scalar types, vectors and affine matrices of the host SDK.
//
// A Matrix maps a point p to off + v1 * p.x + v2 * p.y + v3 * p.z: v1, v2 and
// v3 are the images of the unit axes (the object's axes), off its origin.

#include <cmath>
#include <cstdint>

using Int16 = int16_t;
using UInt16 = uint16_t;
using Int32 = int32_t;
using UInt32 = uint32_t;
using Int64 = int64_t;
using UInt64 = uint64_t;
using Float = double;
using Float32 = float;
using Float64 = double;
using Bool = bool;
using Char = char;
using UChar = unsigned char;

namespace nbx::host {

template <typename T>
struct Vec3 {
    T x = 0, y = 0, z = 0;

    constexpr Vec3() = default;
    constexpr explicit Vec3(T v) : x(v), y(v), z(v) {}
    constexpr Vec3(T x_, T y_, T z_) : x(x_), y(y_), z(z_) {}
    template <typename U>
    constexpr explicit Vec3(const Vec3<U>& o) : x(T(o.x)), y(T(o.y)), z(T(o.z)) {}

    constexpr Vec3 operator+(const Vec3& o) const { return {x + o.x, y + o.y, z + o.z}; }
    constexpr Vec3 operator-(const Vec3& o) const { return {x - o.x, y - o.y, z - o.z}; }
    constexpr Vec3 operator-() const { return {-x, -y, -z}; }
    constexpr Vec3 operator*(T s) const { return {x * s, y * s, z * s}; }
    constexpr Vec3 operator/(T s) const { return {x / s, y / s, z / s}; }
    constexpr Vec3& operator+=(const Vec3& o) { x += o.x; y += o.y; z += o.z; return *this; }
    constexpr Vec3& operator-=(const Vec3& o) { x -= o.x; y -= o.y; z -= o.z; return *this; }
    constexpr Vec3& operator*=(T s) { x *= s; y *= s; z *= s; return *this; }
    constexpr Vec3& operator/=(T s) { x /= s; y /= s; z /= s; return *this; }
    constexpr bool operator==(const Vec3& o) const { return x == o.x && y == o.y && z == o.z; }
    constexpr bool operator!=(const Vec3& o) const { return !(*this == o); }

    T GetSquaredLength() const { return x * x + y * y + z * z; }
    T GetLength() const { return std::sqrt(GetSquaredLength()); }
    // The zero vector stays zero.
    Vec3 GetNormalized() const {
        const T l = GetLength();
        return l > 0 ? *this / l : *this;
    }
};

template <typename T>
constexpr Vec3<T> operator*(T s, const Vec3<T>& v) { return v * s; }
template <typename T>
constexpr T Dot(const Vec3<T>& a, const Vec3<T>& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
template <typename T>
constexpr Vec3<T> Cross(const Vec3<T>& a, const Vec3<T>& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

}  // namespace nbx::host

using Vector = nbx::host::Vec3<Float>;
using Vector32 = nbx::host::Vec3<Float32>;
using Vector64 = nbx::host::Vec3<Float64>;

struct Matrix {
    Vector off;
    Vector v1{1, 0, 0}, v2{0, 1, 0}, v3{0, 0, 1};

    constexpr Matrix() = default;
    constexpr Matrix(const Vector& off_, const Vector& v1_, const Vector& v2_, const Vector& v3_)
        : off(off_), v1(v1_), v2(v2_), v3(v3_) {}

    // The point p in this matrix's frame, in the outer frame.
    constexpr Vector operator*(const Vector& p) const { return off + v1 * p.x + v2 * p.y + v3 * p.z; }
    // First m, then this.
    constexpr Matrix operator*(const Matrix& m) const {
        return {*this * m.off, TransformVector(m.v1), TransformVector(m.v2), TransformVector(m.v3)};
    }
    // The linear part only (directions).
    constexpr Vector TransformVector(const Vector& d) const { return v1 * d.x + v2 * d.y + v3 * d.z; }
    // The inverse; a singular matrix gives the zero matrix.
    Matrix operator~() const;

    constexpr bool operator==(const Matrix& o) const {
        return off == o.off && v1 == o.v1 && v2 == o.v2 && v3 == o.v3;
    }
    constexpr bool operator!=(const Matrix& o) const { return !(*this == o); }
};
