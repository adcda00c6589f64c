/*
 * Wraps glGetError in a logging check that the guards call around their work, and saves or
 * restores GL state and the current GLX context. A guard queries in its constructor and sets the
 * old value in its destructor, in whatever context is current then, so the same context must be
 * current at both ends.
 */
#include "Core/util/gl_utils.h"

#include <GL/glx.h>

#include <string>

#include "Core/util/system/log.h"

namespace nbx {

GLenum check_gl_error(std::source_location where) {
    const GLenum code = glGetError();
    if (code != GL_NO_ERROR)
        log_message("GLerror " + std::to_string(code) + " in " + where.file_name() + "(" +
                        std::to_string(where.line()) + ")",
                    2);
    return code;
}

int gl_get_integer(GLenum pname, std::source_location where) {
    GLint value = 0;
    glGetIntegerv(pname, &value);
    check_gl_error(where);
    return value;
}

SavedGLContext save_gl_context() {
    SavedGLContext saved;
    saved.context = glXGetCurrentContext();
    if (saved.context) {
        saved.display = glXGetCurrentDisplay();
        saved.draw = glXGetCurrentDrawable();
        saved.read = glXGetCurrentReadDrawable();
    }
    return saved;
}

void restore_gl_context(const SavedGLContext& saved) {
    if (!saved.display || !saved.context) return;
    // Takes the draw and read drawables separately, so a context that reads from another drawable
    // than it draws to gets both back.
    if (!glXMakeContextCurrent(saved.display, saved.draw, saved.read, saved.context))
        log_message("glXMakeCurrent failed: the saved context could not be made current again", 3);
}

namespace {

GLenum texture_binding_query(GLenum target) {
    switch (target) {
    case GL_TEXTURE_2D: return GL_TEXTURE_BINDING_2D;
    case GL_TEXTURE_3D: return GL_TEXTURE_BINDING_3D;
    default: return GL_TEXTURE_BINDING_1D;
    }
}

}  // namespace

ScopedTextureBinding::ScopedTextureBinding(GLenum target, std::source_location where)
    : target_(target), where_(where) {
    glGetIntegerv(texture_binding_query(target), &name_);
    check_gl_error(where_);
}

ScopedTextureBinding::~ScopedTextureBinding() {
    check_gl_error(where_);
    glBindTexture(target_, static_cast<GLuint>(name_));
    check_gl_error(where_);
}

ScopedBufferBinding::ScopedBufferBinding(GLenum target, GLenum binding_query,
                                         std::source_location where)
    : target_(target), where_(where) {
    glGetIntegerv(binding_query, &name_);
    check_gl_error(where_);
}

ScopedBufferBinding::~ScopedBufferBinding() {
    // There is no check before this call, so errors from inside the scope are picked up by the one
    // check after it.
    glBindBuffer(target_, static_cast<GLuint>(name_));
    check_gl_error(where_);
}

ScopedProgram::ScopedProgram(std::source_location where)
    : program_(gl_get_integer(GL_CURRENT_PROGRAM, where)) {}

// No check follows; an error from this call surfaces at the next check_gl_error.
ScopedProgram::~ScopedProgram() { glUseProgram(static_cast<GLuint>(program_)); }

ScopedGLState::ScopedGLState(GLenum pname, Restore restore, std::source_location where)
    : restore_(std::move(restore)), where_(where) {
    glGetIntegerv(pname, values_);
    check_gl_error(where_);
}

// Makes no query: values_ stays zero until the derived constructor fills it. As it belongs to this
// base, it is still alive when the destructor below restores from it.
ScopedGLState::ScopedGLState(Restore restore, std::source_location where)
    : restore_(std::move(restore)), where_(where) {}

ScopedGLState::~ScopedGLState() {
    check_gl_error(where_);
    // Calling an empty std::function throws, and an exception leaving a destructor would end the
    // process, so an empty restore is skipped.
    if (restore_) restore_(values_);
    check_gl_error(where_);
    restore_ = nullptr;
}

}  // namespace nbx
