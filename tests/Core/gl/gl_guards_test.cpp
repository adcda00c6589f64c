// The capability, boolean, float, pair and per-unit texture guards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Core/util/gl_guards.h"
#include "tests/support/gl_test_context.h"
#include "tests/support/log_capture.h"

namespace {

using nbx::test::GLTestContext;

class GLGuards : public ::testing::Test {
protected:
    void SetUp() override {
        if (!nbx::test::have_display()) GTEST_SKIP() << "no display (DISPLAY is unset); CI runs these under Xvfb";
        ASSERT_TRUE(gl_.ok());
    }
    static std::string error_line(int line) {
        return "GLerror 1280 in tests/Core/gl/gl_guards_test.cpp(" + std::to_string(line) + ")";
    }
    GLTestContext gl_;
};

TEST_F(GLGuards, EnableFlagComesBackWhateverTheScopeDid) {
    for (const bool before : {false, true}) {
        SCOPED_TRACE(before);
        before ? glEnable(GL_BLEND) : glDisable(GL_BLEND);
        {
            nbx::ScopedGLEnable guard(GL_BLEND);
            before ? glDisable(GL_BLEND) : glEnable(GL_BLEND);
        }
        EXPECT_EQ(glIsEnabled(GL_BLEND) == GL_TRUE, before);
    }
}

// Blending and depth state of a drawing scope come back, and an error raised
// inside it is reported under the line that made the scope.
TEST_F(GLGuards, BlendDepthScopeRestoresAndReportsInsideError) {
    glEnable(GL_BLEND);
    glDisable(GL_DEPTH_TEST);
    glBlendFunc(GL_ONE, GL_ZERO);
    glDepthMask(GL_FALSE);
    nbx::test::LogCapture log;
    int line = 0;
    {
        line = __LINE__ + 1;
        nbx::ScopedBlendDepthState state;
        glDisable(GL_BLEND);
        glEnable(GL_DEPTH_TEST);
        glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
        glDepthMask(GL_TRUE);
        glEnable(0x7fff);
    }
    EXPECT_TRUE(glIsEnabled(GL_BLEND));
    EXPECT_FALSE(glIsEnabled(GL_DEPTH_TEST));
    EXPECT_EQ(nbx::gl_get_integer(GL_BLEND_SRC), GL_ONE);
    EXPECT_EQ(nbx::gl_get_integer(GL_BLEND_DST), GL_ZERO);
    GLboolean mask = GL_TRUE;
    glGetBooleanv(GL_DEPTH_WRITEMASK, &mask);
    EXPECT_EQ(mask, GL_FALSE);
    EXPECT_EQ(log.lines(), std::vector<std::string>{error_line(line)});
}

// The first check of the destructor reports the scope's error before the
// restore runs; an error of the restore itself comes from the second.
TEST_F(GLGuards, ScopeErrorBeforeRestoreAndRestoreErrorAfter) {
    nbx::test::LogCapture log;
    std::vector<std::string> at_restore;
    int line = 0;
    auto restore = [&](GLfloat* v) {
        at_restore = log.lines();
        glLineWidth(v[0]);
        glEnable(0x7ffe);
    };
    glLineWidth(2.0f);
    {
        line = __LINE__ + 1;
        nbx::ScopedGLFloat width(GL_LINE_WIDTH, restore);
        glLineWidth(5.0f);
        glEnable(0x7fff);
    }
    GLfloat w = 0;
    glGetFloatv(GL_LINE_WIDTH, &w);
    EXPECT_EQ(w, 2.0f);
    EXPECT_EQ(at_restore, std::vector<std::string>{error_line(line)});
    EXPECT_EQ(log.lines(), (std::vector<std::string>{error_line(line), error_line(line)}));
}

// A binding of unit 1 goes back to unit 1 although another unit is active
// at each end; unit 0's binding and the active unit are left alone.
TEST_F(GLGuards, UnitTextureBindingGoesBackToItsOwnUnit) {
    GLuint t[3];
    glGenTextures(3, t);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, t[0]);
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, t[1]);
    glActiveTexture(GL_TEXTURE0);
    {
        nbx::ScopedUnitTextureBinding guard(GL_TEXTURE1, GL_TEXTURE_2D);
        glActiveTexture(GL_TEXTURE1);
        glBindTexture(GL_TEXTURE_2D, t[2]);
        glActiveTexture(GL_TEXTURE3);
    }
    EXPECT_EQ(nbx::gl_get_integer(GL_ACTIVE_TEXTURE), GL_TEXTURE3);
    glActiveTexture(GL_TEXTURE1);
    EXPECT_EQ(nbx::gl_get_integer(GL_TEXTURE_BINDING_2D), GLint(t[1]));
    glActiveTexture(GL_TEXTURE0);
    EXPECT_EQ(nbx::gl_get_integer(GL_TEXTURE_BINDING_2D), GLint(t[0]));
    glDeleteTextures(3, t);
}

TEST_F(GLGuards, IntegerPairRestoresBothValues) {
    glBlendFunc(GL_DST_COLOR, GL_SRC_COLOR);
    {
        nbx::ScopedGLIntegerPair pair(GL_BLEND_SRC, GL_BLEND_DST, [](int* v) {
            glBlendFunc(static_cast<GLenum>(v[0]), static_cast<GLenum>(v[1]));
        });
        glBlendFunc(GL_ONE, GL_ONE);
    }
    EXPECT_EQ(nbx::gl_get_integer(GL_BLEND_SRC), GL_DST_COLOR);
    EXPECT_EQ(nbx::gl_get_integer(GL_BLEND_DST), GL_SRC_COLOR);
}

}  // namespace
