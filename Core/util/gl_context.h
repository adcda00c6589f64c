#pragma once
// The plug-in never makes an OpenGL context of its own: it draws into the
// one the host (or a window toolkit) has made current. GLContext is the
// handle that GL objects (textures, programs) keep so that they can make the
// context of their creation current again to delete their names, from any
// thread. Its only concrete class wraps a foreign GLX context without owning
// it. GLContext::get_current hands out one wrapper per current context,
// initialising GLEW for it on first sight.
#include <memory>

#include "Core/util/gl_utils.h"

namespace nbx {

class WrappedGLContext;

// GLX handles of a context object.
struct GLContextHandles {
    _XDisplay* display = nullptr;
    unsigned long drawable = 0;       // draw and read drawable
    unsigned long read_drawable = 0;
    // What was current before activate(), restored by deactivate().
    _XDisplay* saved_display = nullptr;
    unsigned long saved_drawable = 0;
    unsigned long saved_read_drawable = 0;
    __GLXcontextRec* saved_context = nullptr;
};

class GLContext {
public:
    virtual ~GLContext();
    GLContext(const GLContext&) = delete;
    GLContext& operator=(const GLContext&) = delete;

    // Makes a context of its own; no class of this system owns one, so the
    // arguments (size, flags, a context to share names with) are unused.
    virtual bool create(int width, int height, int flags, std::shared_ptr<GLContext> share) = 0;
    // Releases an owned context.
    virtual void destroy();
    virtual bool valid() const;
    // Bracket GL work on this context from a thread where another (or no)
    // context is current; calls do not nest.
    virtual bool activate();
    virtual void deactivate();

    // The wrapper of the calling thread's current context; empty when none is
    // current or when it fails initialisation (retried on the next call).
    static std::shared_ptr<WrappedGLContext> get_current();

    __GLXcontextRec* context() const { return context_; }
    const GLContextHandles& handles() const { return *handles_; }

protected:
    GLContext();
    bool valid_ = false;
    bool owned_ = false;  // the context is this object's to delete
    __GLXcontextRec* context_ = nullptr;
    std::unique_ptr<GLContextHandles> handles_;
};

class WrappedGLContext : public GLContext {
public:
    // Wraps whatever context is current on the calling thread (none: an
    // invalid wrapper). Never deletes or unbinds it.
    WrappedGLContext();
    ~WrappedGLContext() override;

    bool create(int width, int height, int flags, std::shared_ptr<GLContext> share) override;
    void destroy() override {}
    bool valid() const override { return valid_; }

    // Loads the GL entry points (GLEW) and checks that the context offers
    // OpenGL 2.1 with vertex-array objects; on the thread where it is current.
    bool initialize();
};

}  // namespace nbx
