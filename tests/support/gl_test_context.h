#pragma once
// Test support: an OpenGL compatibility context of the display's GLX (Mesa
// llvmpipe under Xvfb in CI), current on the calling thread, drawing into a
// pbuffer of the asked size, so a test can draw and read the pixels back.
// Stands in for the host's viewport context, which the plug-in never makes.
//
// Mesa reads MESA_GL_VERSION_OVERRIDE once per process: a test that needs
// another GL version runs the context in a child process
// (`run_test_in_child`).
#include <GL/glew.h>
#include <GL/glx.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace nbx::test {

// Without DISPLAY a test skips: GTEST_SKIP() when this is false.
inline bool have_display() {
    const char* d = std::getenv("DISPLAY");
    return d && *d;
}

class GLTestContext {
public:
    GLTestContext(int width = 64, int height = 64) : width_(width), height_(height) {
        // Xvfb now and then refuses a connection made right after another
        // one closed; a refusal is tried again.
        for (int attempt = 0; attempt < 50 && !display_; ++attempt) {
            if (attempt > 0) usleep(20000);
            display_ = XOpenDisplay(nullptr);
        }
        if (!display_) { fprintf(stderr, "XOpenDisplay failed\n"); return; }
        const int attribs[] = {GLX_DRAWABLE_TYPE, GLX_PBUFFER_BIT, GLX_RENDER_TYPE, GLX_RGBA_BIT,
                               GLX_RED_SIZE, 8, GLX_GREEN_SIZE, 8, GLX_BLUE_SIZE, 8, None};
        int count = 0;
        GLXFBConfig* configs = glXChooseFBConfig(display_, DefaultScreen(display_), attribs, &count);
        if (!configs || count == 0) { fprintf(stderr, "no fbconfig\n"); return; }
        config_ = configs[0];
        XFree(configs);
        const int pb[] = {GLX_PBUFFER_WIDTH, width, GLX_PBUFFER_HEIGHT, height, None};
        pbuffer_ = glXCreatePbuffer(display_, config_, pb);
        // A legacy context: Mesa answers with its compatibility profile.
        context_ = glXCreateNewContext(display_, config_, GLX_RGBA_TYPE, nullptr, True);
        if (!pbuffer_ || !context_) { fprintf(stderr, "no pbuffer/context\n"); return; }
        if (!make_current()) { fprintf(stderr, "make current failed\n"); return; }
        glewExperimental = GL_TRUE;
        const GLenum init = glewInit();
        ok_ = init == GLEW_OK;
        if (!ok_) fprintf(stderr, "glewInit %u\n", init);
        glGetError();  // glewInit may leave GL_INVALID_ENUM behind
        // Drawing goes into a framebuffer object of our own (RGBA, depth):
        // the pbuffer only carries the context, whatever its visual.
        glGenFramebuffers(1, &fbo_);
        glGenRenderbuffers(2, renderbuffers_);
        glBindRenderbuffer(GL_RENDERBUFFER, renderbuffers_[0]);
        glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, width, height);
        glBindRenderbuffer(GL_RENDERBUFFER, renderbuffers_[1]);
        glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, width, height);
        glBindRenderbuffer(GL_RENDERBUFFER, 0);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, renderbuffers_[0]);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, renderbuffers_[1]);
        ok_ = ok_ && glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
        glViewport(0, 0, width, height);
    }
    ~GLTestContext() {
        if (!display_) return;
        if (fbo_ && make_current()) {
            glBindFramebuffer(GL_FRAMEBUFFER, 0);
            glDeleteFramebuffers(1, &fbo_);
            glDeleteRenderbuffers(2, renderbuffers_);
        }
        glXMakeContextCurrent(display_, 0, 0, nullptr);
        if (context_) glXDestroyContext(display_, context_);
        if (pbuffer_) glXDestroyPbuffer(display_, pbuffer_);
        if (second_) glXDestroyPbuffer(display_, second_);
        XCloseDisplay(display_);
    }
    GLTestContext(const GLTestContext&) = delete;
    GLTestContext& operator=(const GLTestContext&) = delete;

    bool ok() const { return ok_; }
    bool make_current() const {
        return glXMakeContextCurrent(display_, pbuffer_, pbuffer_, context_) == True;
    }
    // Makes this context current on a second pbuffer of the same size.
    bool make_current_elsewhere() {
        if (!second_) {
            const int pb[] = {GLX_PBUFFER_WIDTH, width_, GLX_PBUFFER_HEIGHT, height_, None};
            second_ = glXCreatePbuffer(display_, config_, pb);
        }
        return second_ && glXMakeContextCurrent(display_, second_, second_, context_) == True;
    }
    static void release_current() {
        if (Display* d = glXGetCurrentDisplay()) glXMakeContextCurrent(d, 0, 0, nullptr);
    }
    GLXContext context() const { return context_; }

private:
    int width_, height_;
    Display* display_ = nullptr;
    GLXFBConfig config_ = nullptr;
    GLXPbuffer pbuffer_ = 0;
    GLXPbuffer second_ = 0;
    GLXContext context_ = nullptr;
    bool ok_ = false;
    GLuint fbo_ = 0;
    GLuint renderbuffers_[2] = {0, 0};
};

// Runs the test `name` (Suite.Case) of this test program in a child process
// with the environment variable set, and returns its exit code (0 when it
// passed, -1 when it did not exit normally). Mesa reads its overrides once
// per process, so a context of another GL version needs a process of its own.
// The child test skips unless NBX_GL_CHILD is set.
inline int run_test_in_child(const std::string& name, const char* var, const char* value) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (var) setenv(var, value, 1);
        setenv("NBX_GL_CHILD", "1", 1);
        const std::string filter = "--gtest_filter=" + name;
        execl("/proc/self/exe", "child", filter.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

inline bool in_child_test() { return std::getenv("NBX_GL_CHILD") != nullptr; }

}  // namespace nbx::test
