// The wrappers of the current GLX context and their registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Core/util/gl_context.h"
#include "tests/support/gl_test_context.h"
#include "tests/support/log_capture.h"

namespace {

using nbx::GLContext;
using nbx::test::GLTestContext;

class GLContextWrapper : public ::testing::Test {
protected:
    void SetUp() override {
        if (!nbx::test::have_display()) GTEST_SKIP() << "no display (DISPLAY is unset); CI runs these under Xvfb";
    }
};

TEST_F(GLContextWrapper, OneWrapperPerCurrentContextAndNoneWithoutContext) {
    EXPECT_EQ(GLContext::get_current(), nullptr);
    GLTestContext gl;
    ASSERT_TRUE(gl.ok());
    nbx::test::LogCapture log;
    const auto a = GLContext::get_current();
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(a->valid());
    EXPECT_EQ(a->context(), gl.context());
    EXPECT_EQ(GLContext::get_current(), a);
    EXPECT_TRUE(log.lines().empty());
}

// The same handle current on another drawable (or a new context that got an
// old handle value with another drawable) gets a wrapper of that drawable,
// never the old one's.
TEST_F(GLContextWrapper, HandleOnAnotherDrawableIsWrappedAfresh) {
    GLTestContext gl;
    ASSERT_TRUE(gl.ok());
    const auto first = GLContext::get_current();
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(gl.make_current_elsewhere());
    const auto second = GLContext::get_current();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(second->handles().drawable, glXGetCurrentDrawable());
    EXPECT_NE(second->handles().drawable, first->handles().drawable);
    EXPECT_EQ(GLContext::get_current(), second);
}

TEST_F(GLContextWrapper, ActivateAndDeactivateFromAThreadWithoutContext) {
    GLTestContext gl;
    ASSERT_TRUE(gl.ok());
    const auto w = GLContext::get_current();
    ASSERT_NE(w, nullptr);
    GLTestContext::release_current();
    ASSERT_TRUE(w->activate());
    EXPECT_EQ(glXGetCurrentContext(), gl.context());
    w->deactivate();
    EXPECT_EQ(glXGetCurrentContext(), nullptr);

    // A wrapper made with no context current is invalid and never activates.
    nbx::WrappedGLContext none;
    EXPECT_FALSE(none.valid());
    EXPECT_FALSE(none.activate());
    EXPECT_EQ(glXGetCurrentContext(), nullptr);
    EXPECT_FALSE(none.create(1, 1, 0, nullptr));
}

// Contexts below OpenGL 2.1 or without vertex-array objects: no wrapper, the
// line "GLContext not valid" on every try, and the host's context stays
// current. Each runs in a child process with Mesa's override set.
TEST_F(GLContextWrapper, ContextWithoutRequirementsIsRefusedEveryTime) {
    EXPECT_EQ(nbx::test::run_test_in_child("GLContextWrapper.RefusedInChild", "MESA_GL_VERSION_OVERRIDE", "2.0"), 0);
    EXPECT_EQ(nbx::test::run_test_in_child("GLContextWrapper.RefusedInChild", "MESA_EXTENSION_OVERRIDE",
                                           "-GL_ARB_vertex_array_object"),
              0);
}

TEST_F(GLContextWrapper, RefusedInChild) {
    if (!nbx::test::in_child_test()) GTEST_SKIP() << "runs as a child of ContextWithoutRequirementsIsRefusedEveryTime";
    GLTestContext gl;
    ASSERT_TRUE(gl.ok());
    nbx::test::LogCapture log;
    EXPECT_EQ(GLContext::get_current(), nullptr);
    EXPECT_EQ(GLContext::get_current(), nullptr);
    EXPECT_EQ(log.lines(), std::vector<std::string>(2, "GLContext not valid"));
    EXPECT_EQ(glXGetCurrentContext(), gl.context());
    EXPECT_NE(glGetString(GL_VERSION), nullptr);
}

}  // namespace
