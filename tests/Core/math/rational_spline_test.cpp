/*
 * Checks a piecewise rational cubic curve from its smallest edits up to the tables integrated from
 * it. Edits to the knots mark a curve dirty, and update() then sorts the knots and rebuilds the
 * segment, control and bias tables that the tests read. Expected values come from hand-worked
 * numbers, from an independent Bezier evaluation of the same control table, or from numerical
 * integration. The later groups use the curve as a limit in per-element field operations and as
 * the integrand of tables that continue past their ends by a slope.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "Core/math/rational_spline.h"
#include "Core/rendering/function1d.h"
#include "Core/util/common/exception.h"
#include "Core/util/system/log.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_env.h"

using namespace nbx;

namespace {

// Knots (0,0) and (1,1) make the plain difference 1, so the tangents show the bias scaling alone:
// 2 (1 - b) leaving the first knot and 2 b entering the second. The default 0.5 makes both 1 and
// the curve a straight line.
RationalSpline two_knots(float bias_out0 = 0.5f) {
    RationalSpline s;
    s.add_knot(0.0f, 0.0f, 0, 0);
    s.add_knot(1.0f, 1.0f, 0, 0);
    s.set_knot_bias_out(0, bias_out0);
    s.update();
    return s;
}

// The curve as a rational cubic Bezier per segment, from its control table:
// control values (y0, control_out0, control_in1, y1), weights (w, w, v, v).
float bezier_reference(const RationalSpline& s, float x) {
    // These tables are built by update(), so the caller must pass an updated curve with at least
    // one knot; front() and back() have no meaning on an empty table.
    const auto& c = s.controls();
    const auto& b = s.biases();
    if (x <= c.front().x) return c.front().y;
    if (x >= c.back().x) return c.back().y;
    // The two returns above leave x strictly between the first and last knot, so the search stops
    // at the last entry at the latest. An x equal to an inner knot picks the segment that ends
    // there.
    size_t i = 1;
    while (x > c[i].x) ++i;
    const double t = (x - c[i - 1].x) / double(c[i].x - c[i - 1].x);
    // The left knot's outgoing bias weights the first two control values and its complement the
    // last two. At 0.5 all four weights agree, the denominator is constant and the segment is an
    // ordinary cubic.
    const double w = b[i - 1], v = 1.0 - w;
    const double p[4] = {c[i - 1].y, c[i - 1].control_out, c[i].control_in, c[i].y};
    const double wt[4] = {w, w, v, v};
    const double basis[4] = {(1 - t) * (1 - t) * (1 - t), 3 * t * (1 - t) * (1 - t),
                             3 * t * t * (1 - t), t * t * t};
    double num = 0, den = 0;
    for (int k = 0; k < 4; ++k) {
        num += basis[k] * wt[k] * p[k];
        den += basis[k] * wt[k];
    }
    return static_cast<float>(num / den);
}

// Simpson's rule over [a, b].
double integrate(const std::function<double(double)>& f, double a, double b, int n = 2000) {
    // Simpson's weights 1, 4, 2, ..., 4, 1 need an even n. With a equal to b the step is 0 and so
    // is the result, which the tabulation test relies on at its first knot.
    const double h = (b - a) / n;
    double s = f(a) + f(b);
    for (int i = 1; i < n; ++i) s += f(a + i * h) * (i % 2 ? 4 : 2);
    return s * h / 3;
}

}  // namespace

TEST(RationalSpline, EvaluationExamples) {
    // Never updated and without knots, yet evaluation must give 0 instead of reading an empty
    // table.
    const RationalSpline empty;
    EXPECT_EQ(empty.evaluate(0.3f), 0.0f);
    EXPECT_EQ(empty.to_string(), "");

    RationalSpline one;
    // A single knot has no segment, so its y holds to the left, at the knot and to the right
    // alike.
    one.add_knot(2.0f, 3.0f, 1, 1);
    one.update();
    for (float x : {-5.0f, 2.0f, 7.0f}) EXPECT_EQ(one.evaluate(x), 3.0f);

    const RationalSpline even = two_knots();
    EXPECT_EQ(even.segments()[0].tangent_out, 1.0f);
    EXPECT_EQ(even.segments()[1].tangent_in, 1.0f);
    EXPECT_EQ(even.evaluate(0.5f), 0.5f);
    EXPECT_EQ(even.evaluate(0.25f), 0.25f);
    EXPECT_EQ(even.evaluate(-1.0f), 0.0f);  // end values outside the knots
    EXPECT_EQ(even.evaluate(2.0f), 1.0f);

    const RationalSpline leaning = two_knots(0.25f);
    EXPECT_EQ(leaning.segments()[0].tangent_out, 1.5f);
    EXPECT_EQ(leaning.segments()[1].tangent_in, 0.5f);
    EXPECT_EQ(leaning.evaluate(0.0f), 0.0f);
    // Traced through the Bezier form at t = 0.5: the control values are 0, 0.5, 0.8333, 1 with
    // weights 0.25, 0.25, 0.75, 0.75. The weighted sum is 0.375 over 0.5, which is 0.75, where
    // equal weights and tangents gave 0.5.
    EXPECT_FLOAT_EQ(leaning.evaluate(0.5f), 0.75f);
    EXPECT_FLOAT_EQ(leaning.evaluate(1.0f), 1.0f);
}

TEST(RationalSpline, TangentModes) {
    // Middle knot of (0,0), (1,1), (3,5) with the given modes and biases.
    // Knots carry zero given slopes (no edit sets them), so mode 2 gives 0.
    const struct {
        // Tangents are measured per segment, not per unit of x. Mode 0 takes the y differences 1 -
        // 0 = 1 and 5 - 1 = 4. Mode 1 takes the slope 5/3 across both neighbours times each
        // segment's width, 1 and 2, giving 5/3 and 10/3. The last row scales these by 2 * 0.1 on
        // either side, giving 1/3 and 2/3.
        int32_t mode_in, mode_out;
        float bias_left, bias_mid;
        float tangent_in, tangent_out;
    } cases[] = {
        {0, 0, 0.5f, 0.5f, 1.0f, 4.0f},          // differences to the neighbours
        {1, 1, 0.5f, 0.5f, 5.0f / 3, 10.0f / 3},  // slope through both neighbours
        {2, 2, 0.5f, 0.5f, 0.0f, 0.0f},
        {7, -1, 0.5f, 0.5f, 0.0f, 0.0f},          // unknown modes
        {0, 0, 0.25f, 0.75f, 0.5f, 2.0f},         // scaled by 2 b_left and 2 (1 - b_mid)
        {1, 1, 0.1f, 0.9f, 1.0f / 3, 2.0f / 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mode_in << "/" << c.mode_out << " " << c.bias_left);
        RationalSpline s;
        s.add_knot(3, 5, 1, 1);  // list order differs from x order
        s.add_knot(0, 0, 1, 1);
        const int32_t mid = s.add_knot(1, 1, c.mode_in, c.mode_out);
        // Ids follow the order of adding, so id 1 is the knot at (0,0), the left neighbour. Its
        // outgoing bias governs the segment that enters the middle knot.
        s.set_knot_bias_out(1, c.bias_left);
        s.set_knot_bias_out(mid, c.bias_mid);
        s.update();
        // The tables are in x order after update(), so index 1 is the middle knot although it was
        // added last.
        const auto& seg = s.segments();
        EXPECT_FLOAT_EQ(seg[1].tangent_in, c.tangent_in);
        EXPECT_FLOAT_EQ(seg[1].tangent_out, c.tangent_out);
        EXPECT_EQ(seg[0].tangent_in, 0.0f);  // outer ends
        EXPECT_EQ(seg[2].tangent_out, 0.0f);
        EXPECT_EQ(s.controls()[0].control_in, 0.0f);
        // Control values lie a third of the tangent away from the knot's y, which is 1 here. In
        // the first case that gives 1 - 1/3 on the way in and 1 + 4/3 on the way out.
        EXPECT_FLOAT_EQ(s.controls()[1].control_in, 1.0f - seg[1].tangent_in * 0.33333334f);
        EXPECT_FLOAT_EQ(s.controls()[1].control_out, 1.0f + seg[1].tangent_out * 0.33333334f);
        EXPECT_EQ(s.biases()[0], c.bias_left);
    }
}

TEST(RationalSpline, EvaluationMatchesTheRationalBezierForm) {
    RationalSpline s;
    s.add_knot(0.0f, 0.2f, 0, 1);
    s.add_knot(0.7f, 1.5f, 1, 1);
    s.add_knot(1.1f, -0.4f, 1, 0);
    s.add_knot(2.5f, 0.9f, 0, 0);
    // Biases below, at and above 0.5 make the three segments lean each way, with a plain cubic
    // between them.
    s.set_knot_bias_out(0, 0.3f);
    s.set_knot_bias_out(1, 0.5f);
    s.set_knot_bias_out(2, 0.85f);
    s.update();
    // Samples run from -0.1 to 2.7, past the knots at 0 and 2.5, so the held end values are
    // compared as well.
    for (int i = -10; i <= 270; ++i) {
        const float x = i * 0.01f;
        EXPECT_NEAR(s.evaluate(x), bezier_reference(s, x), 2e-5f) << x;
    }
    // Each segment passes through its knots.
    for (const auto& k : s.knots()) EXPECT_NEAR(s.evaluate(k.x), k.y, 1e-6f);
}

TEST(RationalSpline, UpdateOrdersAndSeparatesKnots) {
    RationalSpline s;
    s.add_knot(1.0f, 1.0f, 0, 0);
    s.add_knot(0.0f, 0.0f, 0, 0);
    EXPECT_TRUE(s.dirty());
    s.update();
    EXPECT_FALSE(s.dirty());
    // update() sorts knots() by x, so the knot added second comes first. Code that keeps hold of a
    // knot across an update must use its id, not its index.
    EXPECT_EQ(s.knots()[0].id, 1);
    EXPECT_EQ(s.knots()[1].id, 0);
    // The text keeps the order in which the knots were added, even though knots() is now sorted by
    // x.
    EXPECT_EQ(s.to_string(), "(1,1,0.5,0,0),(0,0,0.5,0,0)");

    // Equal x: the later knot moves 1e-6 right in the tables only.
    RationalSpline d;
    d.add_knot(0.5f, 0.0f, 1, 1);
    d.add_knot(0.5f, 1.0f, 1, 1);
    d.add_knot(0.5f, 2.0f, 1, 1);
    d.update();
    EXPECT_EQ(d.segments()[1].x, 0.5f + 1e-6f);
    // Each knot is pushed past the already shifted one before it, so the third moves two steps.
    // The expected value repeats the two float additions so that it rounds the same way.
    EXPECT_EQ(d.segments()[2].x, 0.5f + 1e-6f + 1e-6f);
    EXPECT_EQ(d.knots()[1].x, 0.5f);

    // Far from 0 a step of 1e-6 is lost to rounding; the tables must still
    // increase, or smooth tangents divide by zero.
    RationalSpline far;
    // Near 1000 neighbouring floats are about 6.1e-5 apart, so adding 1e-6 gives 1000 again. Mode
    // 1 is used because its slope divides by the distance between knots.
    for (float y : {0.0f, 1.0f, 2.0f, 3.0f}) far.add_knot(1000.0f, y, 1, 1);
    far.update();
    for (size_t i = 1; i < far.segments().size(); ++i)
        EXPECT_GT(far.segments()[i].x, far.segments()[i - 1].x);
    for (const auto& seg : far.segments()) {
        EXPECT_TRUE(std::isfinite(seg.tangent_in));
        EXPECT_TRUE(std::isfinite(seg.tangent_out));
    }
    // 1000.0001f rounds to two float steps above 1000, so it can fall among the separated knots,
    // where a segment is only a few representable values wide.
    for (float x : {999.0f, 1000.0f, 1000.0001f, 1001.0f}) EXPECT_TRUE(std::isfinite(far.evaluate(x)));
}

TEST(RationalSpline, TextForm) {
    // The five numbers of an item are x, y, outgoing bias, incoming mode and outgoing mode. The
    // incoming bias is not in the text and reads 0.5 after parsing.
    const auto s = RationalSpline::from_string("(0,0.25,0.5,0,1),(1.5,-2,0.125,2,0)");
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->dirty());
    ASSERT_EQ(s->knot_count(), 2);
    const auto& k = s->knots()[1];
    EXPECT_EQ(k.x, 1.5f);
    EXPECT_EQ(k.y, -2.0f);
    EXPECT_EQ(k.bias_out, 0.125f);
    EXPECT_EQ(k.bias_in, 0.5f);
    EXPECT_EQ(k.mode_in, 2);
    EXPECT_EQ(k.mode_out, 0);
    EXPECT_EQ(s->to_string(), "(0,0.25,0.5,0,1),(1.5,-2,0.125,2,0)");

    RationalSpline r;
    r.add_knot(0.1f, 1.0f / 3.0f, 1, 1);
    r.add_knot(1e-7f, 123456789.0f, 0, 2);
    // Numbers are written with six significant digits, so saving and reading a curve again can
    // change it slightly: 123456789 comes back as 123457000.
    EXPECT_EQ(r.to_string(), "(0.1,0.333333,0.5,1,1),(1e-07,1.23457e+08,0.5,0,2)");

    const struct {
        const char* text;
        int knots;
    } ok[] = {
        {"(0,0,0.5,1,1) (1,1,0.5,1,1)", 2},  // blanks between items
        {"", 0},
        {" , ", 0},
        {"( 2 , 7x,0.5,1.9,3abc)", 1},       // leading blanks skipped, numbers read from the front
    };
    for (const auto& c : ok) {
        const auto p = RationalSpline::from_string(c.text);
        ASSERT_TRUE(p) << c.text;
        EXPECT_EQ(p->knot_count(), c.knots) << c.text;
    }
    const auto odd = RationalSpline::from_string("( 2 , 7x,0.5,1.9,3abc)");
    EXPECT_EQ(odd->knots()[0].x, 2.0f);
    EXPECT_EQ(odd->knots()[0].y, 7.0f);
    // Modes are read as integers, so 1.9 stops at the point and gives 1, just as 3abc gives 3.
    EXPECT_EQ(odd->knots()[0].mode_in, 1);
    EXPECT_EQ(odd->knots()[0].mode_out, 3);
}

// Text that is no curve never reads as zeros or as an empty curve: it is
// refused with one error line naming what is wrong.
TEST(RationalSpline, TextThatIsNoCurveIsLoggedAndGivesNull) {
    // The logged text is the offending part, not the whole input: the bad item, an item left open,
    // or the stray character between two items. A field must begin with a number, so x alone is
    // refused where 7x reads as 7.
    const struct {
        const char* text;
        const char* logged;
    } cases[] = {
        {"(nan,0,0.5,1,1)", "(nan,0,0.5,1,1): not a finite number"},
        {"(0,0,0.5,1,1),(1,inf,0.5,1,1)", "(1,inf,0.5,1,1): not a finite number"},
        {"(0,0,-inf,1,1)", "(0,0,-inf,1,1): not a finite number"},
        {"(0,0,0.5,nan,1)", "(0,0,0.5,nan,1): not a finite number"},
        {"( 2 , x,0.5,1,abc)", "( 2 , x,0.5,1,abc): not a finite number"},
        {"((((", "(((("},
        {"no items here", "no items here"},
        {"(0,0,0.5,1,1),(1,1,0.5,1,1", "(1,1,0.5,1,1"},
        {"(0,0,0.5,1,1);(1,1,0.5,1,1)", ";"},
    };
    for (const auto& c : cases) {
        // Each case gets its own capture, and comparing the whole list demands exactly one error,
        // so neither a second message nor a missing one passes.
        test::LogCapture log;
        EXPECT_EQ(RationalSpline::from_string(c.text), nullptr) << c.text;
        EXPECT_EQ(log.errors(), std::vector<std::string>{std::string("Invalid knot string ") + c.logged}) << c.text;
    }
}

TEST(RationalSpline, InvalidKnotStringIsLoggedAndGivesNull) {
    // One item with too few or too many numbers refuses the whole text; the valid knot before it
    // is not returned as a shorter curve.
    EXPECT_EQ(RationalSpline::from_string("(0,0,0.5,1,1),(1,2,3)"), nullptr);
    EXPECT_EQ(RationalSpline::from_string("(0,0,0.5,1,1,7)"), nullptr);
    // The log file can hold other messages too, so the test searches for the line. Starting the
    // pattern at the closing bracket of the prefix and ending it with the newline pins the
    // complete message.
    const std::string log = test::read_file(log_file_path());
    EXPECT_NE(log.find("] Invalid knot string (1,2,3)\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] Invalid knot string (0,0,0.5,1,1,7)\n"), std::string::npos) << log;
}

// A number beyond the float range reads as infinite: no such knot is kept.
TEST(RationalSpline, NonFiniteKnotIsLoggedAndGivesNull) {
    // The largest float is about 3.4e38, so 1e39 overflows. The three texts put the overflow in x,
    // in y and in the bias.
    for (const char* text : {"(0,0,0.5,1,1),(1e39,1,0.5,1,1)", "(0,-1e39,0.5,1,1)", "(0,0,1e40,1,1)"}) {
        EXPECT_EQ(RationalSpline::from_string(text), nullptr) << text;
    }
    const std::string log = test::read_file(log_file_path());
    EXPECT_NE(log.find("] Invalid knot string (1e39,1,0.5,1,1): not a finite number\n"), std::string::npos) << log;
    // The widest float still reads.
    const auto wide = RationalSpline::from_string("(0,0,0.5,1,1),(3e38,1,0.5,1,1)");
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->knot_count(), 2);
}

TEST(RationalSpline, BiasFromSlider) {
    // The slider maps to 0.5 e^s below zero and to 1 - 0.5 e^-s above it, which meet at 0.5. For s
    // = -1 that is 0.5 * 0.3679 = 0.1839. The far ends are held 1e-6 away from 0 and 1, so neither
    // pair of weights in a segment vanishes.
    const struct {
        float s, bias;
    } cases[] = {{0.0f, 0.5f},           {-1.0f, 0.18393972f}, {1.0f, 0.81606028f},
                 {-100.0f, 1e-6f},       {100.0f, 1.0f - 1e-6f}, {-0.5f, 0.30326533f}};
    for (const auto& c : cases) EXPECT_FLOAT_EQ(bias_from_slider(c.s), c.bias) << c.s;

    RationalSpline s = two_knots();
    s.set_bias_from_slider(0, -1.0f);  // id 0 is the knot at x = 0
    EXPECT_FLOAT_EQ(s.knots()[0].bias_out, 0.18393972f);
    EXPECT_TRUE(s.dirty());
    // An unknown id changes nothing, so the second knot keeps its default bias.
    s.set_bias_from_slider(2, 5.0f);  // no such id
    EXPECT_FLOAT_EQ(s.knots()[1].bias_out, 0.5f);
}

TEST(RationalSpline, EditsRangeComparisonAndArithmetic) {
    RationalSpline s;
    EXPECT_EQ(s.min_value(), 0.0f);
    EXPECT_EQ(s.max_value(), 0.0f);
    s.add_knot(0.5f, 7.0f, 0, 0);
    s.add_knot(-2.0f, -9.0f, 0, 0);
    s.add_knot(3.0f, 1.0f, 0, 0);
    EXPECT_EQ(s.min_value(), -2.0f);  // the knot x range
    EXPECT_EQ(s.max_value(), 3.0f);
    s.remove_knot(7);
    EXPECT_EQ(s.knot_count(), 3);
    // Removal goes by id: id 0 is the knot at 0.5, and the one at -2 moves to the front. The
    // unknown id 7 above removed nothing.
    s.remove_knot(0);
    EXPECT_EQ(s.knot_count(), 2);
    EXPECT_EQ(s.knots()[0].x, -2.0f);

    const RationalSpline a = two_knots();
    RationalSpline b = two_knots();
    EXPECT_TRUE(a == b);
    b.set_knot_bias_out(0, 0.4f);  // dirty: comparison updates it first
    EXPECT_FALSE(a == b);
    EXPECT_FALSE(a == RationalSpline());
    // Equality compares float values, and NaN equals nothing, so even a curve compared with itself
    // is unequal.
    RationalSpline nan;
    nan.add_knot(0, std::numeric_limits<float>::quiet_NaN(), 0, 0);
    EXPECT_FALSE(nan == nan);

    // With no knots there is no element that could fail the comparison, so two empty curves are
    // each less than the other. The operator is an elementwise bound, not an ordering to sort by.
    EXPECT_TRUE(RationalSpline() < RationalSpline());
    EXPECT_TRUE(RationalSpline() < a);  // fewer knots
    EXPECT_FALSE(a < a);
    RationalSpline above;
    above.add_knot(1.0f, 1.0f, 0, 0);
    above.add_knot(2.0f, 2.5f, 0, 0);
    above.set_knot_bias_out(0, 0.6f);
    above.set_knot_bias_out(1, 0.6f);
    // Every control float and bias must be strictly smaller; knot 0's
    // control_in is 0 in both.
    EXPECT_FALSE(a < above);

    RationalSpline sum = two_knots();
    RationalSpline longer = two_knots();
    longer.add_knot(2.0f, 5.0f, 0, 0);
    // Arithmetic pairs knots by index and adds x, y and bias alike: the second knot becomes x = 1
    // + 1 = 2 with bias 0.5 + 0.5 = 1. The third has no partner and is copied from the longer
    // curve.
    sum += longer;
    ASSERT_EQ(sum.knot_count(), 3);
    EXPECT_EQ(sum.knots()[1].x, 2.0f);
    EXPECT_EQ(sum.knots()[1].bias_out, 1.0f);
    EXPECT_EQ(sum.knots()[2].y, 5.0f);
    sum -= longer;
    EXPECT_EQ(sum.knot_count(), 3);
    EXPECT_EQ(sum.knots()[1].x, 1.0f);
    RationalSpline diff = two_knots();
    // Subtraction does not bring in the longer curve's extra knot, unlike addition. The paired
    // biases cancel to 0, and scaling by 3 leaves them there.
    diff -= longer;
    EXPECT_EQ(diff.knot_count(), 2);
    diff *= 3.0f;
    EXPECT_EQ(diff.knots()[0].bias_in, 0.0f);
    sum *= 2.0f;
    EXPECT_EQ(sum.knots()[1].x, 2.0f);
    EXPECT_EQ(sum.knots()[1].bias_in, 1.0f);
    EXPECT_EQ(sum.knots()[2].x, 0.0f);  // the third knot was subtracted too
    EXPECT_TRUE(sum.dirty());
}

namespace {

using FieldOp = void (*)(FieldT<float>&, const FieldT<float>&, const FieldT<float>&, float,
                         const RationalSpline&);

// One knot evaluates to its own y everywhere, so the limit does not depend on the argument field.
RationalSpline constant_curve(float value) {
    RationalSpline c;
    c.add_knot(0.0f, value, 0, 0);
    return c;  // left dirty: the operations update it
}

}  // namespace

TEST(RationalSplineFieldOps, DecayAndEmitPerElement) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Linear emission is min(v, k, L) and exponential emission is k min(v, L); decay is v minus
    // the matching emission. With v = 2, k = 0.5 and L = 1 the exponential pair gives 0.5 and 1.5,
    // which shows that the limit applies before the factor k.
    const struct {
        const char* name;
        FieldOp op;
        float v, k, limit, want;
    } cases[] = {
        {"emit_linear", emit_linear, 2.0f, 0.5f, 3.0f, 0.5f},
        {"decay_linear", decay_linear, 2.0f, 0.5f, 3.0f, 1.5f},
        {"emit_linear", emit_linear, 0.2f, 0.5f, 3.0f, 0.2f},
        {"decay_linear", decay_linear, 0.2f, 0.5f, 3.0f, 0.0f},
        {"emit_linear", emit_linear, 2.0f, 0.5f, 0.25f, 0.25f},
        {"emit_exponential", emit_exponential, 2.0f, 0.5f, 3.0f, 1.0f},
        {"decay_exponential", decay_exponential, 2.0f, 0.5f, 3.0f, 1.0f},
        {"emit_exponential", emit_exponential, 2.0f, 0.5f, 1.0f, 0.5f},
        {"decay_exponential", decay_exponential, 2.0f, 0.5f, 1.0f, 1.5f},
        // a negative or NaN curve value limits to 0
        {"emit_exponential", emit_exponential, 2.0f, 0.5f, -1.0f, 0.0f},
        {"decay_exponential", decay_exponential, 2.0f, 0.5f, nan, 2.0f},
        {"emit_linear", emit_linear, 2.0f, 0.5f, nan, 0.0f},
        {"decay_linear", decay_linear, 2.0f, 0.5f, -3.0f, 2.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " v=" << c.v << " L=" << c.limit);
        FieldT<float> out(3, 2, 2), v(3, 2, 2), x(3, 2, 2);
        v.fill(c.v);
        x.fill(0.5f);
        // No expected result is -7, so an element that the operation skips shows up in the loop
        // below.
        out.fill(-7.0f);
        c.op(out, v, x, c.k, constant_curve(c.limit));
        // every stored element, row padding included
        for (int64_t e = 0; e < out.element_count(); ++e) ASSERT_EQ(out.data()[e], c.want) << e;
    }
}

TEST(RationalSplineFieldOps, CurveOfTheArgumentAndSizeChecks) {
    // L = x on [0, 1]; emission is min(v, L, k) per element.
    const RationalSpline ramp = [] {
        RationalSpline r;
        r.add_knot(0.0f, 0.0f, 0, 0);
        r.add_knot(1.0f, 1.0f, 0, 0);
        return r;
    }();
    FieldT<float> out(4, 1, 1), v(4, 1, 1), x(4, 1, 1), small(4, 1, 2);
    v.fill(0.6f);
    for (int i = 0; i < 4; ++i) x(i, 0, 0) = i / 3.0f;
    emit_linear(out, v, x, 0.5f, ramp);
    // The curve is const and was passed dirty, yet the operation leaves it updated: it rebuilds
    // the tables through a const reference. A curve shared between threads therefore needs its
    // update() beforehand.
    EXPECT_FALSE(ramp.dirty());
    // With x = 0, 1/3, 2/3, 1 the results are 0, 1/3, 0.5, 0.5. The curve limits the first two and
    // k the others; v = 0.6 never does.
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(out(i, 0, 0), std::min({i / 3.0f, 0.5f, 0.6f}));

    // Output and input are the same field, so each element must be read before it is written. With
    // k = 1 the last element loses min(0.6, 1) = 0.6 and ends at 0.
    decay_exponential(v, v, x, 1.0f, ramp);  // in place
    EXPECT_FLOAT_EQ(v(3, 0, 0), 0.0f);
    EXPECT_FLOAT_EQ(v(1, 0, 0), 0.6f - 1.0f / 3.0f);

    // The small field differs only in nz, and it takes the place of each of the three fields in
    // turn, output included.
    for (FieldOp op : {decay_exponential, decay_linear, emit_exponential, emit_linear}) {
        EXPECT_THROW(op(out, small, x, 1.0f, ramp), FieldDimensionMismatchException);
        EXPECT_THROW(op(out, v, small, 1.0f, ramp), FieldDimensionMismatchException);
        try {
            op(small, v, x, 1.0f, ramp);
            ADD_FAILURE();
        } catch (const FieldDimensionMismatchException& e) {
            // rfind from position 0 can match only at the start, so this is a prefix test. It
            // stops at the colon and leaves the rest of the message free to change.
            EXPECT_EQ(std::string(e.what()).rfind(
                          "FieldDimensionMismatchException in Core/math/rational_spline.cpp:", 0),
                      0u)
                << e.what();
        }
    }
}

TEST(RationalSplineTabulation, ConstantCurveIntegratesToX) {
    RationalSpline one;
    one.add_knot(0.0f, 1.0f, 0, 0);
    one.add_knot(1.0f, 1.0f, 0, 0);
    DiscreteFunction1D<float> t;
    one.tabulate(nullptr, 0.001f, t, 256);
    EXPECT_EQ(t.x_min, 0.0);
    EXPECT_EQ(t.x_max, 1.0);
    ASSERT_EQ(t.values.size(), 256u);
    EXPECT_EQ(t.slope_low, 1.0f);
    EXPECT_EQ(t.slope_high, 1.0f);
    // 256 entries span [0, 1] with both ends included, so they are 1/255 apart, not 1/256.
    for (size_t j = 0; j < t.values.size(); ++j) EXPECT_NEAR(t.values[j], j / 255.0, 1e-6) << j;
    // Past the table the end slope continues it: 1 + 1 * (2 - 1) = 2, and on the other side 0 - 1
    // = -1.
    EXPECT_NEAR(t.evaluate(2.0), 2.0f, 1e-6f);
    EXPECT_NEAR(t.evaluate(-1.0), -1.0f, 1e-6f);

    // Fewer than two knots: one entry 0 over [0, 0], end values the curve at 0.
    RationalSpline single;
    single.add_knot(0.5f, 0.25f, 0, 0);
    // The table of the previous curve is reused on purpose: its 256 entries must be replaced, not
    // extended.
    single.tabulate(nullptr, 0.001f, t, 256);
    EXPECT_EQ(t.values, std::vector<float>{0.0f});
    EXPECT_EQ(t.x_min, 0.0);
    EXPECT_EQ(t.width, 0.0);
    EXPECT_EQ(t.slope_low, 0.25f);
    EXPECT_EQ(t.slope_high, 0.25f);
}

TEST(RationalSplineTabulation, RunningIntegralOfCurvedAndMappedCurves) {
    RationalSpline c;
    c.add_knot(0.5f, 0.2f, 0, 1);
    c.add_knot(1.2f, 1.0f, 1, 1);
    c.add_knot(2.0f, 0.1f, 1, 0);
    c.set_knot_bias_out(0, 0.2f);
    c.set_knot_bias_out(1, 0.8f);
    c.update();
    auto curve = [&](double x) { return static_cast<double>(c.evaluate(static_cast<float>(x))); };

    // The map y -> 1 + 2y over [0, 1] (and beyond by its slopes).
    DiscreteFunction1D<float> map;
    map.x_min = 0.0;
    map.x_max = 1.0;
    map.width = 1.0;
    map.slope_low = map.slope_high = 2.0f;
    for (int i = 0; i <= 64; ++i) map.values.push_back(1.0f + 2.0f * i / 64.0f);

    DiscreteFunction1D<Vec4f> rgba_map;
    rgba_map.x_min = 0.0;
    rgba_map.x_max = 1.0;
    rgba_map.width = 1.0;
    rgba_map.values = {{0, 1, 0, 2}, {1, 1, 2, 0}};  // (y, 1, 2y, 2 - 2y)
    rgba_map.slope_low = rgba_map.slope_high = {1, 0, 2, -2};

    for (float tolerance : {0.001f, 0.0f}) {
        SCOPED_TRACE(tolerance);
        DiscreteFunction1D<float> plain, mapped;
        DiscreteFunction1D<Vec4f> rgba;
        c.tabulate(nullptr, tolerance, plain, 256);
        c.tabulate(&map, tolerance, mapped, 256);
        c.tabulate_rgba(&rgba_map, tolerance, rgba, 256);
        ASSERT_EQ(plain.values.size(), 384u);  // ceil(256 * 1.5)
        EXPECT_EQ(plain.x_min, 0.5);
        // The integral starts at x = 0, not at the first knot. The curve holds 0.2 from 0 to 0.5,
        // so the table opens at 0.1.
        EXPECT_FLOAT_EQ(plain.values[0], 0.5f * 0.2f);
        // The end slope is the mapped end value of the curve: y = 0.1 at the last knot maps to
        // 1.2.
        EXPECT_FLOAT_EQ(mapped.slope_high, 1.0f + 2.0f * 0.1f);
        for (double x : {0.0, 0.5, 0.8, 1.2, 1.7, 2.0, 3.0}) {
            SCOPED_TRACE(x);
            const double below = 0.5 * 0.2;
            const double above = x > 2.0 ? (x - 2.0) * 0.1 : 0.0;
            const double xi = std::min(std::max(x, 0.5), 2.0);
            // The expected value has three parts: the held start value up to 0.5, the numerical
            // integral between the knots, and the held end value 0.1 beyond 2. At x = 3 the last
            // part adds 0.1.
            const double want = x < 0.5 ? x * 0.2 : below + integrate(curve, 0.5, xi) + above;
            EXPECT_NEAR(plain.evaluate(x), want, 2e-3);
            const double want_mapped = x < 0.5 ? x * 1.4 : 1.4 * 0.5 + integrate([&](double u) {
                                                               return 1.0 + 2.0 * curve(u);
                                                           }, 0.5, xi) + (x > 2.0 ? (x - 2.0) * 1.2 : 0.0);
            EXPECT_NEAR(mapped.evaluate(x), want_mapped, 4e-3);
            const Vec4f r = rgba.evaluate(x);
            EXPECT_NEAR(r[0], want, 2e-3);
            EXPECT_NEAR(r[1], x, 1e-5);
            EXPECT_NEAR(r[2], 2.0 * want, 4e-3);
            EXPECT_NEAR(r[3], 2.0 * x - 2.0 * want, 4e-3);
        }
    }

    DiscreteFunction1D<Vec3f> colour;
    // Without a map the channel checked below carries the plain integral of the curve. The table
    // has 1024 * 1.5 = 1536 entries.
    c.integrate_colour(nullptr, 0.001f, colour, 1024);
    EXPECT_EQ(colour.values.size(), 1536u);
    EXPECT_NEAR(colour.evaluate(2.0)[1], 0.1 + integrate(curve, 0.5, 2.0), 2e-3);
}

// Every tabulation refuses a knot range whose table would hold more than
// kMaxTableEntries values (knots at 0 and 1e30 need about 1e33, a count no
// integer holds), before it samples the curve; the ranges in use still
// tabulate.
TEST(RationalSplineTabulation, RangeTooWideForATableIsRefused) {
    DiscreteFunction1D<Vec4f> colours;
    colours.x_min = 0.0;
    colours.x_max = 1.0;
    colours.width = 1.0;
    colours.values = {{0, 0, 0, 1}, {1, 1, 1, 1}};
    // The last two rows sit just over the limit of 2^24 entries: 16385 * 1024 exceeds it by 1024
    // and 65537 * 256 by 256. The others are far beyond it, up to counts that would overflow an
    // integer if converted before the check.
    const struct {
        float hi;
        int32_t resolution;
    } refused[] = {{1e30f, 256}, {1e30f, 1024}, {3e38f, 1}, {16385.0f, 1024}, {65537.0f, 256}};
    for (const auto& c : refused) {
        SCOPED_TRACE(testing::Message() << c.hi << " at " << c.resolution);
        RationalSpline s;
        s.add_knot(0.0f, 0.0f, 1, 1);
        s.add_knot(c.hi, 1.0f, 1, 1);
        DiscreteFunction1D<float> f;
        DiscreteFunction1D<Vec3f> rgb;
        DiscreteFunction1D<Vec4f> rgba;
        try {
            s.tabulate(nullptr, 0.001f, f, c.resolution);
            ADD_FAILURE() << "tabulate made a table";
        } catch (const nbx::Exception& e) {
            EXPECT_NE(std::string(e.what()).find("table entries at " + std::to_string(c.resolution) +
                                                 " per unit, more than the 16777216 a table may hold"),
                      std::string::npos)
                << e.what();
        }
        EXPECT_THROW(s.integrate_colour(nullptr, 0.001f, rgb, c.resolution), nbx::Exception);
        EXPECT_THROW(s.tabulate_rgba(&colours, 0.001f, rgba, c.resolution), nbx::Exception);
    }
    // The widest range the curve editor makes, at the preview's resolution.
    RationalSpline editor;
    editor.add_knot(0.0f, 0.0f, 1, 1);
    editor.add_knot(10000.0f, 1.0f, 1, 1);
    DiscreteFunction1D<float> f;
    editor.tabulate(nullptr, 0.001f, f, 256);
    EXPECT_EQ(f.values.size(), 2560000u);
    // The curve rises from 0 to 1 with a mean of 1/2, so its area over 10000 is 5000. The
    // tolerance of 1 allows for float rounding and sampling over so wide a range.
    EXPECT_NEAR(f.evaluate(10000.0), 5000.0, 1.0);
}
