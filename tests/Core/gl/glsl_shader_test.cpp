// GLSL programs: the version table, compile and link failures, the preview's
// six programs on Mesa, and deleting names in their own context.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Core/rendering/preview/preview_shader_sources.h"
#include "Core/util/glsl_shader.h"
#include "tests/support/gl_test_context.h"
#include "tests/support/log_capture.h"
#include "nbxtext/escape.h"

namespace {

using nbx::GLSLShader;
using nbx::test::GLTestContext;

class GLSLShaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!nbx::test::have_display()) GTEST_SKIP() << "no display (DISPLAY is unset); CI runs these under Xvfb";
    }
};

// GL version (as Mesa's override gives it) -> GLSL version. 4.0 gives 120:
// the test is "major >= 3 and minor >= 1", kept as the product has it.
TEST_F(GLSLShaderTest, VersionTable) {
    struct Case {
        const char* gl;
        const char* glsl;
    };
    const Case cases[] = {{"2.1", "120"},       {"3.0", "120"},       {"3.2COMPAT", "140"},
                          {"4.0COMPAT", "120"}, {"4.5COMPAT", "140"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gl);
        setenv("NBX_EXPECT_GLSL", c.glsl, 1);
        EXPECT_EQ(nbx::test::run_test_in_child("GLSLShaderTest.VersionInChild", "MESA_GL_VERSION_OVERRIDE", c.gl), 0);
    }
}

TEST_F(GLSLShaderTest, VersionInChild) {
    if (!nbx::test::in_child_test()) GTEST_SKIP() << "runs as a child of VersionTable";
    GLTestContext gl;
    ASSERT_TRUE(gl.ok());
    GLSLShader s;
    EXPECT_EQ(s.version(), std::atoi(std::getenv("NBX_EXPECT_GLSL")));
    // Cached: no context is needed (nor logged about) any more.
    GLTestContext::release_current();
    nbx::test::LogCapture log;
    EXPECT_EQ(s.version(), std::atoi(std::getenv("NBX_EXPECT_GLSL")));
    EXPECT_TRUE(log.lines().empty());
    ASSERT_TRUE(gl.make_current());
}

TEST_F(GLSLShaderTest, VersionWithoutContextIs120AndStaysSo) {
    nbx::test::LogCapture log;
    GLSLShader s;
    EXPECT_EQ(s.version(), 120);
    EXPECT_EQ(log.errors(), std::vector<std::string>{"GLSLShader::version: no GL context available"});
    GLTestContext gl;
    ASSERT_TRUE(gl.ok());
    EXPECT_EQ(s.version(), 120);
}

TEST_F(GLSLShaderTest, CompileErrorLeavesNoNamesAndLogsLogAndSource) {
    GLTestContext gl;
    ASSERT_TRUE(gl.ok());
    GLSLShader s;
    const std::string vertex = nbx::color_line_vertex_source(s.version());
    ASSERT_TRUE(s.compile(false, vertex));
    const GLuint vertex_name = s.vertex_shader();
    const std::string broken = "#version 120\nvoid main() { gl_FragColor = vec4(1.0) }\n";
    nbx::test::LogCapture log;
    EXPECT_FALSE(s.compile(true, broken));
    EXPECT_EQ(s.program(), 0u);
    EXPECT_EQ(s.vertex_shader(), 0u);
    EXPECT_EQ(s.fragment_shader(), 0u);
    EXPECT_FALSE(glIsShader(vertex_name));
    ASSERT_EQ(log.errors().size(), 1u);
    const std::string line = log.errors()[0];
    const std::string head = "ERROR: compiling GLSL shader: ";
    ASSERT_EQ(line.compare(0, head.size(), head), 0) << line;
    // One line of the log: its line breaks are escaped.
    const std::string source = nbx::text::escape_control_characters(broken + "\n");
    const size_t source_at = line.size() - source.size();
    EXPECT_EQ(line.substr(source_at), source);
    EXPECT_GT(source_at, head.size() + 2);  // the compiler's info log between them
    EXPECT_EQ(line.substr(source_at - 2, 2), "\\n");
    EXPECT_EQ(line.find('\n'), std::string::npos);
    // Nothing to bind: the caller skips its drawing.
    EXPECT_FALSE(s.bind());
}

// The preview's six programs compile and link for the context's version,
// with their attribute locations; run for 140 here and 120 in a child.
void link_all_six() {
    GLSLShader probe;
    const int v = probe.version();
    struct Program {
        std::string vertex, fragment;
        std::vector<const char*> attributes;
    };
    const std::vector<Program> programs = {
        {nbx::slice_vertex_source_ortho(v), nbx::slice_fragment_source_2d(v), {"pos"}},
        {nbx::slice_vertex_source_ortho(v), nbx::slice_fragment_source_1d(v), {"pos"}},
        {nbx::slice_vertex_source_perspective(v), nbx::slice_fragment_source_2d(v), {"pos"}},
        {nbx::slice_vertex_source_perspective(v), nbx::slice_fragment_source_1d(v), {"pos"}},
        {nbx::color_line_vertex_source(v), nbx::color_line_fragment_source(v), {"pos", "col"}},
        {nbx::checker_vertex_source(v), nbx::checker_fragment_source(v), {"pos", "texcrd"}},
    };
    nbx::test::LogCapture log;
    for (size_t i = 0; i < programs.size(); ++i) {
        SCOPED_TRACE(i);
        GLSLShader s;
        ASSERT_TRUE(s.compile(false, programs[i].vertex));
        ASSERT_TRUE(s.compile(true, programs[i].fragment));
        s.create_program();
        for (size_t a = 0; a < programs[i].attributes.size(); ++a)
            glBindAttribLocation(s.program(), GLuint(a), programs[i].attributes[a]);
        ASSERT_TRUE(s.bind());
        EXPECT_EQ(nbx::gl_get_integer(GL_CURRENT_PROGRAM), GLint(s.program()));
        for (size_t a = 0; a < programs[i].attributes.size(); ++a)
            EXPECT_EQ(glGetAttribLocation(s.program(), programs[i].attributes[a]), GLint(a));
        glUseProgram(s.previous_program());
    }
    EXPECT_TRUE(log.errors().empty()) << log.errors()[0];
}

TEST_F(GLSLShaderTest, PreviewProgramsLinkFor140) {
    GLTestContext gl;
    ASSERT_TRUE(gl.ok());
    ASSERT_EQ(GLSLShader().version(), 140);
    link_all_six();
}

TEST_F(GLSLShaderTest, PreviewProgramsLinkFor120) {
    EXPECT_EQ(nbx::test::run_test_in_child("GLSLShaderTest.LinkIn120Child", "MESA_GL_VERSION_OVERRIDE", "2.1"), 0);
}

TEST_F(GLSLShaderTest, LinkIn120Child) {
    if (!nbx::test::in_child_test()) GTEST_SKIP() << "runs as a child of PreviewProgramsLinkFor120";
    GLTestContext gl;
    ASSERT_TRUE(gl.ok());
    ASSERT_EQ(GLSLShader().version(), 120);
    link_all_six();
}

TEST_F(GLSLShaderTest, LinkedProgramIsNotLinkedAgain) {
    GLTestContext gl;
    ASSERT_TRUE(gl.ok());
    GLSLShader s;
    ASSERT_TRUE(s.compile(false, nbx::color_line_vertex_source(s.version())));
    ASSERT_TRUE(s.compile(true, nbx::color_line_fragment_source(s.version())));
    ASSERT_TRUE(s.bind());
    // A location bound now would take effect only with a new link.
    glBindAttribLocation(s.program(), 5, "col");
    ASSERT_TRUE(s.link());
    EXPECT_NE(glGetAttribLocation(s.program(), "col"), 5);
}

// Names are deleted in the context that made them, never in another current
// context, whose own program of the same number survives.
TEST_F(GLSLShaderTest, ReleaseDeletesOnlyInTheOwningContext) {
    GLTestContext a;
    ASSERT_TRUE(a.ok());
    auto s = std::make_unique<GLSLShader>();
    ASSERT_TRUE(s->compile(false, nbx::color_line_vertex_source(s->version())));
    ASSERT_TRUE(s->compile(true, nbx::color_line_fragment_source(s->version())));
    ASSERT_TRUE(s->bind());
    glUseProgram(0);
    const GLuint program = s->program();

    GLTestContext b;
    ASSERT_TRUE(b.ok());
    std::vector<GLuint> mine;
    while (mine.empty() || mine.back() < program) mine.push_back(glCreateProgram());
    ASSERT_EQ(mine.back(), program);
    s.reset();
    EXPECT_TRUE(glIsProgram(program));
    EXPECT_EQ(glXGetCurrentContext(), b.context());
    ASSERT_TRUE(a.make_current());
    EXPECT_FALSE(glIsProgram(program));

    // Without any context and nothing stored: logged, also for no names.
    GLTestContext::release_current();
    nbx::test::LogCapture log;
    { GLSLShader never; }
    EXPECT_EQ(log.errors(), std::vector<std::string>{"GLShader::release() no GL context"});
}

}  // namespace
