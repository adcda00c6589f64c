// The editor view's GLX context and drawable.

#include "glx_surface.h"

#include <GL/gl.h>
#include <GL/glx.h>

#include <cstdlib>
#include <mutex>

namespace nbx::host {

namespace {

// Xlib reports protocol errors through a process-wide handler whose default
// ends the process; while the surface is made, errors are counted instead.
std::mutex g_x_errors_mutex;
int g_x_errors = 0;
// Xlib ignores the result; returning at all is what lets the process go on after an error.
int count_x_error(Display*, XErrorEvent*) {
    ++g_x_errors;
    return 0;
}

class XErrorTrap {
public:
    // The lock is taken before the counter and handler are touched and held for the trap's
    // lifetime, so two threads cannot restore each other's handlers. A second trap on the same
    // thread must not be made while one is alive.
    XErrorTrap() : lock_(g_x_errors_mutex) {
        g_x_errors = 0;
        previous_ = XSetErrorHandler(count_x_error);
    }
    // The handler goes back before lock_ is released, as members are destroyed after this body.
    ~XErrorTrap() { XSetErrorHandler(previous_); }
    bool failed(Display* d) {
        // Requests are buffered and their errors arrive later, so without this round trip a
        // failure could go uncounted.
        XSync(d, False);
        return g_x_errors > 0;
    }

private:
    std::lock_guard<std::mutex> lock_;
    int (*previous_)(Display*, XErrorEvent*);
};

}  // namespace

struct GlxSurface::X {
    Display* display = nullptr;
    GLXContext context = nullptr;
    GLXPbuffer pbuffer = 0;

    ~X() {
        if (!display) return;
        // The context is released from this thread if current, then context and pbuffer are
        // destroyed while the connection they need is still open.
        if (glXGetCurrentContext() == context) glXMakeContextCurrent(display, None, None, nullptr);
        if (context) glXDestroyContext(display, context);
        if (pbuffer) glXDestroyPbuffer(display, pbuffer);
        XCloseDisplay(display);
    }
};

std::unique_ptr<GlxSurface> GlxSurface::open(int width, int height, std::string* why) {
    auto fail = [&](const std::string& text) -> std::unique_ptr<GlxSurface> {
        if (why) *why = text;
        return nullptr;
    };
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return fail("the editor view needs a display (DISPLAY is unset; Xvfb serves)");
    auto x = std::make_unique<X>();
    x->display = XOpenDisplay(nullptr);
    if (!x->display) return fail(std::string("cannot open the display ") + name);
    XErrorTrap trap;
    const int attributes[] = {GLX_RENDER_TYPE, GLX_RGBA_BIT, GLX_DRAWABLE_TYPE, GLX_PBUFFER_BIT,
                              GLX_RED_SIZE, 8, GLX_GREEN_SIZE, 8, GLX_BLUE_SIZE, 8, GLX_ALPHA_SIZE, 8,
                              GLX_DEPTH_SIZE, 24, None};
    int count = 0;
    GLXFBConfig* configs = glXChooseFBConfig(x->display, DefaultScreen(x->display), attributes, &count);
    if (!configs || count < 1) {
        if (configs) XFree(configs);
        return fail("the display offers no OpenGL configuration with 8-bit RGBA and a depth buffer");
    }
    // XFree releases only the array, so the chosen handle stays usable.
    const GLXFBConfig config = configs[0];
    XFree(configs);
    // The classic creation call: Mesa answers it with its highest
    // compatibility profile, which MESA_GL_VERSION_OVERRIDE lowers.
    x->context = glXCreateNewContext(x->display, config, GLX_RGBA_TYPE, nullptr, True);
    const int pbuffer[] = {GLX_PBUFFER_WIDTH, width, GLX_PBUFFER_HEIGHT, height, None};
    if (x->context) x->pbuffer = glXCreatePbuffer(x->display, config, pbuffer);
    // Errors are collected first, so a context or pbuffer the server rejected is not made current
    // even though its handle is non-zero.
    if (trap.failed(x->display) || !x->context || !x->pbuffer ||
        !glXMakeContextCurrent(x->display, x->pbuffer, x->pbuffer, x->context))
        return fail("cannot create an OpenGL context on the display");
    return std::unique_ptr<GlxSurface>(new GlxSurface(std::move(x)));
}

GlxSurface::GlxSurface(std::unique_ptr<X> x) : x_(std::move(x)) {}

GlxSurface::~GlxSurface() = default;

// A context is current per thread, so this affects only the calling one.
bool GlxSurface::make_current() {
    return glXMakeContextCurrent(x_->display, x_->pbuffer, x_->pbuffer, x_->context);
}

}  // namespace nbx::host
