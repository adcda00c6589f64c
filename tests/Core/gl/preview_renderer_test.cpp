// The preview renderer: what a draw puts on screen, the transfer tables, the
// reuse of the pre-integrated table, and the GL state a draw hands back.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "Core/math/field.h"
#include "Core/math/mfield.h"
#include "Core/math/rational_spline.h"
#include "Core/rendering/preview/preview_renderer.h"
#include "Core/util/gl_guards.h"
#include "tests/support/gl_test_context.h"
#include "tests/support/log_capture.h"

namespace {

using nbx::Matrix4d;
using nbx::PreviewRenderer;
using nbx::RationalSpline;
using nbx::Vec4f;
using nbx::test::GLTestContext;

constexpr Matrix4d kIdentity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

nbx::DiscreteFunction1D<Vec4f> ramp(std::vector<Vec4f> values) {
    nbx::DiscreteFunction1D<Vec4f> f;
    f.values = std::move(values);
    f.x_min = 0.0;
    f.x_max = 1.0;
    f.width = 1.0;
    return f;
}

nbx::MField constant_field(float v, int n = 4) {
    auto f = std::make_shared<nbx::FieldT<float>>(n, n, n);
    for (int k = 0; k < n; ++k)
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i) f->data()[(size_t(k) * n + j) * f->pitch() + i] = v;
    return nbx::MField(f);
}

std::shared_ptr<RationalSpline> curve(std::vector<std::pair<float, float>> knots) {
    auto s = std::make_shared<RationalSpline>();
    for (auto [x, y] : knots) s->add_knot(x, y, RationalSpline::MODE_SMOOTH, RationalSpline::MODE_SMOOTH);
    s->update();
    return s;
}

// ---- tables (no GL) ------------------------------------------------------------

class PreintegratedTable : public ::testing::Test {
protected:
    void SetUp() override {
        spline = curve({{0.0f, 0.1f}, {0.4f, 0.9f}, {1.0f, 0.3f}});
        colors = ramp({{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}});
        nbx::build_preintegrated_table(*spline, colors, opacity, dx, table);
    }
    std::shared_ptr<RationalSpline> spline;
    nbx::DiscreteFunction1D<Vec4f> colors;
    nbx::PreintegratedTable table;
    const double opacity = 2.0, dx = 0.5;
};

TEST_F(PreintegratedTable, DiagonalFollowsTheCurveDirectly) {
    ASSERT_EQ(table.width, 256);
    ASSERT_EQ(table.pitch % 16, 0);
    for (int r : {0, 37, 128, 255}) {
        SCOPED_TRACE(r);
        const float y = spline->evaluate(r / 255.0f);
        const Vec4f c = colors.evaluate(y);
        const float k = float(1.0 * dx);
        const Vec4f e = table.row(r)[r];
        EXPECT_FLOAT_EQ(e[0], k * c[0]);
        EXPECT_FLOAT_EQ(e[1], k * c[1]);
        EXPECT_FLOAT_EQ(e[2], k * c[2]);
        EXPECT_NEAR(e[3], 1.0 - std::exp(-opacity * k * y), 1e-6);
    }
}

// Off the diagonal an entry is the slab's average colour and opacity between
// the front and back values, here against a direct midpoint integral.
TEST_F(PreintegratedTable, OffDiagonalMatchesADirectIntegral) {
    for (auto [r, c] : {std::pair{200, 50}, std::pair{10, 240}, std::pair{129, 128}}) {
        SCOPED_TRACE(std::to_string(r) + "," + std::to_string(c));
        const double b = r / 255.0, f = c / 255.0;
        const int steps = 20000;
        double y_sum = 0, col[3] = {0, 0, 0};
        for (int i = 0; i < steps; ++i) {
            const double x = f + (b - f) * (i + 0.5) / steps;
            const float y = spline->evaluate(float(x));
            const Vec4f cv = colors.evaluate(y);
            y_sum += y;
            for (int a = 0; a < 3; ++a) col[a] += cv[a];
        }
        const Vec4f e = table.row(r)[c];
        for (int a = 0; a < 3; ++a) EXPECT_NEAR(e[a], col[a] / steps * dx, 1e-3) << a;
        EXPECT_NEAR(e[3], 1.0 - std::exp(-opacity * y_sum / steps * dx), 1e-3);
    }
}

// One knot (or all knots at one x) makes an empty range: the scale stays
// finite and the table holds no NaN.
TEST(PreviewTransfer, OneKnotCurveGivesFiniteMapping) {
    auto one = curve({{0.3f, 0.5f}});
    PreviewRenderer r;
    r.set_transfer_spline(one);
    EXPECT_TRUE(std::isfinite(r.value_scale));
    EXPECT_DOUBLE_EQ(r.value_scale, 1.0 / 2.220446049250313e-16);
    nbx::PreintegratedTable t;
    nbx::build_preintegrated_table(*one, ramp({{1, 1, 1, 1}, {1, 1, 1, 1}}), 1.0, 0.1, t);
    for (int row = 0; row < 256; ++row)
        for (int c = 0; c < 256; ++c)
            for (int a = 0; a < 4; ++a) ASSERT_FALSE(std::isnan(t.row(row)[c][a])) << row << "," << c;

    r.set_value_range(2.0, 2.0, false);
    EXPECT_DOUBLE_EQ(r.value_scale, 1.0 / 2.220446049250313e-16);
    r.set_value_range(3.0, 1.0, false);
    EXPECT_DOUBLE_EQ(r.value_scale, 0.5);
    EXPECT_DOUBLE_EQ(r.value_offset, -0.5);
}

// A step (two knots at one x): values above the step map to the table's
// end at 1, at and below it to 0. The entries there take the curve's value
// on that side of the step, a slab across it the mean of the two, as the
// render shades the values above the step with the curve's last value.
TEST(PreviewTransfer, AStepCurveShowsItsValueOnEitherSide) {
    auto step = curve({{0.5f, 0.0f}, {0.5f, 1.0f}});
    PreviewRenderer r;
    r.set_transfer_spline(step);
    EXPECT_GE(r.value_scale * 0.6 + r.value_offset, 1.0);
    EXPECT_LE(r.value_scale * 0.4 + r.value_offset, 0.0);
    const double opacity = 2.0, dx = 0.5;
    nbx::PreintegratedTable t;
    nbx::build_preintegrated_table(*step, ramp({{1, 1, 1, 1}, {1, 1, 1, 1}}), opacity, dx, t);
    const struct {
        int row, column;
        double y;
    } cases[] = {{255, 255, 1.0}, {0, 0, 0.0}, {255, 0, 0.5}, {0, 255, 0.5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.row) + "," + std::to_string(c.column));
        const Vec4f e = t.row(c.row)[c.column];
        EXPECT_NEAR(e[3], 1.0 - std::exp(-opacity * dx * c.y), 1e-6);
        for (int a = 0; a < 3; ++a) EXPECT_FLOAT_EQ(e[a], float(dx));
    }
}

// Values at and below a curve's first knot map to the table's first entry,
// at and above its last to the last entry: those entries hold the curve's
// end values, as the render shades every value outside the knots (steep
// ramps far from 0, whose mapping rounds).
TEST(PreviewTransfer, TheTablesEndsHoldTheCurvesEndValues) {
    const struct {
        float x0, x1;
    } curves[] = {{0.9f, 0.9001f}, {0.9f, 0.90001f}, {0.3f, 0.3001f}, {0.0f, 1.0f}, {12.7f, 12.7003f}};
    std::vector<Vec4f> black_to_white;
    for (int i = 0; i < 256; ++i) black_to_white.push_back(Vec4f{1, 1, 1, 1} * (i / 255.0f));
    for (const auto& c : curves) {
        SCOPED_TRACE(std::to_string(c.x0) + " to " + std::to_string(c.x1));
        auto r = curve({{c.x0, 0.0f}, {c.x1, 1.0f}});
        nbx::PreintegratedTable t;
        nbx::build_preintegrated_table(*r, ramp(black_to_white), 60.0, 4.0, t);
        for (int a = 0; a < 4; ++a) EXPECT_EQ(t.row(0)[0][a], 0.0f) << a;
        EXPECT_GT(t.row(255)[255][3], 0.99f);
    }
}

// ---- drawing -----------------------------------------------------------------------

class PreviewDraw : public ::testing::Test {
protected:
    void SetUp() override {
        if (!nbx::test::have_display()) GTEST_SKIP() << "no display (DISPLAY is unset); CI runs these under Xvfb";
        ASSERT_TRUE(gl_.ok());
        renderer_.bounds.min = nbx::Vec3d{-1, -1, -1};
        renderer_.bounds.max = nbx::Vec3d{1, 1, 1};
        ASSERT_TRUE(renderer_.volume_texture.upload_if_changed("half", constant_field(0.5f)));
        renderer_.transfer_colors = ramp({{1, 0, 0, 1}, {0, 0, 1, 1}});
        renderer_.set_value_range(0.0, 1.0, false);
    }
    std::vector<unsigned char> pixel(int x, int y) {
        std::vector<unsigned char> p(4);
        glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p.data());
        return p;
    }
    void clear() {
        glClearColor(0, 0, 0, 0);
        glClearDepth(1.0);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    }
    GLTestContext gl_;
    PreviewRenderer renderer_;
};

// One slice of a constant 0.5 over the value range [0, 1] shows the colour
// table at 0.5.
TEST_F(PreviewDraw, SingleSliceShowsTheTableColourAtTheValue) {
    renderer_.slice_spacing = 0.0;
    renderer_.single_slice_fraction = 0.5;
    clear();
    nbx::test::LogCapture log;
    renderer_.draw(kIdentity, kIdentity);
    EXPECT_TRUE(log.lines().empty()) << log.lines()[0];
    for (auto [x, y] : {std::pair{32, 32}, std::pair{5, 60}}) {
        const auto p = pixel(x, y);
        EXPECT_NEAR(p[0], 127.5, 1.0);
        EXPECT_NEAR(p[1], 0, 1.0);
        EXPECT_NEAR(p[2], 127.5, 1.0);
        EXPECT_NEAR(p[3], 255, 1.0);
    }
}

TEST_F(PreviewDraw, SameTransferKeyRebuildsNothing) {
    renderer_.set_transfer_spline(curve({{0.0f, 0.2f}, {1.0f, 0.8f}}));
    renderer_.slice_spacing = 0.1;
    renderer_.draw(kIdentity, kIdentity);
    ASSERT_EQ(renderer_.table_builds, 1u);
    ASSERT_TRUE(renderer_.transfer_texture);
    const GLuint name = renderer_.transfer_texture->name();
    const uint64_t uploads = renderer_.transfer_texture->upload_count();
    renderer_.draw(kIdentity, kIdentity);
    EXPECT_EQ(renderer_.table_builds, 1u);
    EXPECT_EQ(renderer_.transfer_texture->name(), name);
    EXPECT_EQ(renderer_.transfer_texture->upload_count(), uploads);
    // Any part of the key: opacity, variant, slice distance.
    renderer_.opacity_scale = 3.0;
    renderer_.draw(kIdentity, kIdentity);
    EXPECT_EQ(renderer_.table_builds, 2u);
    renderer_.transfer_variant = 1;
    renderer_.draw(kIdentity, kIdentity);
    EXPECT_EQ(renderer_.table_builds, 3u);
    renderer_.slice_spacing = 0.3;
    renderer_.draw(kIdentity, kIdentity);
    EXPECT_EQ(renderer_.table_builds, 4u);
    // One slice uses the table of the last draw.
    renderer_.slice_spacing = 0.0;
    renderer_.draw(kIdentity, kIdentity);
    EXPECT_EQ(renderer_.table_builds, 4u);
}

// Every piece of state a draw changes is as the host left it, units
// included: unit 1's tables and unit 0's volume go back to their own units.
TEST_F(PreviewDraw, HostStateIsTheSameBeforeAndAfter) {
    struct Case {
        const char* name;
        bool curve;
        double spacing;
        int slice_mode;
        Matrix4d projection;
    };
    Matrix4d perspective = kIdentity;
    perspective[11] = -1.0;
    perspective[14] = -0.5;
    perspective[15] = 0.0;
    Matrix4d pushed = kIdentity;
    pushed[14] = -3.0;
    const Case cases[] = {{"curve", true, 0.1, 3, kIdentity},
                          {"range", false, 0.1, 3, kIdentity},
                          {"single", false, 0.0, 3, kIdentity},
                          {"axis", true, 0.2, 0, kIdentity},
                          {"perspective", false, 0.2, 3, perspective}};
    GLuint t[5];
    glGenTextures(5, t);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_3D, t[0]);
    glBindTexture(GL_TEXTURE_2D, t[4]);
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_1D, t[1]);
    glBindTexture(GL_TEXTURE_2D, t[2]);
    glActiveTexture(GL_TEXTURE2);
    glBindTexture(GL_TEXTURE_3D, t[3]);
    // A program with no stages links in a compatibility context: enough to
    // be the host's current one.
    const GLuint host_program = glCreateProgram();
    glLinkProgram(host_program);
    glUseProgram(host_program);
    GLuint vao = 0, buffer = 0;
    glGenVertexArrays(1, &vao);
    glBindVertexArray(vao);
    glGenBuffers(1, &buffer);
    glBindBuffer(GL_ARRAY_BUFFER, buffer);
    glEnable(GL_BLEND);
    glBlendFunc(GL_DST_COLOR, GL_ZERO);
    glPolygonMode(GL_FRONT_AND_BACK, GL_LINE);
    glDisable(GL_DEPTH_TEST);
    glDepthFunc(GL_GREATER);
    glDepthMask(GL_FALSE);

    const GLenum queries[] = {GL_ACTIVE_TEXTURE, GL_CURRENT_PROGRAM, GL_BLEND, GL_BLEND_SRC, GL_BLEND_DST,
                              GL_DEPTH_TEST, GL_DEPTH_FUNC, GL_DEPTH_WRITEMASK, GL_VERTEX_ARRAY_BINDING,
                              GL_ARRAY_BUFFER_BINDING};
    auto snapshot = [&] {
        std::vector<GLint> s;
        for (GLenum q : queries) s.push_back(nbx::gl_get_integer(q));
        GLint mode[2];
        glGetIntegerv(GL_POLYGON_MODE, mode);
        s.insert(s.end(), mode, mode + 2);
        const GLint active = nbx::gl_get_integer(GL_ACTIVE_TEXTURE);
        for (GLenum unit : {GL_TEXTURE0, GL_TEXTURE1, GL_TEXTURE2}) {
            glActiveTexture(unit);
            for (GLenum b : {GL_TEXTURE_BINDING_1D, GL_TEXTURE_BINDING_2D, GL_TEXTURE_BINDING_3D})
                s.push_back(nbx::gl_get_integer(b));
        }
        glActiveTexture(static_cast<GLenum>(active));
        return s;
    };
    const std::vector<GLint> before = snapshot();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.curve) renderer_.set_transfer_spline(curve({{0.0f, 0.2f}, {1.0f, 0.8f}}));
        else renderer_.set_value_range(0.0, 1.0, false);
        renderer_.slice_spacing = c.spacing;
        renderer_.slice_mode = c.slice_mode;
        nbx::test::LogCapture log;
        renderer_.draw(c.projection, c.projection == kIdentity ? kIdentity : pushed);
        EXPECT_TRUE(log.lines().empty()) << log.lines()[0];
        EXPECT_EQ(snapshot(), before);
    }
    EXPECT_EQ(nbx::gl_get_integer(GL_CURRENT_PROGRAM), GLint(host_program));
    glUseProgram(0);
    glBindVertexArray(0);
    glDeleteVertexArrays(1, &vao);
    glDeleteBuffers(1, &buffer);
    glDeleteProgram(host_program);
    glDeleteTextures(5, t);
}

}  // namespace
