#pragma once
// The plug-in draws inside OpenGL contexts that belong to the host or to a
// window toolkit: it must hand their state back as it found it and report
// GL errors without ever stopping the host. This file holds the shared means
// for that: the GL error check, a query of one integer state, stack objects
// that save one piece of state and restore it when they go, and the saving
// and restoring of the current context around drawing in a toolkit window.
//
// Every check names the source file and line it stands for: the caller's own
// (a defaulted std::source_location), or, for a guard, the line that made it,
// so an error raised inside a guarded scope points at that scope.
#include <GL/glew.h>

#include <functional>
#include <source_location>

// Opaque GLX handles, so that users of this header do not pull in Xlib's
// macros (None, Bool, Status, ...).
struct _XDisplay;
struct __GLXcontextRec;

namespace nbx {

// Reads one GL error; when there is one, logs
// "GLerror <code> in <file>(<line>)" at level 2 and returns the code (0 when
// none). Only one error is read per check: others surface at later checks.
GLenum check_gl_error(std::source_location where = std::source_location::current());

// glGetIntegerv of one value followed by an error check; the value (0 when
// the query failed) is returned whatever the check finds.
int gl_get_integer(GLenum pname, std::source_location where = std::source_location::current());

// The GLX context current on the calling thread (all null when none).
struct SavedGLContext {
    _XDisplay* display = nullptr;
    unsigned long draw = 0;  // GLXDrawable
    unsigned long read = 0;  // GLXDrawable
    __GLXcontextRec* context = nullptr;
};

SavedGLContext save_gl_context();
// Makes the saved context current again. A record saved while no context was
// current makes no call, so whatever is current now stays current. A failure
// is logged at level 3.
void restore_gl_context(const SavedGLContext& saved);

// Saves the texture bound to `target` on the active unit and binds it back
// (on whichever unit is active then) when it goes. 1-D binding for every
// target other than 2-D and 3-D.
class ScopedTextureBinding {
public:
    explicit ScopedTextureBinding(GLenum target,
                                  std::source_location where = std::source_location::current());
    ~ScopedTextureBinding();
    ScopedTextureBinding(const ScopedTextureBinding&) = delete;
    ScopedTextureBinding& operator=(const ScopedTextureBinding&) = delete;

private:
    GLint name_ = 0;
    GLenum target_;
    std::source_location where_;
};

// Saves the buffer bound to `target` (read with `binding_query`, e.g.
// GL_PIXEL_UNPACK_BUFFER_BINDING for GL_PIXEL_UNPACK_BUFFER).
class ScopedBufferBinding {
public:
    ScopedBufferBinding(GLenum target, GLenum binding_query,
                        std::source_location where = std::source_location::current());
    ~ScopedBufferBinding();
    ScopedBufferBinding(const ScopedBufferBinding&) = delete;
    ScopedBufferBinding& operator=(const ScopedBufferBinding&) = delete;

private:
    GLint name_ = 0;
    GLenum target_;
    std::source_location where_;
};

// Saves GL_CURRENT_PROGRAM.
class ScopedProgram {
public:
    explicit ScopedProgram(std::source_location where = std::source_location::current());
    ~ScopedProgram();
    ScopedProgram(const ScopedProgram&) = delete;
    ScopedProgram& operator=(const ScopedProgram&) = delete;

private:
    GLint program_ = 0;
};

// Saves up to sixteen integers of one glGetIntegerv query; `restore` gets
// them back when the scope ends (e.g. GL_UNPACK_ROW_LENGTH restored with
// glPixelStorei).
class ScopedGLState {
public:
    using Restore = std::function<void(int*)>;
    ScopedGLState(GLenum pname, Restore restore,
                  std::source_location where = std::source_location::current());
    ~ScopedGLState();
    ScopedGLState(const ScopedGLState&) = delete;
    ScopedGLState& operator=(const ScopedGLState&) = delete;

protected:
    // For guards that fill the saved values from other queries.
    ScopedGLState(Restore restore, std::source_location where);
    GLint values_[16] = {};

private:
    Restore restore_;
    std::source_location where_;
};

}  // namespace nbx
