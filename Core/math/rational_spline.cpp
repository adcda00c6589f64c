/*
 * Evaluates and stores curves made of rational cubic pieces between knots, and turns them into
 * text, field operations and integral tables. Edits change only knots_ and raise dirty_; update()
 * later sorts the knots and derives segments_, biases_ and controls_ from them, so code that reads
 * these tables has to call it first. The field operations look the curve up per element.
 * Tabulation instead cuts each piece into nearly straight parts, hands them to a sampler that may
 * apply a map, and sums the samples into a running integral.
 */
#include "Core/math/rational_spline.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <locale>
#include <optional>
#include <sstream>

#include <boost/regex.hpp>

#include "Core/rendering/function1d.h"
#include "Core/util/common/exception.h"
#include "Core/util/system/log.h"

namespace nbx {

// ---- derived tables -------------------------------------------------------------

void RationalSpline::update() const {
    // Although const, this writes the cached tables and the knot ids, so a curve shared between
    // threads needs its update() done before they start reading it.
    if (!dirty_) return;
    const size_t n = knots_.size();
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    // Indices are sorted rather than the knots, because the edit methods address knots by their
    // stored position. The stable sort keeps knots of equal x in stored order, which decides which
    // of them is nudged to the right below.
    std::stable_sort(order.begin(), order.end(),
                     [this](size_t a, size_t b) { return knots_[a].x < knots_[b].x; });

    segments_.clear();
    biases_.clear();
    for (size_t l = 0; l < n; ++l) {
        Knot& k = knots_[order[l]];
        // The id is the knot's rank in x, which can differ from its stored index;
        // set_bias_from_slider() searches for it.
        k.id = static_cast<int32_t>(l);
        float x = k.x;
        if (l > 0 && x <= segments_[l - 1].x) {
            // Only the tables move; the stored knot keeps its x. Far from 0
            // the 1e-6 step is lost to rounding, so step at least one ulp to
            // keep the table strictly increasing.
            const float prev = segments_[l - 1].x;
            // The comparison uses the already moved neighbour, so a run of equal knots spreads out
            // one after another. Near x = 1000 neighbouring floats lie about 6e-5 apart, so there
            // the ulp step wins. The slopes below divide by these distances, which therefore must
            // not be zero.
            x = std::max(prev + 1e-6f, std::nextafter(prev, std::numeric_limits<float>::infinity()));
        }
        segments_.push_back({x, k.y, 0.0f, 0.0f});
        // Entry l belongs to the piece that starts at knot l. The last entry has no piece of its
        // own.
        biases_.push_back(k.bias_out);
    }

    // Slope of the chord between the two neighbours of knot l. It needs both, so the callers rule
    // out the first and last knot, whose smooth tangents stay 0.
    auto smooth = [this](size_t l) {
        const Segment& a = segments_[l - 1];
        const Segment& b = segments_[l + 1];
        return (b.y - a.y) / (b.x - a.x);
    };
    for (size_t l = 0; l < n; ++l) {
        const Knot& k = knots_[order[l]];
        Segment& s = segments_[l];
        // Tangents are measured as the change of y over the whole piece, not per unit of x; this
        // is why slopes are multiplied by the piece's length. A mode that matches none of the
        // cases leaves a flat tangent.
        float tin = 0.0f;
        if (l > 0) {
            const Segment& prev = segments_[l - 1];
            if (k.mode_in == MODE_DIFFERENCE)
                tin = s.y - prev.y;
            else if (k.mode_in == MODE_SMOOTH && l + 1 < n)
                tin = smooth(l) * (s.x - prev.x);
            else if (k.mode_in == MODE_SLOPE)
                tin = (s.x - prev.x) * k.slope_in;
            // The bias shifts strength between the two ends of a piece. At 0.5 both factors are 1;
            // at 0.8 the tangent at the right end is scaled by 1.6 and, further down, the one at
            // the left end by 0.4.
            tin = 2.0f * biases_[l - 1] * tin;
        }
        float tout = 0.0f;
        if (l + 1 < n) {
            const Segment& next = segments_[l + 1];
            if (k.mode_out == MODE_DIFFERENCE)
                tout = next.y - s.y;
            else if (k.mode_out == MODE_SMOOTH && l > 0)
                tout = smooth(l) * (next.x - s.x);
            else if (k.mode_out == MODE_SLOPE)
                tout = (next.x - s.x) * k.slope_out;
        }
        tout = 2.0f * (1.0f - biases_[l]) * tout;
        s.tangent_in = tin;
        s.tangent_out = tout;
    }

    controls_.clear();
    const float third = 0.33333334f;
    for (size_t l = 0; l < n; ++l) {
        const Segment& s = segments_[l];
        // Converts end tangents to the inner Bezier control values, a third of the tangent away
        // from the knot. For y going from 0 to 1 with difference tangents and bias 0.5, both
        // tangents are 1 and the inner values 1/3 and 2/3, a straight line. The first knot has no
        // piece to its left, so its control_in is just a 0 placeholder.
        controls_.push_back(
            {s.x, s.y, l > 0 ? s.y - s.tangent_in * third : 0.0f, s.y + s.tangent_out * third});
    }
    // Cleared last, so a rebuild cut short by an exception is done again on the next call.
    dirty_ = false;
}

// ---- text form ----------------------------------------------------------------------

namespace {

// The number at the start of s (leading white space skipped); none when no
// number begins there. Words such as "nan" or "inf" are no numbers here.
template <class N>
std::optional<N> leading_number(const std::string& s) {
    // A new stream takes the global locale, which might expect a decimal comma; the classic one
    // fixes the point. Only the start has to be a number: "1.5x" reads as 1.5, and for an integer
    // "2.7" reads as 2.
    std::istringstream in(s);
    in.imbue(std::locale::classic());
    N v{};
    if (!(in >> v)) return std::nullopt;
    return v;
}

// Text between knots holds only what separates them.
bool separates_knots(const std::string& text) {
    // Empty text passes too, so knots may follow each other without a comma, and an empty string
    // gives a curve without knots.
    return text.find_first_not_of(" \t\r\n,") == std::string::npos;
}

}  // namespace

// Parses in two steps: item_pattern finds each parenthesised group, then knot_pattern splits it
// into x, y, bias_out, mode_in and mode_out. The result is all or nothing: a single bad group or
// stray word is logged and gives a null pointer, never a partial curve. Slopes and bias_in are not
// part of the text and keep the defaults of Knot.
std::shared_ptr<RationalSpline> RationalSpline::from_string(const std::string& text) {
    try {
        // Compiled once, on the first call, and inside the try block so that a pattern error ends
        // in the handler below.
        static const boost::regex item_pattern(R"(\([^\)]+\),?)");
        static const boost::regex knot_pattern(R"(\(([^,]+),([^,]+),([^,]+),([^,]+),([^,]+)\),?)");
        auto curve = std::make_shared<RationalSpline>();
        auto refuse = [](const std::string& what) {
            log_message("Invalid knot string " + what, 3);
            return nullptr;
        };
        std::string::const_iterator rest = text.begin();
        for (boost::sregex_iterator it(text.begin(), text.end(), item_pattern), end; it != end;
             ++it) {
            // Anything else between the knots (a parenthesis never closed, a
            // word) makes the text something other than a curve.
            const std::string between(rest, (*it)[0].first);
            if (!separates_knots(between)) return refuse(between);
            // Marks the end of the accepted text. The next round checks the gap from here to its
            // own match, and the check after the loop covers the tail.
            rest = (*it)[0].second;
            const std::string item = it->str();
            boost::smatch m;
            if (!boost::regex_match(item, m, knot_pattern)) return refuse(item);
            const std::optional<double> x = leading_number<double>(m[1].str());
            const std::optional<double> y = leading_number<double>(m[2].str());
            const std::optional<double> bias = leading_number<double>(m[3].str());
            const std::optional<int32_t> mode_in = leading_number<int32_t>(m[4].str());
            const std::optional<int32_t> mode_out = leading_number<int32_t>(m[5].str());
            // A number beyond the float range reads as infinite; no curve
            // can be evaluated or tabulated through such a knot, nor through
            // one whose numbers are missing.
            Knot k;
            if (x) k.x = static_cast<float>(*x);
            if (y) k.y = static_cast<float>(*y);
            if (bias) k.bias_out = static_cast<float>(*bias);
            if (!x || !y || !bias || !mode_in || !mode_out || !std::isfinite(k.x) || !std::isfinite(k.y) ||
                !std::isfinite(k.bias_out))
                return refuse(item.substr(0, item.find_last_of(')') + 1) + ": not a finite number");
            k.mode_in = *mode_in;
            k.mode_out = *mode_out;
            curve->knots_.push_back(k);
            curve->dirty_ = true;
        }
        // The loop sees only text in front of a match, so an unclosed parenthesis at the end, or
        // text without any group, shows up here.
        const std::string after(rest, text.end());
        if (!separates_knots(after)) return refuse(after);
        return curve;
    } catch (const boost::regex_error& e) {
        // This handler has to come before the general one, since regex_error derives from
        // std::exception and would be caught there without its code.
        log_message(std::string(e.what()) + " code " + std::to_string(static_cast<int>(e.code())),
                    3);
    } catch (const std::exception& e) {
        log_message(std::string("Exception caught during RationalSpline::from_string ") + e.what(),
                    3);
    }
    return nullptr;
}

// Writes the knots in stored order, not sorted by x, with the fields from_string() reads. The
// stream's default precision gives six significant digits, and the classic locale keeps a decimal
// comma from being mistaken for a field separator.
std::string RationalSpline::to_string() const {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    for (size_t i = 0; i < knots_.size(); ++i) {
        const Knot& k = knots_[i];
        if (i > 0) out << ',';
        out << '(' << k.x << ',' << k.y << ',' << k.bias_out << ',' << k.mode_in << ','
            << k.mode_out << ')';
    }
    return out.str();
}

// ---- edits ------------------------------------------------------------------------------

int32_t RationalSpline::add_knot(float x, float y, int32_t mode_in, int32_t mode_out) {
    // The knot goes to the end whatever its x, since sorting is left to update(). The returned
    // value is the stored index, as the index setters expect, and holds until a knot stored before
    // it is removed.
    Knot k;
    k.x = x;
    k.y = y;
    k.mode_in = mode_in;
    k.mode_out = mode_out;
    knots_.push_back(k);
    dirty_ = true;
    return static_cast<int32_t>(knots_.size() - 1);
}

void RationalSpline::remove_knot(int32_t index) {
    // Knots stored after the removed one move down by one, so indices held by a caller must be
    // adjusted. An index out of range changes no knot.
    if (index >= 0 && index < knot_count()) knots_.erase(knots_.begin() + index);
    dirty_ = true;
}

void RationalSpline::set_knot_bias_in(int32_t index, float value) {
    if (index >= 0 && index < knot_count()) knots_[index].bias_in = value;
    dirty_ = true;
}

void RationalSpline::set_knot_bias_out(int32_t index, float value) {
    if (index >= 0 && index < knot_count()) knots_[index].bias_out = value;
    dirty_ = true;
}

// Takes the rank in x that update() last assigned, unlike the setters above, which take a stored
// index. The ids are not refreshed here, so after adding or removing knots the tables must be
// rebuilt before a rank is used.
void RationalSpline::set_bias_from_slider(int32_t id, float s) {
    if (id >= 0 && id < knot_count()) {
        const float b = bias_from_slider(s);
        for (Knot& k : knots_)
            if (k.id == id) k.bias_out = b;
    }
    dirty_ = true;
}

// Maps any finite slider position to a bias strictly between 0 and 1, symmetric about 0.5: s = 0
// gives 0.5, s = 1 gives 1 - 0.184 = 0.816 and s = -1 gives 0.184. The floor of 1e-6 keeps both
// the bias and its complement positive; they serve as weights that the subdivision divides by.
float bias_from_slider(float s) {
    const float a = std::max(0.5f * std::exp(-std::fabs(s)), 1e-6f);
    return s < 0.0f ? a : 1.0f - a;
}

// Smallest x, not y, over the stored knots. Reading these directly needs no sorted tables; an
// empty curve gives 0.
float RationalSpline::min_value() const {
    if (knots_.empty()) return 0.0f;
    float m = knots_[0].x;
    for (const Knot& k : knots_) m = std::min(m, k.x);
    return m;
}

// Works on the stored x as well, so when knots share the largest x this lies slightly below the
// last x in the tables, where the later ones were moved up.
float RationalSpline::max_value() const {
    if (knots_.empty()) return 0.0f;
    float m = knots_[0].x;
    for (const Knot& k : knots_) m = std::max(m, k.x);
    return m;
}

// ---- comparison and arithmetic ---------------------------------------------------

bool RationalSpline::operator==(const RationalSpline& other) const {
    // Compares the derived tables, so two curves are equal when they have the same shape, even if
    // their knots are stored in another order or reach the same tangents through different modes.
    // The floats must match exactly.
    if (knots_.size() != other.knots_.size()) return false;
    update();
    other.update();
    for (size_t i = 0; i < controls_.size(); ++i) {
        const Control& a = controls_[i];
        const Control& b = other.controls_[i];
        if (!(a.x == b.x && a.y == b.y && a.control_in == b.control_in &&
              a.control_out == b.control_out && biases_[i] == other.biases_[i]))
            return false;
    }
    return true;
}

bool RationalSpline::operator<(const RationalSpline& other) const {
    if (knots_.size() != other.knots_.size()) return knots_.size() < other.knots_.size();
    update();
    other.update();
    for (size_t i = 0; i < controls_.size(); ++i) {
        const Control& a = controls_[i];
        const Control& b = other.controls_[i];
        if (!(a.x < b.x && a.y < b.y && a.control_in < b.control_in &&
              a.control_out < b.control_out && biases_[i] < other.biases_[i]))
            return false;
    }
    return true;
}

RationalSpline& RationalSpline::operator*=(float s) {
    for (Knot& k : knots_) {
        k.x *= s;
        k.y *= s;
        k.slope_in *= s;
        k.slope_out *= s;
        k.bias_in *= s;
        k.bias_out *= s;
    }
    dirty_ = true;
    return *this;
}

// Knots are paired by stored index, not by x, and keep this curve's modes. Surplus knots of the
// other curve are appended unchanged. Adding a curve to itself leaves no surplus, so the vector
// never grows from its own elements.
RationalSpline& RationalSpline::operator+=(const RationalSpline& other) {
    const size_t common = std::min(knots_.size(), other.knots_.size());
    for (size_t i = 0; i < common; ++i) {
        Knot& k = knots_[i];
        const Knot& o = other.knots_[i];
        k.x += o.x;
        k.y += o.y;
        k.slope_in += o.slope_in;
        k.slope_out += o.slope_out;
        k.bias_in += o.bias_in;
        k.bias_out += o.bias_out;
    }
    for (size_t i = common; i < other.knots_.size(); ++i) knots_.push_back(other.knots_[i]);
    dirty_ = true;
    return *this;
}

RationalSpline& RationalSpline::operator-=(const RationalSpline& other) {
    const size_t common = std::min(knots_.size(), other.knots_.size());
    for (size_t i = 0; i < common; ++i) {
        Knot& k = knots_[i];
        const Knot& o = other.knots_[i];
        k.x -= o.x;
        k.y -= o.y;
        k.slope_in -= o.slope_in;
        k.slope_out -= o.slope_out;
        k.bias_in -= o.bias_in;
        k.bias_out -= o.bias_out;
    }
    dirty_ = true;
    return *this;
}

// ---- field operations -----------------------------------------------------------

namespace {

// Compares element counts because the loop in apply_curve() runs over flat storage with a single
// index. The line is passed in so that the exception names the operation that was called rather
// than this helper.
void check_sizes(const FieldT<float>& out, const FieldT<float>& value,
                 const FieldT<float>& argument, int line) {
    if (value.element_count() != out.element_count() ||
        argument.element_count() != out.element_count())
        throw FieldDimensionMismatchException(__FILE__, line);
}

// Runs op(v, L, k) over every element; L is the curve at the argument,
// clamped to 0 or more with NaN counting as 0.
template <class Op>
void apply_curve(FieldT<float>& out, const FieldT<float>& value, const FieldT<float>& argument,
                 float k, const RationalSpline& curve, Op op) {
    // Must happen before the parallel loop: a rebuild started from inside it would have several
    // threads writing the same tables.
    curve.update();
    const SplineTables spline = tables_of(curve);
    const float* v = value.data();
    const float* x = argument.data();
    float* o = out.data();
    const int64_t count = out.element_count();
#pragma omp parallel for schedule(static)
    // Each element is read before the same index is written and no other index is touched, so out
    // may be the same field as value or argument.
    for (int64_t e = 0; e < count; ++e) o[e] = op(v[e], spline.limit(x[e]), k);
}

}  // namespace

// This and the three operations after it differ only in the formula passed on. The size check has
// to come first, as the loop indexes all three fields by the count of out.
void decay_exponential(FieldT<float>& out, const FieldT<float>& value,
                       const FieldT<float>& argument, float k, const RationalSpline& curve) {
    check_sizes(out, value, argument, __LINE__);
    apply_curve(out, value, argument, k, curve,
                [](float v, float l, float r) { return formula::decay_exponential(v, l, r); });
}

void decay_linear(FieldT<float>& out, const FieldT<float>& value, const FieldT<float>& argument,
                  float k, const RationalSpline& curve) {
    check_sizes(out, value, argument, __LINE__);
    apply_curve(out, value, argument, k, curve,
                [](float v, float l, float r) { return formula::decay_linear(v, l, r); });
}

void emit_exponential(FieldT<float>& out, const FieldT<float>& value,
                      const FieldT<float>& argument, float k, const RationalSpline& curve) {
    check_sizes(out, value, argument, __LINE__);
    apply_curve(out, value, argument, k, curve,
                [](float v, float l, float r) { return formula::emit_exponential(v, l, r); });
}

void emit_linear(FieldT<float>& out, const FieldT<float>& value, const FieldT<float>& argument,
                 float k, const RationalSpline& curve) {
    check_sizes(out, value, argument, __LINE__);
    apply_curve(out, value, argument, k, curve,
                [](float v, float l, float r) { return formula::emit_linear(v, l, r); });
}

// ---- running integrals ----------------------------------------------------------

namespace {

// Deep enough for any finite curve at the tolerances in use; it stops a
// zero, NaN or unreachable tolerance from recursing without end.
constexpr int kMaxSubdivisionDepth = 16;

// Adaptive subdivision of one rational cubic piece (control values p, weights
// w) over x in [a, b] until each part is flat within eps; flat parts go to
// the sampler as straight pieces.
template <class T>
bool subdivide_segment(TransferSampler<T>& sampler, const float p[4], const float w[4], float a,
                       float b, float eps, int depth = 0) {
    // Extends the tangent at each end across the whole piece and measures how far it misses the
    // opposite end value. For 0, 1/3, 2/3, 1 both misses are 0 and the piece is flat; for 0, 0, 1,
    // 1 both are 1, so it is split unless eps is at least 1.
    const bool flat = std::fabs(p[0] - (p[3] - 3.0f * (p[3] - p[2]))) <= eps &&
                      std::fabs(p[3] - (p[0] + 3.0f * (p[1] - p[0]))) <= eps;
    // Sixteen halvings limit a piece to 65536 parts. A false result from the sampler is passed up
    // and ends the subdivision of this piece.
    if (flat || depth >= kMaxSubdivisionDepth) return sampler.add_segment(a, p[0], b, p[3]);

    // de Casteljau at t = 1/2 on the homogeneous values (w p, w)
    const float q01 = (w[0] * p[0] + w[1] * p[1]) / 2.0f;
    const float q12 = (w[1] * p[1] + w[2] * p[2]) / 2.0f;
    const float q23 = (w[2] * p[2] + w[3] * p[3]) / 2.0f;
    const float q012 = (q01 + q12) / 2.0f;
    const float q123 = (q12 + q23) / 2.0f;
    const float q0123 = (q012 + q123) / 2.0f;
    const float w01 = (w[0] + w[1]) / 2.0f;
    const float w12 = (w[1] + w[2]) / 2.0f;
    const float w23 = (w[2] + w[3]) / 2.0f;
    const float w012 = (w01 + w12) / 2.0f;
    const float w123 = (w12 + w23) / 2.0f;
    const float w0123 = (w012 + w123) / 2.0f;
    // Along a piece x grows linearly with the parameter and only y is rational, so t = 1/2 lies at
    // the middle of the x range.
    const float mid = (a + b) / 2.0f;

    // The homogeneous values are divided by these weights, so a half is followed only if its
    // weights are positive. With weights 1, 1, 0, 0 the left half has 1, 1, 0.75, 0.5 and is
    // followed, while the right one has w23 = 0 and adds no samples. Such a half still counts as
    // success.
    if (w01 > 0.0f && w012 > 0.0f) {
        if (w0123 <= 0.0f) return true;
        const float lp[4] = {p[0], q01 / w01, q012 / w012, q0123 / w0123};
        const float lw[4] = {w[0], w01, w012, w0123};
        // The left half goes first so that samples arrive in order of rising x, which the
        // summation in tabulate_curve() relies on.
        if (!subdivide_segment(sampler, lp, lw, a, mid, eps, depth + 1)) return false;
    }
    if (w0123 > 0.0f && w123 > 0.0f && w23 > 0.0f) {
        const float rp[4] = {q0123 / w0123, q123 / w123, q23 / w23, p[3]};
        const float rw[4] = {w0123, w123, w23, w[3]};
        return subdivide_segment(sampler, rp, rw, mid, b, eps, depth + 1);
    }
    return true;
}

// Fills out with the integral of the curve, or of the map applied to the curve's y, at evenly
// spaced x. It first collects samples of the integrand and then sums trapezoids between them. The
// map must be a different object from out, because it is still evaluated after out's range has
// been overwritten.
template <class T>
void tabulate_curve(const RationalSpline& curve, const DiscreteFunction1D<T>* map,
                    float tolerance, DiscreteFunction1D<T>& out, int32_t resolution) {
    using V = Function1DValue<T>;
    constexpr int C = V::components;
    curve.update();
    // The integrand at one x. Without a map, y is copied into each component.
    auto f = [&](double x) {
        const float y = curve.evaluate(static_cast<float>(x));
        return map ? map->evaluate(y) : V::splat(y);
    };

    const auto& ctl = curve.controls();
    if (ctl.size() >= 2) {
        // Checked before sampling: a mapped sampler follows its map's
        // spacing, so the samples of a range too wide for the table would
        // exhaust memory first. NaN and infinite counts fail the test too.
        const double lo = ctl.front().x, hi = ctl.back().x;
        // Entries needed for the knot range: knots from x = 0 to 2.5 at 64 per unit need 160. The
        // exception is thrown before out is touched, so a refused curve leaves the caller's table
        // as it was.
        const double want = std::ceil(static_cast<double>(resolution) * (hi - lo));
        if (!(want <= static_cast<double>(RationalSpline::kMaxTableEntries))) {
            std::ostringstream text;
            text.imbue(std::locale::classic());
            text << "RationalSpline::tabulate: the knots from x = " << lo << " to " << hi << " need " << want
                 << " table entries at " << resolution << " per unit, more than the "
                 << RationalSpline::kMaxTableEntries << " a table may hold";
            throw Exception(text.str(), __FILE__, __LINE__, "Exception");
        }
    }
    TransferSampler<T> sampler(map);
    const auto& bias = curve.biases();
    for (size_t i = 0; i + 1 < ctl.size(); ++i) {
        const float w = bias[i];
        const float p[4] = {ctl[i].y, ctl[i].control_out, ctl[i + 1].control_in, ctl[i + 1].y};
        // Both control values at one end share a weight. At bias 0.5 all four weights are equal
        // and the piece is an ordinary cubic; a larger bias pulls the curve towards its left end.
        const float wt[4] = {w, w, 1.0f - w, 1.0f - w};
        subdivide_segment(sampler, p, wt, ctl[i].x, ctl[i + 1].x, tolerance);
    }

    const uint64_t ns = sampler.count();
    // Fewer than two samples span no interval, as with an empty curve or a single knot. The table
    // then becomes one zero entry of width 0.
    if (ns < 2) {
        out.x_min = out.x_max = out.width = 0.0;
        out.slope_low = out.slope_high = f(0.0);
        out.values.assign(1, V::splat(0.0f));
        return;
    }
    const TransferSample<T>* s = sampler.samples();
    const double x_min = std::min(s[0].x, s[ns - 1].x);
    const double x_max = std::max(s[0].x, s[ns - 1].x);
    const double want = std::ceil(static_cast<double>(resolution) * (x_max - x_min));
    out.x_min = x_min;
    out.x_max = x_max;
    out.width = x_max - x_min;
    // At least two entries, because the spacing below divides by n - 1.
    const size_t n = want > 2.0 ? static_cast<size_t>(want) : 2;
    // The table holds an integral, so its slope at either end is the integrand there.
    out.slope_low = f(out.x_min);
    out.slope_high = f(out.x_max);
    out.values.resize(n);

    // Running trapezoid sum from 0, the integrand held at its first value
    // below x_min.
    double sum[C];
    double prev_f[C];
    for (int c = 0; c < C; ++c) {
        // With x_min = 2 and a first value of 3 the sum starts at 6, the area between 0 and 2.
        // With x_min = -1 it starts at -3, so entries on both sides of 0 share the same origin.
        sum[c] = out.x_min * static_cast<double>(V::at(out.slope_low, c));
        prev_f[c] = V::at(s[0].value, c);
        V::at(out.values[0], c) = static_cast<float>(sum[c]);
    }
    double prev_x = s[0].x;
    uint64_t next = 1;
    for (size_t j = 1; j < n; ++j) {
        const double xj = out.x_min + out.width * static_cast<double>(j) / static_cast<double>(n - 1);
        // Adds the whole intervals that end before xj. The index next only moves forward, so the
        // samples are walked once for the entire table.
        for (; next < ns && s[next].x < xj; ++next) {
            const double dx = s[next].x - prev_x;
            for (int c = 0; c < C; ++c) {
                const double fv = V::at(s[next].value, c);
                sum[c] += dx * (prev_f[c] + fv) / 2.0;
                prev_f[c] = fv;
            }
            prev_x = s[next].x;
        }
        // Adds the remaining stretch up to xj, which usually ends inside a sample interval.
        // Samples (0, 0) and (1, 2) with entries at 0, 0.5 and 1 give fj = 1 and a sum of 0.25,
        // then fj = 2 and a sum of 0.25 + 0.75 = 1, the exact area.
        const double dx = xj - prev_x;
        for (int c = 0; c < C; ++c) {
            double fj = prev_f[c];
            // Interpolates only when there is a sample ahead at a larger x. This avoids a division
            // by zero, and past the last sample the integrand keeps its last value.
            if (next < ns && s[next].x > prev_x) {
                const double fn = V::at(s[next].value, c);
                fj = prev_f[c] + (fn - prev_f[c]) * (xj - prev_x) / (s[next].x - prev_x);
            }
            sum[c] += dx * (prev_f[c] + fj) / 2.0;
            prev_f[c] = fj;
            V::at(out.values[j], c) = static_cast<float>(sum[c]);
        }
        // The table point becomes the new starting point. It lies on the line between the two
        // samples, so interpolating onwards from it stays on that line.
        prev_x = xj;
    }
}

}  // namespace

// The three public forms differ only in the value type of map and out. A null map tabulates the
// curve's own y.
void RationalSpline::tabulate(const DiscreteFunction1D<float>* map, float tolerance,
                              DiscreteFunction1D<float>& out, int32_t resolution) const {
    tabulate_curve(*this, map, tolerance, out, resolution);
}

void RationalSpline::integrate_colour(const DiscreteFunction1D<Vec3f>* map, float tolerance,
                                      DiscreteFunction1D<Vec3f>& out, int32_t resolution) const {
    tabulate_curve(*this, map, tolerance, out, resolution);
}

void RationalSpline::tabulate_rgba(const DiscreteFunction1D<Vec4f>* map, float tolerance,
                                   DiscreteFunction1D<Vec4f>& out, int32_t resolution) const {
    tabulate_curve(*this, map, tolerance, out, resolution);
}

}  // namespace nbx
