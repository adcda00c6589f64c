#pragma once
// More stack guards of one piece of GL state, beside those of gl_utils.h:
// an enable flag, boolean and float state, a pair of integer states, and a
// texture binding of one given unit. Each saves when made and restores when
// it goes; GL errors raised inside the scope are logged by the destructor's
// first check (under the line that made the guard), errors of the restore
// by its second. Nothing here throws.
#include <functional>
#include <source_location>

#include "Core/util/gl_utils.h"

namespace nbx {

// Saves glIsEnabled(cap); enables or disables it again when it goes.
class ScopedGLEnable {
public:
    explicit ScopedGLEnable(GLenum cap, std::source_location where = std::source_location::current());
    ~ScopedGLEnable();
    ScopedGLEnable(const ScopedGLEnable&) = delete;
    ScopedGLEnable& operator=(const ScopedGLEnable&) = delete;

private:
    bool enabled_;
    GLenum cap_;
    std::source_location where_;
};

// Up to sixteen booleans of one glGetBooleanv query (e.g. GL_DEPTH_WRITEMASK
// restored with glDepthMask).
class ScopedGLBoolean {
public:
    using Restore = std::function<void(GLboolean*)>;
    ScopedGLBoolean(GLenum pname, Restore restore,
                    std::source_location where = std::source_location::current());
    ~ScopedGLBoolean();
    ScopedGLBoolean(const ScopedGLBoolean&) = delete;
    ScopedGLBoolean& operator=(const ScopedGLBoolean&) = delete;

private:
    GLboolean values_[16] = {};
    Restore restore_;
    std::source_location where_;
};

// Up to sixteen floats of one glGetFloatv query.
class ScopedGLFloat {
public:
    using Restore = std::function<void(GLfloat*)>;
    ScopedGLFloat(GLenum pname, Restore restore,
                  std::source_location where = std::source_location::current());
    ~ScopedGLFloat();
    ScopedGLFloat(const ScopedGLFloat&) = delete;
    ScopedGLFloat& operator=(const ScopedGLFloat&) = delete;

private:
    GLfloat values_[16] = {};
    Restore restore_;
    std::source_location where_;
};

// Two integer states read by two queries and restored together (e.g.
// GL_BLEND_SRC and GL_BLEND_DST restored with glBlendFunc).
class ScopedGLIntegerPair : public ScopedGLState {
public:
    ScopedGLIntegerPair(GLenum first, GLenum second, Restore restore,
                        std::source_location where = std::source_location::current());
};

// The texture bound to `target` on texture unit `unit`, restored to that same
// unit, whichever unit is active when the guard is made or goes; the active
// unit itself is left as it was at each end. The host's bindings of other
// units are never touched.
class ScopedUnitTextureBinding {
public:
    ScopedUnitTextureBinding(GLenum unit, GLenum target,
                             std::source_location where = std::source_location::current());
    ~ScopedUnitTextureBinding();
    ScopedUnitTextureBinding(const ScopedUnitTextureBinding&) = delete;
    ScopedUnitTextureBinding& operator=(const ScopedUnitTextureBinding&) = delete;

private:
    GLenum unit_;
    GLenum target_;
    GLint name_ = 0;
    std::source_location where_;
};

// The blending and depth state the preview drawing changes: enable flags,
// blend function and depth write mask, all restored when the scope ends.
class ScopedBlendDepthState {
public:
    explicit ScopedBlendDepthState(std::source_location where = std::source_location::current());

private:
    ScopedGLEnable blend_;
    ScopedGLEnable depth_test_;
    ScopedGLIntegerPair blend_func_;
    ScopedGLBoolean depth_mask_;
};

}  // namespace nbx
