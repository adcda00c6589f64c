/*
 * Evaluates sampled one-dimensional tables, converts RGB tables to and from text, and builds
 * sample lists and derived tables from them. Table lookups and blends go through one per-component
 * routine, so scalar, RGB and RGBA values round alike. The sampler turns a curve into a growing
 * list, looking curve values up in an optional table. Its pieces are expected end to end, because
 * a start point is added only to an empty list. A table's width must match its range before a
 * lookup inside that range.
 */
#include "Core/rendering/function1d.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <locale>
#include <sstream>
#include <stdexcept>

#include "Core/util/common/random.h"

namespace nbx {

namespace {

// a + d*s per component, each product formed in double and rounded to float
// before the addition.
template <class T>
T add_scaled(const T& a, const T& d, double s) {
    using V = Function1DValue<T>;
    T r = a;
    for (int c = 0; c < V::components; ++c)
        V::at(r, c) = V::at(a, c) + static_cast<float>(static_cast<double>(V::at(d, c)) * s);
    return r;
}

const char* const kExpectedComma = "DistreteFunction1d::from_string: expected ,";
const char* const kExpectedParen = "DistreteFunction1d::from_string: expected (";

// "[" float "," float "," float "]" for an RGB value; any other character
// fails the stream. Written for every value type: clang before 16 compiles
// the text members for the table types their constraint excludes too.
template <class T>
bool read_vector(std::istream& in, T& v) {
    using V = Function1DValue<T>;
    // get() takes the next character as it stands, so a blank before a bracket or comma fails the
    // stream, while >> skips blanks before a number.
    auto expect = [&in](char c) {
        if (in.get() != c) in.setstate(std::ios::failbit);
        return static_cast<bool>(in);
    };
    if (!expect('[')) return false;
    for (int i = 0; i < V::components; ++i) {
        if (i > 0 && !expect(',')) return false;
        if (!(in >> V::at(v, i))) return false;
    }
    return expect(']');
}

template <class T>
void write_vector(std::ostream& out, const T& v) {
    using V = Function1DValue<T>;
    out << '[';
    for (int i = 0; i < V::components; ++i) out << (i > 0 ? "," : "") << V::at(v, i);
    out << ']';
}

}  // namespace

template <class T>
T DiscreteFunction1D<T>::evaluate(double x) const {
    const size_t n = values.size();
    if (n == 0) return Function1DValue<T>::splat(0.0f);
    // Both range tests come before the division: when x_min equals x_max, any x that is not NaN
    // leaves through one of them, so a zero width is not divided by.
    if (x <= x_min) return add_scaled(values[0], slope_low, x - x_min);
    if (x >= x_max) return add_scaled(values[n - 1], slope_high, x - x_max);
    if (n == 1) return values[0];
    // u counts in sample steps: 5 values over [0, 1] put x = 0.375 at u = 1.5, halfway between
    // values 1 and 2. The index is held to n - 2 so that values[i + 1] exists even if rounding
    // brings u up to n - 1.
    const double u = (x - x_min) * static_cast<double>(n - 1) / width;
    size_t i = 0;
    if (u >= 1.0) i = static_cast<size_t>(std::min(std::trunc(u), static_cast<double>(n - 2)));
    return add_scaled(values[i], values[i + 1] - values[i], u - static_cast<double>(i));
}

template <class T>
DiscreteFunction1D<T> DiscreteFunction1D<T>::from_string(const std::string& text)
    requires std::same_as<T, Vec3f>
{
    DiscreteFunction1D r;
    std::istringstream in(text);
    // Under a locale that groups digits with commas, the number parser could take the separators
    // for part of a number.
    in.imbue(std::locale::classic());
    auto expect_comma = [&in] {
        if (in.get() != ',') throw std::invalid_argument(kExpectedComma);
    };
    in >> r.x_min;
    expect_comma();
    in >> r.x_max;
    expect_comma();
    r.width = r.x_max - r.x_min;
    // A slope that does not parse leaves the stream failed; get() then returns EOF and the next
    // comma check throws.
    read_vector(in, r.slope_low);
    expect_comma();
    read_vector(in, r.slope_high);
    expect_comma();
    if (in.get() != '(') throw std::invalid_argument(kExpectedParen);
    // In "()" the element reader consumes the closing parenthesis and fails, the next get()
    // returns EOF, and the loop ends with no values.
    while (in.good()) {
        T v = Function1DValue<T>::splat(0.0f);
        if (read_vector(in, v)) r.values.push_back(v);
        const int c = in.get();  // EOF also after a malformed element
        if (c == ')' || c == std::char_traits<char>::eof()) break;
        if (c != ',') throw std::invalid_argument(kExpectedComma);
    }
    return r;
}

template <class T>
std::string DiscreteFunction1D<T>::to_string() const requires std::same_as<T, Vec3f>
{
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << x_min << ',' << x_max << ',';
    write_vector(out, slope_low);
    out << ',';
    write_vector(out, slope_high);
    out << ",(";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out << ',';
        write_vector(out, values[i]);
    }
    out << ')';
    return out.str();
}

template <class T>
void TransferSampler<T>::push_sample(const TransferSample<T>& sample) {
    if (count_ == capacity_) {
        // Capacity runs 2, 4, 8 and so on. Growth replaces the array, so a pointer obtained from
        // samples() does not outlive it.
        const uint64_t grown = std::max<uint64_t>(2, 2 * capacity_);
        std::unique_ptr<TransferSample<T>[]> bigger(new TransferSample<T>[grown]);
        std::copy(samples_.get(), samples_.get() + count_, bigger.get());
        samples_ = std::move(bigger);
        capacity_ = grown;
    }
    samples_[count_++] = sample;
}

template <class T>
bool TransferSampler<T>::add_segment(float x0, float y0, float x1, float y1) {
    using V = Function1DValue<T>;
    if (map_ == nullptr) {
        if (count_ == 0) push_sample({x0, V::splat(y0)});
        push_sample({x1, V::splat(y1)});
        return true;
    }
    const DiscreteFunction1D<T>& m = *map_;
    if (count_ == 0) push_sample({x0, m.evaluate(y0)});

    const size_t nv = m.values.size();
    // Interior samples sit in k equal steps no wider than this spacing: 5 map values over width 1
    // give 0.25, so a piece with dx = 0.9 gets 4 steps of 0.225. A dx of zero gives k = 0, so the
    // division by dx in the loop is not reached.
    const double spacing = nv < 2 ? 0.0 : m.width / static_cast<double>(nv - 1);
    const double dx = static_cast<double>(x1) - static_cast<double>(x0);
    // A zero spacing gives an infinite or NaN quotient: no interior samples,
    // and so for any count an int cannot hold.
    const double q = std::ceil(dx / spacing);
    const int64_t k =
        (q > 0.0 && q <= static_cast<double>(std::numeric_limits<int32_t>::max()))
            ? static_cast<int64_t>(q)
            : 0;
    // (v + 1)(2^32 - 1)/2^64 lies strictly inside (0, 1).
    const double jitter = (static_cast<double>(random_uint32()) + 1.0) * 4294967295.0 /
                          18446744073709551616.0;
    for (int64_t i = 0; i < k; ++i) {
        const double x = x0 + dx / static_cast<double>(k) * (jitter + static_cast<double>(i));
        const float y = static_cast<float>(y0 + (static_cast<double>(y1) - y0) * (x - x0) / dx);
        push_sample({x, m.evaluate(y)});
    }
    push_sample({x1, m.evaluate(y1)});
    return true;
}

DiscreteFunction1D<Vec4f> make_volume_transfer_function(const DiscreteFunction1D<Vec4f>& ramp,
                                                         float a, float b) {
    // A zero a returns the ramp unscaled, not the all-zero table the formula would give; a zero b
    // does give that table.
    if (a == 0.0f) return ramp;
    DiscreteFunction1D<Vec4f> r;
    r.x_min = 0.0;
    r.x_max = 1.0;
    r.width = 1.0;
    r.values.resize(256);
    const float k = a * b;
    for (int i = 0; i < 256; ++i) {
        // Dividing by 255 puts the last of the 256 entries exactly at c = 1. With a*b = 2 that
        // entry has t = 2: its colour is doubled and its opacity is about 0.86. The slopes stay
        // zero, so lookups outside [0, 1] hold the end entries.
        const double c = static_cast<double>(i) / 255.0;
        const double t = static_cast<double>(k) * c;
        const float tf = static_cast<float>(t);
        const Vec4f col = ramp.evaluate(c);
        r.values[i] = {tf * col[0], tf * col[1], tf * col[2],
                       static_cast<float>(1.0 - std::exp(-t))};
    }
    return r;
}

Vec4f lerp_rgba(const Vec4f& a, const Vec4f& b, double t) {
    // At t = 1 the result can differ from b in the last bits, because b - a is rounded before it
    // is added back.
    return add_scaled(a, b - a, t);
}

// The header declares these instantiations extern while the member bodies live here, so a further
// value type needs an entry in both places.
template class Function1D<float>;
template class Function1D<Vec3f>;
template class Function1D<Vec4f>;
template class DiscreteFunction1D<float>;
template class DiscreteFunction1D<Vec3f>;
template class DiscreteFunction1D<Vec4f>;
template class TransferSampler<float>;
template class TransferSampler<Vec3f>;
template class TransferSampler<Vec4f>;

}  // namespace nbx
