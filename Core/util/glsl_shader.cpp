#include "Core/util/glsl_shader.h"

#include <GL/glx.h>

#include <vector>

#include "Core/util/gl_context.h"
#include "Core/util/system/log.h"

namespace nbx {

GLSLShader::~GLSLShader() {
    release();
    context_.reset();
}

int GLSLShader::version() {
    if (version_ != 0) return version_;
    GLint major = 0, minor = 0;
    if (glXGetCurrentContext()) {
        glGetIntegerv(GL_MAJOR_VERSION, &major);
        glGetIntegerv(GL_MINOR_VERSION, &minor);
        glGetError();  // contexts before OpenGL 3.0 reject both queries
    } else {
        log_message("GLSLShader::version: no GL context available", 3);
    }
    version_ = major >= 3 && minor >= 1 ? 140 : 120;
    return version_;
}

namespace {

std::string info_log(GLuint object, bool program) {
    std::vector<char> buffer(4096, '\0');
    GLsizei length = 0;
    if (program) glGetProgramInfoLog(object, static_cast<GLsizei>(buffer.size()), &length, buffer.data());
    else glGetShaderInfoLog(object, static_cast<GLsizei>(buffer.size()), &length, buffer.data());
    return std::string(buffer.data(), static_cast<size_t>(std::max<GLsizei>(length, 0)));
}

}  // namespace

bool GLSLShader::compile(bool fragment, const std::string& source) {
    check_gl_error();
    GLuint& slot = fragment ? fragment_ : vertex_;
    if (slot != 0) glDeleteShader(slot);
    slot = glCreateShader(fragment ? GL_FRAGMENT_SHADER : GL_VERTEX_SHADER);
    if (slot != 0 && !owner_) {
        owner_ = glXGetCurrentContext();
        if (!context_) context_ = GLContext::get_current();
    }
    const GLchar* text = source.c_str();
    const GLint length = static_cast<GLint>(source.size());
    glShaderSource(slot, 1, &text, &length);
    glCompileShader(slot);
    GLint compiled = GL_FALSE;
    glGetShaderiv(slot, GL_COMPILE_STATUS, &compiled);
    if (compiled == GL_TRUE) return true;
    log_message("ERROR: compiling GLSL shader: " + info_log(slot, false) + "\n" + source + "\n", 3);
    release();
    return false;
}

void GLSLShader::create_program() {
    if (program_ != 0) return;
    check_gl_error();
    program_ = glCreateProgram();
    if (!owner_) owner_ = glXGetCurrentContext();
    context_ = GLContext::get_current();
    if (vertex_) glAttachShader(program_, vertex_);
    if (fragment_) glAttachShader(program_, fragment_);
    check_gl_error();
}

bool GLSLShader::link() {
    check_gl_error();
    if (program_ == 0) create_program();
    if (program_ != 0) {
        GLint linked = GL_FALSE;
        glGetProgramiv(program_, GL_LINK_STATUS, &linked);
        if (linked != GL_TRUE) {
            glLinkProgram(program_);
            glGetProgramiv(program_, GL_LINK_STATUS, &linked);
            if (linked != GL_TRUE) {
                log_message("ERROR: linking GLSL shader: " + info_log(program_, true) + "\n", 3);
                release();
                return false;
            }
        }
    }
    check_gl_error();
    return program_ != 0;
}

bool GLSLShader::bind() {
    glGetIntegerv(GL_CURRENT_PROGRAM, &previous_program_);
    // A stage that failed to compile emptied this object: a program made now
    // would have no stages, and a compatibility context links that (as the
    // fixed-function pipeline), so the caller would draw without its program.
    if (program_ == 0 && (vertex_ == 0 || fragment_ == 0)) return false;
    create_program();
    if (!link()) return false;
    glUseProgram(program_);
    return true;
}

void GLSLShader::release() {
    // Names belong to the context that made them; another current context is
    // left alone (its own objects of the same numbers would go).
    __GLXcontextRec* const current = glXGetCurrentContext();
    const bool has_names = program_ != 0 || vertex_ != 0 || fragment_ != 0;
    bool switched = false;
    bool here = has_names && current != nullptr && current == owner_;
    if (!has_names && current) here = true;  // nothing to delete anywhere
    if (!here && has_names && context_ && context_->context() == owner_) {
        switched = context_->activate();
        here = switched;
    }
    if (!here) {
        log_message("GLShader::release() no GL context", 3);
        return;
    }
    check_gl_error();
    if (program_ != 0) {
        if (vertex_) glDetachShader(program_, vertex_);
        if (fragment_) glDetachShader(program_, fragment_);
    }
    if (vertex_) glDeleteShader(vertex_);
    if (fragment_) glDeleteShader(fragment_);
    vertex_ = fragment_ = 0;
    if (program_ != 0) {
        // Put back what was current before this program's bind, but only
        // while this program is still the current one: the context's owner
        // may have moved on to its own program since.
        GLint current_program = 0;
        glGetIntegerv(GL_CURRENT_PROGRAM, &current_program);
        if (current_program == static_cast<GLint>(program_))
            glUseProgram(glIsProgram(static_cast<GLuint>(previous_program_)) ? previous_program_ : 0);
        glDeleteProgram(program_);
        program_ = 0;
    }
    check_gl_error();
    if (switched) context_->deactivate();
    context_.reset();
    owner_ = nullptr;
}

}  // namespace nbx
