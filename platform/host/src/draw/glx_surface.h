#pragma once
// A GLX context with a pbuffer of its own on the X display, kept apart from
// the SDK headers (Xlib's macros Bool, None and Status would clash with
// them).
#include <memory>
#include <string>

namespace nbx::host {

class GlxSurface {
public:
    // Null (and `why`) without a display or a suitable configuration: 8-bit
    // RGBA with a 24-bit depth buffer, drawable as a pbuffer. The context is
    // current on the calling thread afterwards.
    static std::unique_ptr<GlxSurface> open(int width, int height, std::string* why);
    ~GlxSurface();
    GlxSurface(const GlxSurface&) = delete;
    GlxSurface& operator=(const GlxSurface&) = delete;

    bool make_current();

private:
    struct X;
    explicit GlxSurface(std::unique_ptr<X> x);
    std::unique_ptr<X> x_;
};

}  // namespace nbx::host
