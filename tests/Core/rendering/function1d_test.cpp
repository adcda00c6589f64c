/*
 * Checks a table of values spread evenly over [x_min, x_max], both its lookup and its text form,
 * then two users of such tables. One turns line segments into x and value samples, sending y
 * through a table when it is given one; the other rescales an RGBA table. The inputs are small
 * enough for the expected results to be worked out by hand. rgb_table returns a fresh table on
 * each call, so the tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>

#include "Core/rendering/function1d.h"

using namespace nbx;

namespace {

void expect_vec(const Vec3f& got, const Vec3f& want, float tol = 1e-6f) {
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], tol) << "component " << c;
}

// Three values over [1, 3] lie 1 apart, so x = 1.5 is halfway between the first two and gives (1,
// 2, 3). Outside the range the end value goes on along its slope: x = 0.5 gives 0 + (0.5 - 1) *
// (1, 2, 3).
DiscreteFunction1D<Vec3f> rgb_table() {
    DiscreteFunction1D<Vec3f> t;
    t.x_min = 1.0;
    t.x_max = 3.0;
    t.width = 2.0;
    t.slope_low = {1, 2, 3};
    t.slope_high = {0, 0, -1};
    t.values = {{0, 0, 0}, {2, 4, 6}, {4, 4, 4}};
    return t;
}

}  // namespace

TEST(DiscreteFunction1D, LookupInsideAndOutsideTheRange) {
    const auto t = rgb_table();
    const struct {
        double x;
        Vec3f want;
    } cases[] = {
        {1.0, {0, 0, 0}},         // x_min gives the first value
        {3.0, {4, 4, 4}},         // x_max gives the last value
        {0.5, {-0.5, -1, -1.5}},  // slope_low below the range
        {4.0, {4, 4, 3}},         // slope_high above it
        {1.5, {1, 2, 3}},
        {2.0, {2, 4, 6}},
        {2.5, {3, 4, 5}},
        {2.999999, {3.999998f, 4, 4.000002f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.x);
        expect_vec(t.evaluate(c.x), c.want, 1e-5f);
    }

    // With no values there is no end value to extend, so a lookup gives zero for x below, at and
    // above 0.
    const DiscreteFunction1D<float> empty;
    for (double x : {-1.0, 0.0, 2.0}) EXPECT_EQ(empty.evaluate(x), 0.0f);

    // A copy owns its values.
    auto copy = t;
    copy.values[1] = {9, 9, 9};
    expect_vec(t.evaluate(2.0), {2, 4, 6});
}

TEST(DiscreteFunction1D, TextFormReadsTwoElementsAndRoundTrips) {
    const auto t =
        DiscreteFunction1D<Vec3f>::from_string("0,1,[0,0,0],[0,0,0],([1,0,0],[0,0,1])");
    ASSERT_EQ(t.values.size(), 2u);
    // The text holds no width: it is x_max - x_min, here 1 - 0.
    EXPECT_EQ(t.width, 1.0);
    expect_vec(t.evaluate(0.5), {0.5f, 0.0f, 0.5f});

    // These texts are spelled as to_string writes numbers. The same value typed as 1000000 would
    // come back as 1e+06 and fail the comparison.
    for (const std::string& text : {
             std::string("0,1,[0,0,0],[0,0,0],([1,0,0],[0,0,1])"),
             std::string("-2.5,1e+06,[1,2,3],[-1,1e-05,0.125],()"),
             std::string("0.1,0.2,[0,0,0],[0,0,0],([0.333333,1.5,-2],[3,4,5],[6,7,8])"),
         }) {
        EXPECT_EQ(DiscreteFunction1D<Vec3f>::from_string(text).to_string(), text);
    }

    // The numbers of this table are short enough to survive printing in full, which is why the
    // fields can be compared exactly.
    auto r = rgb_table();
    const auto back = DiscreteFunction1D<Vec3f>::from_string(r.to_string());
    EXPECT_EQ(back.x_min, r.x_min);
    EXPECT_EQ(back.x_max, r.x_max);
    EXPECT_EQ(back.width, r.width);
    EXPECT_EQ(back.slope_low, r.slope_low);
    EXPECT_EQ(back.slope_high, r.slope_high);
    EXPECT_EQ(back.values, r.values);
}

// A wrong character where a separator belongs raises, even between two values. Once the list is
// open, an element that cannot be read ends it and the values read so far are kept. The misspelled
// name in the messages is part of the compared text.
TEST(DiscreteFunction1D, MalformedTextRaisesOrEndsTheListQuietly) {
    const std::string comma = "DistreteFunction1d::from_string: expected ,";
    const std::string paren = "DistreteFunction1d::from_string: expected (";
    const struct {
        const char* text;
        std::optional<std::string> error;
        size_t values;  // when no error
    } cases[] = {
        {"0;1,[0,0,0],[0,0,0],()", comma, 0},
        {"0 ,1,[0,0,0],[0,0,0],()", comma, 0},           // separators are not skipped over
        {"0,1,[0,0],[0,0,0],()", comma, 0},              // failed slope read
        {"0,1,[0,0,0],[0,0,0],[1,0,0]", paren, 0},
        {"0,1,[0,0,0],[0,0,0]", comma, 0},
        {"0,1,[0,0,0],[0,0,0],([1,0,0];[0,0,1])", comma, 0},
        {"", comma, 0},
        {"0,1,[0,0,0],[0,0,0],()", std::nullopt, 0},
        {"0, 1,[0,0,0],[0,0,0],([ 1,0,0])", std::nullopt, 1},  // numbers skip white space
        {"0,1,[0,0,0],[0,0,0],([1,0,0],[0,1])", std::nullopt, 1},
        {"0,1,[0,0,0],[0,0,0],([1,0,0],x)", std::nullopt, 1},
        {"0,1,[0,0,0],[0,0,0],([1,2,3]", std::nullopt, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.error) {
            // Only invalid_argument is caught, so another exception type fails the test as well.
            try {
                DiscreteFunction1D<Vec3f>::from_string(c.text);
                ADD_FAILURE() << "no error";
            } catch (const std::invalid_argument& e) {
                EXPECT_EQ(e.what(), *c.error);
            }
        } else {
            EXPECT_EQ(DiscreteFunction1D<Vec3f>::from_string(c.text).values.size(), c.values);
        }
    }
}

TEST(TransferSampler, PiecesWithoutAMap) {
    TransferSampler<Vec3f> s;
    EXPECT_TRUE(s.add_segment(0.0f, 0.5f, 1.0f, 2.0f));
    ASSERT_EQ(s.count(), 2u);
    EXPECT_EQ(s.samples()[0].x, 0.0);
    EXPECT_EQ(s.samples()[0].value, (Vec3f{0.5f, 0.5f, 0.5f}));
    // This piece starts where the last one ended, at (1, 2), so the shared point is not stored
    // twice and only the end is added. Without a map, y itself fills each component.
    EXPECT_TRUE(s.add_segment(1.0f, 2.0f, 3.0f, -1.0f));
    ASSERT_EQ(s.count(), 3u);
    EXPECT_EQ(s.samples()[2].x, 3.0);
    EXPECT_EQ(s.samples()[2].value, (Vec3f{-1, -1, -1}));
    EXPECT_EQ(s.capacity(), 4u);
}

// The spacing is 1 / 10 = 0.1. Interior sample i lies at 0.1 * (i - 1 + jitter) with one jitter
// for the whole piece, so neighbours stay 0.1 apart. As y equals x on this segment, the mapped
// value is 1 + 2x.
TEST(TransferSampler, InteriorSamplesFollowTheMapSpacing) {
    DiscreteFunction1D<float> map;  // y -> 2y + 1 over [0, 1], 11 values
    map.x_min = 0.0;
    map.x_max = 1.0;
    map.width = 1.0;
    for (int i = 0; i <= 10; ++i) map.values.push_back(1.0f + 2.0f * (i / 10.0f));

    TransferSampler<float> s(&map);
    s.add_segment(0.0f, 0.0f, 1.0f, 1.0f);
    ASSERT_EQ(s.count(), 12u);  // start, ten jittered interior samples, end
    const auto* p = s.samples();
    EXPECT_EQ(p[0].x, 0.0);
    EXPECT_EQ(p[11].x, 1.0);
    // The first interior sample lies at 0.1 * jitter, so dividing by the spacing recovers the
    // offset, which must stay strictly between 0 and 1 to keep clear of both ends.
    const double jitter = p[1].x / 0.1;
    EXPECT_GT(jitter, 0.0);
    EXPECT_LT(jitter, 1.0);
    for (int i = 1; i <= 11; ++i) {
        EXPECT_GT(p[i].x, p[i - 1].x);
        if (i < 11) {
            EXPECT_NEAR(p[i].x, 0.1 * (i - 1 + jitter), 1e-12);
        }
        EXPECT_NEAR(p[i].value, 1.0 + 2.0 * p[i].x, 1e-5);
    }
    // Each piece draws its own offset.
    const double first_offset = p[1].x;
    // y stays at 1 here, yet ten interior samples appear: their number follows the length in x.
    // They and the end point make 12 + 11 = 23. The samples are fetched again below, so nothing
    // relies on p staying valid while the sampler grows.
    s.add_segment(1.0f, 1.0f, 2.0f, 1.0f);
    ASSERT_EQ(s.count(), 23u);
    EXPECT_GT(std::fabs((s.samples()[12].x - 1.0) - first_offset), 1e-9);
}

// Dividing the length by a spacing of 0 would give infinity for 0 to 1, NaN for 0.5 to 0.5 and
// minus infinity for 1 to 0. None of these may become a sample count; just the two end points
// remain.
TEST(TransferSampler, NoInteriorSamplesWithoutASpacing) {
    DiscreteFunction1D<float> one;  // a single value: spacing 0
    one.values = {5.0f};
    DiscreteFunction1D<float> flat;  // two values over an empty range: spacing 0
    flat.x_min = flat.x_max = 0.5;
    flat.values = {1.0f, 2.0f};
    const struct {
        const DiscreteFunction1D<float>* map;
        float x0, x1;
    } cases[] = {
        {&one, 0.0f, 1.0f},
        {&flat, 0.0f, 1.0f},
        {&flat, 0.5f, 0.5f},  // 0/0
        {&one, 1.0f, 0.0f},
    };
    for (const auto& c : cases) {
        TransferSampler<float> s(c.map);
        s.add_segment(c.x0, 0.25f, c.x1, 0.75f);
        EXPECT_EQ(s.count(), 2u);
    }
}

TEST(VolumeTransferFunction, ScalesColourAndOpacity) {
    DiscreteFunction1D<Vec4f> ramp;
    ramp.x_min = 0.0;
    ramp.x_max = 1.0;
    ramp.width = 1.0;
    ramp.slope_low = {1, 1, 1, 1};
    ramp.values = {{0, 0.5f, 1, 0.25f}, {1, 0.5f, 0, 0.75f}};

    // A first factor of 0 returns the table as it was, slopes included, and the 3 has no effect.
    const auto same = make_volume_transfer_function(ramp, 0.0f, 3.0f);
    EXPECT_EQ(same.values, ramp.values);
    EXPECT_EQ(same.slope_low, ramp.slope_low);
    EXPECT_EQ(same.x_max, ramp.x_max);

    // Otherwise the table is resampled to 256 values and its slopes are cleared. Entry i stands
    // for c = i / 255, so entry 51 is c = 0.2. Colour is multiplied by t, and opacity becomes 1 -
    // exp(-t) whatever the ramp's own fourth component was.
    const auto t = make_volume_transfer_function(ramp, 4.0f, 0.5f);
    ASSERT_EQ(t.values.size(), 256u);
    EXPECT_EQ(t.slope_low, (Vec4f{0, 0, 0, 0}));
    EXPECT_EQ(t.values[0], (Vec4f{0, 0, 0, 0}));
    EXPECT_EQ(t.values[255], (Vec4f{2.0f, 1.0f, 0.0f, static_cast<float>(1.0 - std::exp(-2.0))}));
    const Vec4f mid = t.values[51];  // c = 0.2, t = 0.4
    EXPECT_NEAR(mid[0], 0.4f * 0.2f, 1e-6f);
    EXPECT_NEAR(mid[3], 1.0 - std::exp(-0.4), 1e-6);

    const Vec4f l = lerp_rgba({0, 1, 2, 3}, {4, 1, 0, 3}, 0.25);
    EXPECT_EQ(l, (Vec4f{1, 1, 1.5f, 3}));
}
