// The container's outlines and checker plane, read back from the pixels
// they land on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Core/rendering/preview/container_box_drawing.h"
#include "Core/util/gl_guards.h"
#include "tests/support/gl_test_context.h"
#include "tests/support/log_capture.h"

namespace {

using nbx::Matrix4d;
using nbx::test::GLTestContext;

constexpr int kSize = 64;
constexpr Matrix4d kIdentity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
// Domain voxels -4..4 of size 0.2 span [-0.9, 0.9]; this scale puts those
// faces on pixel centres (row and column 3 and 60) of the 64-pixel view.
constexpr double kScale = (1.0 - 3.5 / 32.0) / 0.9;
constexpr Matrix4d kModelview = {kScale, 0, 0, 0, 0, kScale, 0, 0, 0, 0, kScale, 0, 0, 0, 0, 1};

// The pixel a world point (x, y) lands on.
int to_pixel(double w) { return static_cast<int>((w * kScale + 1.0) * kSize / 2.0); }

class ContainerBox : public ::testing::Test {
protected:
    void SetUp() override {
        if (!nbx::test::have_display()) GTEST_SKIP() << "no display (DISPLAY is unset); CI runs these under Xvfb";
        ASSERT_TRUE(gl_.ok());
        glClearColor(0, 0, 0, 0);
        glClearDepth(1.0);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        domain_.min = nbx::Int3{-4, -4, -4};
        domain_.max = nbx::Int3{4, 4, 4};
    }
    std::vector<int> pixel(int x, int y) {
        unsigned char p[4];
        glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p);
        return {p[0], p[1], p[2], p[3]};
    }
    GLTestContext gl_{kSize, kSize};
    nbx::IntBox domain_;
};

TEST_F(ContainerBox, WhiteDomainAndGreenFrameEdgesAtTheirPixels) {
    nbx::FrameVoxelBox frame;
    frame.voxels.min = nbx::Int3{-2, -2, -2};
    frame.voxels.max = nbx::Int3{1, 1, 1};  // [-0.5, 0.3]
    frame.voxel_size = 0.2;
    nbx::test::LogCapture log;
    nbx::draw_container_box(kIdentity, kModelview, domain_, 0.2, frame, false, true);
    EXPECT_TRUE(log.lines().empty()) << log.lines()[0];

    const std::vector<int> white = {255, 255, 255, 255}, green = {0, 255, 0, 255}, none = {0, 0, 0, 0};
    const int lo = to_pixel(-0.9), hi = to_pixel(0.9), mid = to_pixel(0.0);
    EXPECT_EQ(lo, 3);
    EXPECT_EQ(hi, 60);
    for (auto [x, y] : {std::pair{mid, lo}, std::pair{mid, hi}, std::pair{lo, mid}, std::pair{hi, mid}})
        EXPECT_EQ(pixel(x, y), white) << x << "," << y;
    const int f_lo = to_pixel(-0.5), f_hi = to_pixel(0.3), f_mid = to_pixel(-0.1);
    for (auto [x, y] : {std::pair{f_mid, f_lo}, std::pair{f_mid, f_hi}, std::pair{f_lo, f_mid}, std::pair{f_hi, f_mid}})
        EXPECT_EQ(pixel(x, y), green) << x << "," << y;
    // Inside and outside the outlines nothing is drawn.
    EXPECT_EQ(pixel(mid + 8, mid + 12), none);
    EXPECT_EQ(pixel(1, 1), none);
}

// Seen along -z the plane lies on the min-z face, white on even cells (one
// voxel each) and untouched on odd ones.
TEST_F(ContainerBox, CheckerPlaneCellsAreVoxels) {
    nbx::draw_container_box(kIdentity, kModelview, domain_, 0.2, std::nullopt, true, true);
    const std::vector<int> white = {255, 255, 255, 255}, none = {0, 0, 0, 0};
    // Voxel (-4, -4) is centred at (-0.8, -0.8): floor(-4) + floor(-4) even.
    EXPECT_EQ(pixel(to_pixel(-0.8), to_pixel(-0.8)), white);
    EXPECT_EQ(pixel(to_pixel(-0.6), to_pixel(-0.8)), none);
    EXPECT_EQ(pixel(to_pixel(-0.6), to_pixel(-0.6)), white);
    EXPECT_EQ(pixel(to_pixel(0.4), to_pixel(0.2)), none);
}

// The side flag moves the plane to the opposite face of the dominant axis:
// its depth tells which.
TEST_F(ContainerBox, CheckerSideChoosesTheFace) {
    for (const bool side : {true, false}) {
        SCOPED_TRACE(side);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        nbx::draw_container_box(kIdentity, kModelview, domain_, 0.2, std::nullopt, true, side);
        float depth = 0;
        glReadPixels(to_pixel(-0.8), to_pixel(-0.8), 1, 1, GL_DEPTH_COMPONENT, GL_FLOAT, &depth);
        const double z = side ? -0.9 : 0.9;  // window depth of the face's z
        EXPECT_NEAR(depth, (z * kScale + 1.0) / 2.0, 1e-3);
    }
}

// Blending, the depth test and the write mask come back; the depth function
// stays GL_LEQUAL and the polygon mode GL_FILL; bindings and the program
// come back.
TEST_F(ContainerBox, StateAfterTheCall) {
    GLuint vao = 0, buffer = 0;
    glGenVertexArrays(1, &vao);
    glBindVertexArray(vao);
    glGenBuffers(1, &buffer);
    glBindBuffer(GL_ARRAY_BUFFER, buffer);
    const GLuint host_program = glCreateProgram();
    glLinkProgram(host_program);
    glUseProgram(host_program);
    glDisable(GL_BLEND);
    glBlendFunc(GL_DST_COLOR, GL_ZERO);
    glDisable(GL_DEPTH_TEST);
    glDepthMask(GL_FALSE);
    glDepthFunc(GL_ALWAYS);
    glPolygonMode(GL_FRONT_AND_BACK, GL_POINT);
    nbx::FrameVoxelBox frame{domain_, 0.2};
    nbx::draw_container_box(kIdentity, kModelview, domain_, 0.2, frame, true, false);
    EXPECT_FALSE(glIsEnabled(GL_BLEND));
    EXPECT_EQ(nbx::gl_get_integer(GL_BLEND_SRC), GL_DST_COLOR);
    EXPECT_EQ(nbx::gl_get_integer(GL_BLEND_DST), GL_ZERO);
    EXPECT_FALSE(glIsEnabled(GL_DEPTH_TEST));
    EXPECT_EQ(nbx::gl_get_integer(GL_DEPTH_WRITEMASK), GL_FALSE);
    EXPECT_EQ(nbx::gl_get_integer(GL_DEPTH_FUNC), GL_LEQUAL);
    GLint mode[2];
    glGetIntegerv(GL_POLYGON_MODE, mode);
    EXPECT_EQ(mode[0], GL_FILL);
    EXPECT_EQ(nbx::gl_get_integer(GL_CURRENT_PROGRAM), GLint(host_program));
    EXPECT_EQ(nbx::gl_get_integer(GL_VERTEX_ARRAY_BINDING), GLint(vao));
    EXPECT_EQ(nbx::gl_get_integer(GL_ARRAY_BUFFER_BINDING), GLint(buffer));
    GLfloat colour[4];
    glGetVertexAttribfv(1, GL_CURRENT_VERTEX_ATTRIB, colour);
    EXPECT_EQ(colour[1], 1.0f);
    EXPECT_EQ(colour[0], 0.0f);  // the frame's green, left as set
    glUseProgram(0);
    glDeleteProgram(host_program);
    glBindVertexArray(0);
    glDeleteVertexArrays(1, &vao);
    glDeleteBuffers(1, &buffer);
}

}  // namespace
