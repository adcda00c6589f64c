// The layer's editor view: a GLX compatibility context with a pbuffer as
// its drawable (plug-ins ask GLX for the current context, drawable and
// display) and a framebuffer object of the view's size that every drawing
// goes into.

#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>
#include <GL/glext.h>

#include "c4d.h"
#include "../internal.h"
#include "nbxsdk/viewport.h"
#include "glx_surface.h"

namespace nbx::host {

namespace {

// The host's world preference while the view draws, put back afterwards.
class DrawingPreference {
public:
    DrawingPreference() {
        BaseContainer* world = GetWorldContainerInstance();
        // The value is copied because the next write replaces it. had_ records whether there was
        // an entry at all, so the destructor can remove one that did not exist before.
        if (const GeData* d = world->GetDataPointer(WPREF_OPENGL_DRAWING)) previous_ = *d;
        had_ = world->GetDataPointer(WPREF_OPENGL_DRAWING) != nullptr;
        world->SetInt32(WPREF_OPENGL_DRAWING, 1);
    }
    ~DrawingPreference() {
        BaseContainer* world = GetWorldContainerInstance();
        if (had_) world->SetData(WPREF_OPENGL_DRAWING, previous_);
        else world->RemoveData(WPREF_OPENGL_DRAWING);
    }

private:
    GeData previous_;
    bool had_ = false;
};

void draw_object(BaseObject* op, Int32 pass, BaseDraw& bd) {
    // Objects without ObjectData have nothing to draw and are skipped.
    auto* data = op->GetNodeData<ObjectData>();
    if (!data) return;
    BaseDrawHelp bh(&bd, op);
    call_plugin(plugin_call(data, "Draw", op->GetType()), [&] { return data->Draw(op, pass, &bd, &bh); });
}

}  // namespace

struct Viewport::Gl {
    std::unique_ptr<GlxSurface> surface;
    GLuint framebuffer = 0, colour = 0, depth = 0;

    ~Gl() {
        if (!surface) return;
        // Deleting GL objects needs their context to be current. The surface member is still alive
        // during this body; if its context cannot be made current, the objects are left to go with
        // it.
        if (surface->make_current()) {
            glBindFramebuffer(GL_FRAMEBUFFER, 0);
            if (framebuffer) glDeleteFramebuffers(1, &framebuffer);
            if (colour) glDeleteRenderbuffers(1, &colour);
            if (depth) glDeleteRenderbuffers(1, &depth);
        }
    }
};

std::unique_ptr<Viewport> Viewport::open(Int32 width, Int32 height, std::string* why) {
    auto fail = [&](const std::string& text) -> std::unique_ptr<Viewport> {
        if (why) *why = text;
        return nullptr;
    };
    if (width < 1 || height < 1) return fail("the view needs a size of at least 1 x 1 pixels");
    auto gl = std::make_unique<Gl>();
    std::string glx_why;
    gl->surface = GlxSurface::open(width, height, &glx_why);
    if (!gl->surface) return fail(glx_why);
    // Needs a current context, which GlxSurface::open leaves behind on success.
    glGenFramebuffers(1, &gl->framebuffer);
    glGenRenderbuffers(1, &gl->colour);
    glGenRenderbuffers(1, &gl->depth);
    std::unique_ptr<Viewport> view(new Viewport(std::move(gl)));
    if (!view->resize(width, height, why)) return nullptr;
    return view;
}

// The size starts at 0 x 0 so that the first resize, which open calls with at least 1 x 1, cannot
// take the same-size shortcut and really allocates storage.
Viewport::Viewport(std::unique_ptr<Gl> gl) : width_(0), height_(0), gl_(std::move(gl)) {
    image_.encode_srgb = false;
    image_.keep_alpha = false;
}

bool Viewport::resize(Int32 width, Int32 height, std::string* why) {
    if (width == width_ && height == height_) return true;
    const std::string size = std::to_string(width) + " x " + std::to_string(height);
    // make_current also binds the view's framebuffer, to which the attachments below are made.
    if (width < 1 || height < 1 || !make_current()) {
        if (why) *why = "cannot make a framebuffer of " + size;
        return false;
    }
    // Clears errors left by earlier calls, such as a plug-in's, so that the check at the end sees
    // only those of this resize.
    while (glGetError() != GL_NO_ERROR) {
    }
    glBindRenderbuffer(GL_RENDERBUFFER, gl_->colour);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, width, height);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, gl_->colour);
    glBindRenderbuffer(GL_RENDERBUFFER, gl_->depth);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, width, height);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, gl_->depth);
    glBindRenderbuffer(GL_RENDERBUFFER, 0);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE || glGetError() != GL_NO_ERROR) {
        if (why) *why = "cannot make a framebuffer of " + size;
        // Forgets the old size because the storage may already have changed; a later resize to any
        // valid size then starts over.
        width_ = height_ = 0;
        return false;
    }
    width_ = width;
    height_ = height;
    image_.width = width;
    image_.height = height;
    // Four floats per pixel. read_back writes into this array without resizing it, so it must
    // always match width_ and height_.
    image_.rgba.assign(size_t(width) * size_t(height) * 4, 0.0f);
    return true;
}

Viewport::~Viewport() = default;

bool Viewport::make_current() {
    if (!gl_->surface->make_current()) return false;
    glBindFramebuffer(GL_FRAMEBUFFER, gl_->framebuffer);
    return true;
}

bool Viewport::draw(BaseDocument* doc, std::string* why) {
    if (!make_current()) {
        if (why) *why = "cannot make the view's OpenGL context current";
        return false;
    }
    glViewport(0, 0, width_, height_);
    glClearColor(kBackground[0], kBackground[1], kBackground[2], 1.0f);
    glClearDepth(1.0);
    // glClear obeys the depth mask, so if a plug-in had left depth writes off, the old depth would
    // remain.
    glDepthMask(GL_TRUE);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    if (doc) {
        DrawingPreference drawing;
        // One BaseDraw serves both passes, since the object pass fills the list that the post pass
        // goes through.
        BaseDraw bd(doc, width_, height_);
        for_each_object(doc->GetFirstObject(), [&](BaseObject* op) { draw_object(op, DRAWPASS_OBJECT, bd); });
        // Objects may ask for the post pass while it runs; those are drawn too.
        for (size_t i = 0; i < bd.PostPass().size(); ++i) draw_object(bd.PostPass()[i], DRAWPASS_POST, bd);
    }
    // A plug-in may have bound its own framebuffer.
    glBindFramebuffer(GL_FRAMEBUFFER, gl_->framebuffer);
    read_back();
    ++drawings_;
    return true;
}

void Viewport::read_back() {
    std::vector<GLubyte> pixels(size_t(width_) * size_t(height_) * 4);
    // With a pixel pack buffer bound, glReadPixels would take the pointer as an offset into that
    // buffer.
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    glReadPixels(0, 0, width_, height_, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    // OpenGL's rows go bottom up, an image's top down.
    const size_t row = size_t(width_) * 4;
    for (Int32 y = 0; y < height_; ++y) {
        // For a height of 3, image row 0 comes from OpenGL row 2 and row 2 from row 0.
        const GLubyte* src = pixels.data() + size_t(height_ - 1 - y) * row;
        float* dst = image_.rgba.data() + size_t(y) * row;
        // Each byte becomes one float, so row counts both; 255 becomes 1.0.
        for (size_t i = 0; i < row; ++i) dst[i] = src[i] / 255.0f;
    }
}

}  // namespace nbx::host
