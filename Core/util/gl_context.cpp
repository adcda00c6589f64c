#include "Core/util/gl_context.h"

#include <GL/glx.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "Core/util/system/log.h"

namespace nbx {

namespace {

// One wrapper per context handle. A handle value alone does not identify a
// context for good: after the host deletes a context, a new one may get the
// same value (and another drawable). An entry is therefore used only while
// the handle is current with the display and drawable the entry was made
// with; otherwise the context is wrapped and initialised afresh and the
// stale entry replaced. The lock lets the curve canvas and the viewport
// drawing ask from different threads.
struct Registry {
    std::mutex mutex;
    std::map<__GLXcontextRec*, std::shared_ptr<WrappedGLContext>> wrappers;
};

Registry& registry() {
    static Registry* r = new Registry;  // outlives every static GL object
    return *r;
}

// GLEW's version and extension flags cannot tell: in its experimental mode
// (needed for entry points a driver does not list) it raises them whenever
// the entry points load. So the context's own answers decide.
bool offers_gl_2_1() {
    const char* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
    int major = 0, minor = 0;
    if (!version || std::sscanf(version, "%d.%d", &major, &minor) != 2) return false;
    return major > 2 || (major == 2 && minor >= 1);
}

bool has_extension(const std::string& name) {
    GLint count = 0;
    if (glGetStringi) {
        glGetIntegerv(GL_NUM_EXTENSIONS, &count);
        glGetError();  // contexts before 3.0 do not know the query
    }
    for (GLint i = 0; i < count; ++i)
        if (const GLubyte* e = glGetStringi(GL_EXTENSIONS, static_cast<GLuint>(i)))
            if (name == reinterpret_cast<const char*>(e)) return true;
    if (count > 0) return false;
    const char* all = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
    if (!all) return false;
    for (const char* p = all; (p = std::strstr(p, name.c_str())) != nullptr; p += name.size())
        if ((p == all || p[-1] == ' ') && (p[name.size()] == ' ' || p[name.size()] == '\0')) return true;
    return false;
}

}  // namespace

GLContext::GLContext() : handles_(std::make_unique<GLContextHandles>()) {}

GLContext::~GLContext() {
    // Only an owned context is released here; a wrapper never owns one.
    if (owned_) GLContext::destroy();
}

void GLContext::destroy() {
    if (context_ && handles_->display) {
        if (glXGetCurrentContext() == context_) glXMakeContextCurrent(handles_->display, 0, 0, nullptr);
        glXDestroyContext(handles_->display, context_);
    }
    context_ = nullptr;
    handles_->drawable = handles_->read_drawable = 0;
    valid_ = false;
}

bool GLContext::valid() const { return valid_ && handles_->drawable != 0; }

bool GLContext::activate() {
    if (!valid_) return false;
    GLContextHandles& h = *handles_;
    h.saved_context = glXGetCurrentContext();
    h.saved_display = h.saved_context ? glXGetCurrentDisplay() : nullptr;
    h.saved_drawable = h.saved_context ? glXGetCurrentDrawable() : 0;
    h.saved_read_drawable = h.saved_context ? glXGetCurrentReadDrawable() : 0;
    if (glXMakeContextCurrent(h.display, h.drawable, h.read_drawable, context_)) return true;
    log_message("GLContext::activate() failed: glXMakeContextCurrent refused the context", 3);
    return false;
}

void GLContext::deactivate() {
    if (!valid_) return;
    GLContextHandles& h = *handles_;
    if (h.saved_context && h.saved_display)
        glXMakeContextCurrent(h.saved_display, h.saved_drawable, h.saved_read_drawable, h.saved_context);
    else
        glXMakeContextCurrent(h.display, 0, 0, nullptr);
    h.saved_display = nullptr;
    h.saved_drawable = h.saved_read_drawable = 0;
    h.saved_context = nullptr;
}

std::shared_ptr<WrappedGLContext> GLContext::get_current() {
    __GLXcontextRec* const current = glXGetCurrentContext();
    if (!current) return {};
    _XDisplay* const display = glXGetCurrentDisplay();
    const unsigned long drawable = glXGetCurrentDrawable();
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.wrappers.find(current);
    if (it != r.wrappers.end() && it->second->handles().display == display &&
        it->second->handles().drawable == drawable)
        return it->second;
    auto wrapper = std::make_shared<WrappedGLContext>();
    if (!wrapper->initialize()) return {};
    r.wrappers[current] = wrapper;
    return wrapper;
}

WrappedGLContext::WrappedGLContext() {
    context_ = glXGetCurrentContext();
    if (context_) {
        handles_->display = glXGetCurrentDisplay();
        handles_->drawable = glXGetCurrentDrawable();
        handles_->read_drawable = glXGetCurrentReadDrawable();
    }
}

WrappedGLContext::~WrappedGLContext() = default;

bool WrappedGLContext::create(int, int, int, std::shared_ptr<GLContext> share) {
    share.reset();
    return false;
}

bool WrappedGLContext::initialize() {
    if (!context_) return false;
    check_gl_error();
    glewExperimental = GL_TRUE;
    const GLenum status = glewInit();
    // The initialisation itself may raise GL_INVALID_ENUM on some drivers
    // (it asks for the extension string the old way first).
    const GLenum error = glGetError();
    if (error != GL_NO_ERROR && error != GL_INVALID_ENUM)
        log_message("GLerror " + std::to_string(error) + " in " + __FILE__ + "(" +
                        std::to_string(__LINE__) + ")",
                    3);
    if (status != GLEW_OK) {
        log_message("Failed to init GLEW, error " + std::to_string(status), 3);
        return valid();
    }
    valid_ = offers_gl_2_1() && has_extension("GL_ARB_vertex_array_object");
    if (!valid_) log_message("GLContext not valid", 1);
    return valid();
}

}  // namespace nbx
