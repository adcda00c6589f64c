#include "Core/d3d/container_render_info.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "Core/d3d/volume_slicing.h"

namespace nbx {
namespace {

// FNV-1 written out here from its definition, byte by byte.
uint64_t independent_key(const std::string& channel, const std::string& path, int32_t frame, double time) {
    std::vector<unsigned char> bytes(channel.begin(), channel.end());
    bytes.insert(bytes.end(), path.begin(), path.end());
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<unsigned char>(static_cast<uint32_t>(frame) >> (8 * i)));
    uint64_t bits;
    std::memcpy(&bits, &time, 8);
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<unsigned char>(bits >> (8 * i)));
    uint64_t h = 14695981039346656037ull;
    for (unsigned char b : bytes) h = (h * 1099511628211ull) ^ b;
    return h;
}

TEST(ContainerRenderInfo, ContentKeyIsFnv1OfTheVoxelSource) {
    struct Case {
        const char* channel;
        const char* path;
        int32_t frame;
        double time;
    } cases[] = {{"density", "/tmp/Cache 001", 24, 0.0}, {"", "", -1, 0.0}, {"temperature", "/c", 7, 1.25}};
    for (const Case& c : cases)
        EXPECT_EQ(content_key(c.channel, c.path, c.frame, c.time), independent_key(c.channel, c.path, c.frame, c.time));
    EXPECT_NE(content_key("density", "/c", 24, 0.0), content_key("temperature", "/c", 24, 0.0));
    EXPECT_NE(content_key("density", "/c", 24, 0.0), content_key("density", "/c", 25, 0.0));
}

RationalSpline ramp(std::initializer_list<std::pair<float, float>> knots) {
    RationalSpline s;
    for (auto [x, y] : knots) s.add_knot(x, y, RationalSpline::MODE_SMOOTH, RationalSpline::MODE_SMOOTH);
    s.update();
    return s;
}

// A curve whose knots share one x has no range: the mapping uses the
// smallest range instead of dividing by zero, and the table stays finite.
TEST(ContainerRenderInfo, OneKnotCurveGivesFiniteTransfer) {
    ContainerRenderInfo info;
    const RationalSpline one = ramp({{0.5f, 1.0f}});
    info.set_value_range_from_spline(one);
    EXPECT_TRUE(std::isfinite(info.value_scale));
    EXPECT_FLOAT_EQ(info.value_scale, float(1.0 / kSmallestValueRange));
    EXPECT_TRUE(std::isfinite(info.value_offset));
    info.transfer_spline = std::make_unique<RationalSpline>(one);
    info.colour_table.x_max = info.colour_table.width = 1;
    info.colour_table.values.assign(256, Vec4f{1, 1, 1, 1});
    PreintegrationTable t;
    info.build_preintegration_table(t);
    ASSERT_EQ(t.values.size(), 256u * 256u);
    for (const Vec4f& v : t.values)
        for (int c = 0; c < 4; ++c) ASSERT_TRUE(std::isfinite(v[c]));
}

// Rows are the front value, columns the back value; the diagonal is the
// curve's own value; without a curve the table is 0 x 1.
TEST(ContainerRenderInfo, PreintegrationTableLayout) {
    ContainerRenderInfo info;
    PreintegrationTable t;
    info.build_preintegration_table(t);
    EXPECT_EQ(t.width, 0);
    EXPECT_EQ(t.height, 1);

    const RationalSpline r = ramp({{0.0f, 0.0f}, {1.0f, 1.0f}});
    info.set_value_range_from_spline(r);
    EXPECT_FLOAT_EQ(info.value_scale, 1.0f);
    EXPECT_FLOAT_EQ(info.value_offset, 0.0f);
    info.transfer_spline = std::make_unique<RationalSpline>(r);
    info.colour_table.x_max = info.colour_table.width = 1;
    info.colour_table.values.assign(256, Vec4f{1, 1, 1, 1});
    info.density_scale = 1.0f;
    info.build_preintegration_table(t);
    ASSERT_EQ(t.width, 256);
    auto at = [&](int row, int col) { return t.values[size_t(row) * 256 + col]; };
    // Diagonal: opacity 1 - exp(-curve(s)); the curve rises, so the far end
    // is more opaque than the near one.
    EXPECT_NEAR(at(255, 255)[3], 1.0 - std::exp(-r.evaluate(1.0f)), 1e-4);
    EXPECT_LT(at(0, 0)[3], at(255, 255)[3]);
    // A slab is symmetric in its two ends for this curve.
    EXPECT_NEAR(at(10, 200)[3], at(200, 10)[3], 1e-3);
}

// A step (two knots at one x): the entries take the curve's value on
// either side of the step, a slab across it the mean of the two, so the
// values above the step are drawn as the render shades them.
TEST(ContainerRenderInfo, AStepCurveShowsItsValueOnEitherSide) {
    ContainerRenderInfo info;
    const RationalSpline step = ramp({{0.5f, 0.0f}, {0.5f, 1.0f}});
    info.set_value_range_from_spline(step);
    EXPECT_GE(info.value_scale * 0.6f + info.value_offset, 1.0f);
    info.transfer_spline = std::make_unique<RationalSpline>(step);
    info.colour_table.x_max = info.colour_table.width = 1;
    info.colour_table.values.assign(256, Vec4f{1, 1, 1, 1});
    info.density_scale = 2.0f;
    info.data_voxel_size = 0.5f;
    info.slice_density = 1.0f;
    PreintegrationTable t;
    info.build_preintegration_table(t);
    ASSERT_EQ(t.width, 256);
    const struct {
        int row, column;
        double kappa;
    } cases[] = {{255, 255, 1.0}, {0, 0, 0.0}, {255, 0, 0.5}, {0, 255, 0.5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.row) + "," + std::to_string(c.column));
        const Vec4f e = t.values[size_t(c.row) * 256 + size_t(c.column)];
        EXPECT_NEAR(e[3], 1.0 - std::exp(-2.0 * c.kappa * 0.5), 1e-6);
        for (int a = 0; a < 3; ++a) EXPECT_FLOAT_EQ(e[a], 0.5f);
    }
}

// Values at and below a curve's first knot map to the table's first entry,
// at and above its last to the last entry: those entries hold the curve's
// end values, as the render shades every value outside the knots, even where
// the mapping's single-precision scale and offset do not return the knot's
// x exactly (a steep ramp far from 0).
TEST(ContainerRenderInfo, TheTablesEndsHoldTheCurvesEndValues) {
    const struct {
        float x0, x1;
    } curves[] = {{0.9f, 0.9001f}, {0.9f, 0.90001f}, {0.3f, 0.3001f}, {0.0f, 1.0f}, {12.7f, 12.7003f}};
    for (const auto& c : curves) {
        SCOPED_TRACE(std::to_string(c.x0) + " to " + std::to_string(c.x1));
        ContainerRenderInfo info;
        const RationalSpline r = ramp({{c.x0, 0.0f}, {c.x1, 1.0f}});
        info.set_value_range_from_spline(r);
        info.transfer_spline = std::make_unique<RationalSpline>(r);
        // Colours from black, as the smoke's grow with the value.
        info.colour_table.x_max = info.colour_table.width = 1;
        for (int i = 0; i < 256; ++i) info.colour_table.values.push_back(Vec4f{1, 1, 1, 1} * (i / 255.0f));
        info.density_scale = 60.0f;
        info.data_voxel_size = 4.0f;
        info.slice_density = 1.0f;
        PreintegrationTable t;
        info.build_preintegration_table(t);
        ASSERT_EQ(t.width, 256);
        const Vec4f first = t.values[0];
        for (int a = 0; a < 4; ++a) EXPECT_EQ(first[a], 0.0f) << a;
        EXPECT_GT(t.values[size_t(255) * 256 + 255][3], 0.99f);
    }
}

TEST(ContainerRenderInfo, TransferKeyFollowsItsInputs) {
    ContainerRenderInfo a;
    a.colour_table.values.assign(256, Vec4f{1, 0, 0, 1});
    const uint64_t k = transfer_key(a);
    ContainerRenderInfo b;
    b.colour_table.values.assign(256, Vec4f{1, 0, 0, 1});
    EXPECT_EQ(transfer_key(b), k);
    b.colour_table.values[255][1] = 0.5f;
    EXPECT_NE(transfer_key(b), k);
    ContainerRenderInfo c;
    c.colour_table.values = a.colour_table.values;
    c.density_scale = 2.0f;
    EXPECT_NE(transfer_key(c), k);
    c.density_scale = 1.0f;
    c.transfer_spline = std::make_unique<RationalSpline>(ramp({{0.0f, 0.0f}, {1.0f, 1.0f}}));
    EXPECT_NE(transfer_key(c), k);
}

}  // namespace
}  // namespace nbx
