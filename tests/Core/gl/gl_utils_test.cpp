// The GL error check and the state guards of the GL utilities, on a real
// context (Mesa under Xvfb).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Core/util/gl_utils.h"
#include "tests/support/gl_test_context.h"
#include "tests/support/log_capture.h"

namespace {

using nbx::test::GLTestContext;

class GLUtils : public ::testing::Test {
protected:
    // gl_ is a member, so it is already constructed, display or not, when SetUp runs. Its ok() is
    // asked only after the skip, so a missing display skips the test instead of failing it.
    void SetUp() override {
        if (!nbx::test::have_display()) GTEST_SKIP() << "no display (DISPLAY is unset); CI runs these under Xvfb";
        ASSERT_TRUE(gl_.ok());
    }
    static bool has_line(const std::vector<std::string>& lines, const std::string& l) {
        return std::find(lines.begin(), lines.end(), l) != lines.end();
    }
    GLTestContext gl_;
};

TEST_F(GLUtils, ErrorCheckLogsCodeWithCallersFileAndLineOnce) {
    nbx::test::LogCapture log;
    glEnable(0x7fff);  // not a capability: GL_INVALID_ENUM
    // The check must stay on the very next line: the log is expected to name the line of the
    // check_gl_error call, not that of the glEnable that failed. GL_INVALID_ENUM is 0x0500, the
    // 1280 of the expected text.
    const int line = __LINE__ + 1;
    EXPECT_EQ(nbx::check_gl_error(), GLenum(GL_INVALID_ENUM));
    // The first call took the error off GL, so this one finds none and adds no second line to the
    // log.
    EXPECT_EQ(nbx::check_gl_error(), GLenum(GL_NO_ERROR));
    const std::vector<std::string> expected = {
        "GLerror 1280 in tests/Core/gl/gl_utils_test.cpp(" + std::to_string(line) + ")"};
    EXPECT_EQ(log.lines(), expected);
}

TEST_F(GLUtils, GetIntegerReadsOneValue) {
    glPixelStorei(GL_UNPACK_ALIGNMENT, 2);
    EXPECT_EQ(nbx::gl_get_integer(GL_UNPACK_ALIGNMENT), 2);
}

TEST_F(GLUtils, TextureBindingIsSavedAndRestoredPerTarget) {
    GLuint names[2];
    glGenTextures(2, names);
    const GLenum targets[] = {GL_TEXTURE_1D, GL_TEXTURE_2D, GL_TEXTURE_3D};
    const GLenum queries[] = {GL_TEXTURE_BINDING_1D, GL_TEXTURE_BINDING_2D, GL_TEXTURE_BINDING_3D};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // Fresh names for each target: a texture gets its kind from its first bind, and GL refuses
        // to bind it to another target afterwards.
        GLuint t[2];
        glGenTextures(2, t);
        glBindTexture(targets[i], t[0]);
        {
            nbx::ScopedTextureBinding guard(targets[i]);
            glBindTexture(targets[i], t[1]);
            EXPECT_EQ(nbx::gl_get_integer(queries[i]), GLint(t[1]));
        }
        EXPECT_EQ(nbx::gl_get_integer(queries[i]), GLint(t[0]));
        glDeleteTextures(2, t);
    }
    glDeleteTextures(2, names);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST_F(GLUtils, BufferAndProgramBindingsComeBack) {
    GLuint buffers[2];
    glGenBuffers(2, buffers);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, buffers[0]);
    const GLuint program = glCreateProgram();
    {
        // The guard needs both enums, as GL binds through one and queries through the other. It
        // has to be built while buffers[0] is bound, since that is the binding expected back.
        nbx::ScopedBufferBinding buffer(GL_PIXEL_UNPACK_BUFFER, GL_PIXEL_UNPACK_BUFFER_BINDING);
        nbx::ScopedProgram prog;
        glBindBuffer(GL_PIXEL_UNPACK_BUFFER, buffers[1]);
        glUseProgram(0);
    }
    EXPECT_EQ(nbx::gl_get_integer(GL_PIXEL_UNPACK_BUFFER_BINDING), GLint(buffers[0]));
    EXPECT_EQ(nbx::gl_get_integer(GL_CURRENT_PROGRAM), 0);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    glDeleteBuffers(2, buffers);
    glDeleteProgram(program);
}

// An error inside the scope is reported by the guard, under the line that
// made it, before the restore; the restore still happens.
TEST_F(GLUtils, StateGuardReportsInsideErrorBeforeRestoring) {
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 7);
    nbx::test::LogCapture log;
    std::vector<std::string> seen_at_restore;
    int line = 0;
    auto restore = [&](int* v) {
        // Copies the log as it stands when the guard calls back. A guard that restored first and
        // checked for errors later would leave this copy empty.
        seen_at_restore = log.lines();
        glPixelStorei(GL_UNPACK_ROW_LENGTH, v[0]);
    };
    {
        // The guard must be built on the next line: the error raised further down in the scope is
        // reported under the guard's line.
        line = __LINE__ + 1;
        nbx::ScopedGLState guard(GL_UNPACK_ROW_LENGTH, restore);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 128);
        glEnable(0x7fff);
    }
    const std::vector<std::string> expected = {
        "GLerror 1280 in tests/Core/gl/gl_utils_test.cpp(" + std::to_string(line) + ")"};
    EXPECT_EQ(seen_at_restore, expected);
    EXPECT_EQ(log.lines(), expected);
    EXPECT_EQ(nbx::gl_get_integer(GL_UNPACK_ROW_LENGTH), 7);
}

TEST_F(GLUtils, RestoringARecordOfNoContextKeepsTheCurrentOne) {
    GLTestContext::release_current();
    const nbx::SavedGLContext none = nbx::save_gl_context();
    EXPECT_EQ(none.context, nullptr);
    ASSERT_TRUE(gl_.make_current());
    // The record's context is null. Applied literally it would unbind the context made current
    // just above.
    nbx::restore_gl_context(none);
    EXPECT_EQ(glXGetCurrentContext(), gl_.context());

    // The other direction: a record that holds a context makes it current again when none is.
    const nbx::SavedGLContext mine = nbx::save_gl_context();
    GLTestContext::release_current();
    nbx::restore_gl_context(mine);
    EXPECT_EQ(glXGetCurrentContext(), gl_.context());
}

}  // namespace
