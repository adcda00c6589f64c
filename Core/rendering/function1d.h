#pragma once
// One-dimensional functions of a scalar: colour ramps, opacity curves and
// pre-integrated lookup tables. Values are float, RGB (Vec3f) or RGBA (Vec4f).
#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Core/math/types/vector.h"

namespace nbx {

// Component access shared by the scalar and vector value types.
template <class T>
struct Function1DValue {
    static constexpr int components = 1;
    static T splat(float s) { return s; }
    static float& at(T& v, int) { return v; }
    static float at(const T& v, int) { return v; }
};
template <int N>
struct Function1DValue<VectorT<float, N>> {
    static constexpr int components = N;
    static VectorT<float, N> splat(float s) { return VectorT<float, N>::filled(s); }
    static float& at(VectorT<float, N>& v, int i) { return v[i]; }
    static float at(const VectorT<float, N>& v, int i) { return v[i]; }
};

template <class T>
class Function1D {
public:
    virtual ~Function1D() = default;
    // Safe for concurrent readers.
    virtual T evaluate(double x) const = 0;
};

// n values equally spaced over [x_min, x_max], interpolated linearly inside
// and extrapolated linearly outside with the two slopes. A writer that fills
// the values sets x_min, x_max and width together.
template <class T>
class DiscreteFunction1D : public Function1D<T> {
public:
    double x_min = 0.0;
    double x_max = 0.0;
    double width = 0.0;  // x_max - x_min; the lookup divides by it
    T slope_low = Function1DValue<T>::splat(0.0f);
    T slope_high = Function1DValue<T>::splat(0.0f);
    std::vector<T> values;

    T evaluate(double x) const override;

    // Text form of an RGB table:
    //   x_min,x_max,[r,g,b],[r,g,b],([r,g,b],...)
    // Malformed separators raise std::invalid_argument; a malformed element
    // ends the element list and keeps the elements before it.
    static DiscreteFunction1D from_string(const std::string& text)
        requires std::same_as<T, Vec3f>;
    std::string to_string() const requires std::same_as<T, Vec3f>;
};

template <class T>
struct TransferSample {
    double x;
    T value;
};

// Samples of a curve mapped through a table, appended piece by piece and read
// once to build a running-integral table.
template <class T>
class TransferSampler {
public:
    // The map is not owned; null maps a curve value y to y in every component.
    explicit TransferSampler(const DiscreteFunction1D<T>* map = nullptr) : map_(map) {}

    void push_sample(const TransferSample<T>& sample);

    // Appends the samples of the straight piece (x0, y0)-(x1, y1) of a curve,
    // the first point only when the list is empty. With a map, interior
    // samples follow the map's spacing, offset by one random jitter per piece
    // so that they stay off the map's grid. Always true.
    bool add_segment(float x0, float y0, float x1, float y1);

    const TransferSample<T>* samples() const { return samples_.get(); }
    uint64_t count() const { return count_; }
    uint64_t capacity() const { return capacity_; }
    const DiscreteFunction1D<T>* map() const { return map_; }

private:
    std::unique_ptr<TransferSample<T>[]> samples_;
    uint64_t count_ = 0;
    uint64_t capacity_ = 0;
    const DiscreteFunction1D<T>* map_ = nullptr;
};

// RGBA table of the viewport slicing renderer: colour scaled by t = a*b*c and
// opacity 1 - exp(-t) over c in [0, 1]; the ramp itself when a is 0.
DiscreteFunction1D<Vec4f> make_volume_transfer_function(const DiscreteFunction1D<Vec4f>& ramp,
                                                         float a, float b);

// a + (b - a) t per component, the product in double rounded to float.
Vec4f lerp_rgba(const Vec4f& a, const Vec4f& b, double t);

extern template class Function1D<float>;
extern template class Function1D<Vec3f>;
extern template class Function1D<Vec4f>;
extern template class DiscreteFunction1D<float>;
extern template class DiscreteFunction1D<Vec3f>;
extern template class DiscreteFunction1D<Vec4f>;
extern template class TransferSampler<float>;
extern template class TransferSampler<Vec3f>;
extern template class TransferSampler<Vec4f>;

}  // namespace nbx
