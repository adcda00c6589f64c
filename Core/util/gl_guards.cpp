/*
 * Each guard here reads its GL state in the constructor and writes it back in the destructor, so
 * correct use rests on C++ scope order: guards made later are undone first. The enable, boolean
 * and float guards keep their own values, while the integer pair fills the array of its base class
 * and leaves the restoring to it.
 */
#include "Core/util/gl_guards.h"

namespace nbx {

ScopedGLEnable::ScopedGLEnable(GLenum cap, std::source_location where)
    : enabled_(glIsEnabled(cap) == GL_TRUE), cap_(cap), where_(where) {
    check_gl_error(where_);
}

ScopedGLEnable::~ScopedGLEnable() {
    check_gl_error(where_);
    if (enabled_) glEnable(cap_);
    else glDisable(cap_);
    check_gl_error(where_);
}

ScopedGLBoolean::ScopedGLBoolean(GLenum pname, Restore restore, std::source_location where)
    : restore_(std::move(restore)), where_(where) {
    glGetBooleanv(pname, values_);
    check_gl_error(where_);
}

ScopedGLBoolean::~ScopedGLBoolean() {
    check_gl_error(where_);
    if (restore_) restore_(values_);
    check_gl_error(where_);
    restore_ = nullptr;
}

ScopedGLFloat::ScopedGLFloat(GLenum pname, Restore restore, std::source_location where)
    : restore_(std::move(restore)), where_(where) {
    glGetFloatv(pname, values_);
    check_gl_error(where_);
}

ScopedGLFloat::~ScopedGLFloat() {
    check_gl_error(where_);
    if (restore_) restore_(values_);
    check_gl_error(where_);
    restore_ = nullptr;
}

// The base constructor used here makes no query, so both values are read below. The base
// destructor later hands them to restore as v[0] and v[1].
ScopedGLIntegerPair::ScopedGLIntegerPair(GLenum first, GLenum second, Restore restore,
                                         std::source_location where)
    : ScopedGLState(std::move(restore), where) {
    glGetIntegerv(first, &values_[0]);
    glGetIntegerv(second, &values_[1]);
    check_gl_error(where);
}

namespace {

GLenum binding_query(GLenum target) {
    switch (target) {
    case GL_TEXTURE_2D: return GL_TEXTURE_BINDING_2D;
    case GL_TEXTURE_3D: return GL_TEXTURE_BINDING_3D;
    default: return GL_TEXTURE_BINDING_1D;
    }
}

}  // namespace

ScopedUnitTextureBinding::ScopedUnitTextureBinding(GLenum unit, GLenum target,
                                                   std::source_location where)
    : unit_(unit), target_(target), where_(where) {
    // GL reports the texture binding of the active unit only, so unit_ is made active for the
    // query and the former unit is put back at once.
    GLint active = GL_TEXTURE0;
    glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
    glActiveTexture(unit_);
    glGetIntegerv(binding_query(target_), &name_);
    glActiveTexture(static_cast<GLenum>(active));
    check_gl_error(where_);
}

ScopedUnitTextureBinding::~ScopedUnitTextureBinding() {
    check_gl_error(where_);
    // Read afresh, not kept from the constructor: the scope may have changed the active unit, and
    // that choice must survive this restore.
    GLint active = GL_TEXTURE0;
    glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
    glActiveTexture(unit_);
    glBindTexture(target_, static_cast<GLuint>(name_));
    glActiveTexture(static_cast<GLenum>(active));
    check_gl_error(where_);
}

// The guards restore in reverse order of declaration: depth mask, blend function, depth test,
// blend. Passing where on makes their errors name the caller's line instead of this one.
ScopedBlendDepthState::ScopedBlendDepthState(std::source_location where)
    : blend_(GL_BLEND, where),
      depth_test_(GL_DEPTH_TEST, where),
      blend_func_(GL_BLEND_SRC, GL_BLEND_DST,
                  [](int* v) { glBlendFunc(static_cast<GLenum>(v[0]), static_cast<GLenum>(v[1])); },
                  where),
      depth_mask_(GL_DEPTH_WRITEMASK, [](GLboolean* v) { glDepthMask(v[0]); }, where) {}

}  // namespace nbx
