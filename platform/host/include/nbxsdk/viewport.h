#pragma once
// The layer's editor view (not part of the host SDK): an OpenGL
// compatibility context of its own on the X display, drawing into a
// framebuffer object of the view's size, read back after every drawing.
//
// A host keeps one view for its whole run: plug-ins keep GL objects made
// in its context from one drawing to the next.
//
// One drawing, as the host's editor view draws a document: make the
// context current, clear, set world preference WPREF_OPENGL_DRAWING to 1,
// call Draw of every object plug-in in document order in the object pass,
// then Draw of each object that asked for it in the post pass, restore the
// preference, read the pixels back.

#include <memory>
#include <string>
#include <vector>

#include "nbxsdk/renderer.h"
#include "nbxsdk/types.h"

class BaseDocument;

namespace nbx::host {

class Viewport {
public:
    // Null (and `why`) without a display or when the display offers no
    // suitable OpenGL configuration.
    static std::unique_ptr<Viewport> open(Int32 width, Int32 height, std::string* why);
    ~Viewport();
    Viewport(const Viewport&) = delete;
    Viewport& operator=(const Viewport&) = delete;

    // A framebuffer of another size; the context stays, and with it every
    // GL object plug-ins made in it. False (and `why`) when it cannot be made.
    bool resize(Int32 width, Int32 height, std::string* why);
    // Draws the document as it is now; false (and `why`) when the context
    // cannot be made current. The context stays current afterwards.
    bool draw(BaseDocument* doc, std::string* why);
    // The last drawing, top row first, 8-bit RGBA as stored (opaque).
    const RenderedImage& image() const { return image_; }
    // Makes the view's context current on the calling thread (tests that
    // look at GL state between drawings).
    bool make_current();

    Int32 width() const { return width_; }
    Int32 height() const { return height_; }
    // Drawings so far.
    Int64 drawings() const { return drawings_; }

    // The grey the view is cleared to.
    static constexpr float kBackground[3] = {0.24f, 0.24f, 0.24f};

private:
    struct Gl;
    Viewport(std::unique_ptr<Gl> gl);
    void read_back();

    Int32 width_, height_;
    std::unique_ptr<Gl> gl_;
    RenderedImage image_;
    Int64 drawings_ = 0;
};

}  // namespace nbx::host
