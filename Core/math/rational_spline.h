#pragma once
// The curve type of the whole system: transfer curves of the shaders, shape
// curves of emission and decay, force scales and every curve the user edits.
//
// A curve is a list of knots. Between two neighbouring knots (in x order) it
// is a cubic Hermite segment when the left knot's bias is 0.5, otherwise a
// rational cubic Bezier with control values (y0, y0 + m0/3, y1 - m1/3, y1)
// and weights (w, w, 1 - w, 1 - w) that leans towards one end. Outside the
// knot range it holds the end values.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Core/math/field.h"
#include "Core/math/grid/rational_spline_eval.h"
#include "Core/math/types/vector.h"

namespace nbx {

template <class T>
class DiscreteFunction1D;

class RationalSpline {
public:
    // Tangent modes of a knot side.
    enum Mode : int32_t { MODE_DIFFERENCE = 0, MODE_SMOOTH = 1, MODE_SLOPE = 2 };

    struct Knot {
        int32_t id = -1;  // position in x order after the last update
        float x = 0.0f;
        float y = 0.0f;
        float slope_in = 0.0f;   // used by MODE_SLOPE
        float slope_out = 0.0f;  // used by MODE_SLOPE
        float bias_in = 0.5f;    // kept and copied, not used by evaluation
        float bias_out = 0.5f;   // bias of the segment that starts here
        int32_t mode_in = MODE_SMOOTH;
        int32_t mode_out = MODE_SMOOTH;
    };
    // Per knot in x order. Tangents are in value per whole segment (a slope
    // times the segment's width), already scaled by the segment biases.
    using Segment = SplineSegment;
    struct Control {
        float x, y, control_in, control_out;
    };

    // Rebuilds the derived tables and the knots' ids when dirty. Runs on one
    // thread before any concurrent reading; const because the tables and ids
    // are derived from the knots.
    void update() const;
    bool dirty() const { return dirty_; }

    // Value at x from the derived tables as they are: callers update first.
    float evaluate(float x) const;

    // Null (and one error line in the log) for malformed text.
    static std::shared_ptr<RationalSpline> from_string(const std::string& text);
    // "(x,y,bias_out,mode_in,mode_out)" per knot in list order, joined by ",".
    std::string to_string() const;

    // Knot edits address knots by list index; out-of-range indices change
    // nothing. Every edit marks the curve dirty.
    int32_t add_knot(float x, float y, int32_t mode_in, int32_t mode_out);
    void remove_knot(int32_t index);
    void set_knot_bias_in(int32_t index, float value);
    void set_knot_bias_out(int32_t index, float value);
    // Addresses knots by id (x order at the last update).
    void set_bias_from_slider(int32_t id, float s);

    // The knot x range (the callers map it to their value range); 0 when
    // there are no knots.
    float min_value() const;
    float max_value() const;

    bool operator==(const RationalSpline& other) const;
    bool operator<(const RationalSpline& other) const;
    // Knot-wise arithmetic in list order over x, y, both slopes and both
    // biases; used to interpolate between curves of equal knot count.
    RationalSpline& operator*=(float s);
    RationalSpline& operator+=(const RationalSpline& other);  // appends extra knots
    RationalSpline& operator-=(const RationalSpline& other);  // ignores extra knots

    // Running integral from 0 of map(curve(x)) (curve(x) in every component
    // without a map), held constant outside the knot range: the curve is
    // subdivided until flat within the tolerance, sampled and summed by
    // trapezoids into about resolution values per unit of x. A knot range
    // that needs more than kMaxTableEntries values throws nbx::Exception
    // (the renderers' guards report it and go on without the curve's volume).
    void tabulate(const DiscreteFunction1D<float>* map, float tolerance,
                  DiscreteFunction1D<float>& out, int32_t resolution) const;
    void integrate_colour(const DiscreteFunction1D<Vec3f>* map, float tolerance,
                          DiscreteFunction1D<Vec3f>& out, int32_t resolution) const;
    void tabulate_rgba(const DiscreteFunction1D<Vec4f>* map, float tolerance,
                       DiscreteFunction1D<Vec4f>& out, int32_t resolution) const;

    // The most values a running-integral table gets. The curve editor keeps
    // knots within x = 0 to 10000, which at the shaders' 1024 values per
    // unit is 10.24 million values (160 MiB as RGBA); 2^24 leaves room for
    // that. Curves read from elsewhere may span far more (knots at 0 and
    // 1e30), and their tables are refused instead of exhausting memory or
    // overflowing the count.
    static constexpr uint64_t kMaxTableEntries = uint64_t(1) << 24;

    const std::vector<Knot>& knots() const { return knots_; }
    // The knots for direct edits of their fields (an editor moving them, or
    // changing their modes); marks the curve dirty.
    std::vector<Knot>& edit_knots() {
        dirty_ = true;
        return knots_;
    }
    int32_t knot_count() const { return static_cast<int32_t>(knots_.size()); }
    const std::vector<Segment>& segments() const { return segments_; }
    const std::vector<Control>& controls() const { return controls_; }
    const std::vector<float>& biases() const { return biases_; }

private:
    mutable std::vector<Segment> segments_;
    mutable std::vector<Control> controls_;
    mutable std::vector<float> biases_;
    mutable std::vector<Knot> knots_;  // update writes the ids
    mutable bool dirty_ = false;
};

// The derived tables as the evaluation reads them; valid until the next edit
// or update.
inline SplineTables tables_of(const RationalSpline& curve) {
    return SplineTables{curve.segments().data(), curve.biases().data(),
                        static_cast<int32_t>(curve.segments().size())};
}

inline float RationalSpline::evaluate(float x) const {
    return rational_spline_evaluate(segments_.data(), biases_.data(),
                                    static_cast<int32_t>(segments_.size()), x);
}

// Bias of a slider position: 0 gives 0.5, negative values lean towards 0,
// positive towards 1, never reaching either.
float bias_from_slider(float s);

// Element-wise over all pitch*ny*nz elements, with v = value[e] and
// L = max(0, curve(argument[e])) (NaN counts as 0):
//   decay_exponential  out = v - k min(v, L)
//   decay_linear       out = max(0, v - min(L, k))
//   emit_exponential   out = k min(v, L)
//   emit_linear        out = min(L, k, v)
// The three fields must hold equally many elements, else
// FieldDimensionMismatchException. The curve is updated first when dirty.
void decay_exponential(FieldT<float>& out, const FieldT<float>& value,
                       const FieldT<float>& argument, float k, const RationalSpline& curve);
void decay_linear(FieldT<float>& out, const FieldT<float>& value, const FieldT<float>& argument,
                  float k, const RationalSpline& curve);
void emit_exponential(FieldT<float>& out, const FieldT<float>& value,
                      const FieldT<float>& argument, float k, const RationalSpline& curve);
void emit_linear(FieldT<float>& out, const FieldT<float>& value, const FieldT<float>& argument,
                 float k, const RationalSpline& curve);

}  // namespace nbx
