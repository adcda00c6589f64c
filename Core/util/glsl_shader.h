#pragma once
// One GLSL program of a vertex and a fragment stage, and the GLSL version
// the current context takes (1.20 or 1.40), so that callers can write their
// sources for it. Like GLTexture it keeps the context it was made in and
// deletes its names there and nowhere else.
#include <memory>
#include <string>

#include "Core/util/gl_utils.h"

namespace nbx {

class WrappedGLContext;

class GLSLShader {
public:
    GLSLShader() = default;
    ~GLSLShader();
    GLSLShader(const GLSLShader&) = delete;
    GLSLShader& operator=(const GLSLShader&) = delete;

    // 140 when the context's GL_MAJOR_VERSION is at least 3 and its
    // GL_MINOR_VERSION at least 1, else 120 (so OpenGL 3.0 and 4.0 give 120).
    // Determined on the first call and kept, also when no context was
    // current then (logged; 120).
    int version();
    // Compiles one stage (replacing an earlier one of the same kind). A
    // failure logs the info log and the source and releases everything of
    // this object.
    bool compile(bool fragment, const std::string& source);
    // Makes the program and attaches the compiled stages; nothing when there
    // is a program already.
    void create_program();
    // Links once; a failure logs the info log and releases everything.
    bool link();
    // Saves the current program, creates and links when needed and makes
    // this program current. Fails without a program or both stages. Callers bind attribute locations between
    // create_program and the first bind, and restore the previous program.
    bool bind();
    // Deletes the names in the context that made them (made current for it
    // when another or none is current). Without any usable context the names
    // are kept for a later try.
    void release();

    GLuint program() const { return program_; }
    GLuint vertex_shader() const { return vertex_; }
    GLuint fragment_shader() const { return fragment_; }
    GLint previous_program() const { return previous_program_; }

private:
    int version_ = 0;
    GLuint program_ = 0;
    GLint previous_program_ = 0;
    GLuint vertex_ = 0;
    GLuint fragment_ = 0;
    std::shared_ptr<WrappedGLContext> context_;
    __GLXcontextRec* owner_ = nullptr;  // the GLX context the names belong to
};

}  // namespace nbx
