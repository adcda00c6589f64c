/*
 * Reads a texture tag once into a shader pointer and a scale and offset per axis, then answers
 * lookups from those. The constructor prepares the channel and shader for rendering, place turns a
 * surface coordinate into a texture coordinate, and evaluate samples the shader there.
 */
#include "C4D/objects/texture_tag_sampler.h"

#include <cmath>

namespace nbx {

namespace {

// The inverse of a texture length; a length of 0 maps the whole axis onto
// its offset instead of dividing by zero.
float inverse_length(double length) {
    const float l = static_cast<float>(length);
    return l == 0.0f ? 0.0f : 1.0f / l;
}

}  // namespace

TextureTagSampler::TextureTagSampler(BaseTag* tag, Int32 channel, double time) {
    record_.n = Vector(0.0, 1.0, 0.0);
    record_.t = time;
    if (!tag || channel < 0) return;
    // The cast below is valid only for a texture tag. A tag of another type leaves channel and
    // shader null, yet its container is still read for the placement.
    if (tag->GetType() == Ttexture) {
        if (BaseMaterial* mat = static_cast<TextureTag*>(tag)->GetMaterial()) {
            if (BaseChannel* ch = mat->GetChannel(channel)) {
                const InitRenderStruct irs(tag->GetDocument());
                channel_ = ch;
                shader_ = ch->GetShader();
                ch->InitTexture(irs);
                if (shader_) shader_->InitRender(irs);
            }
        }
    }
    if (const BaseContainer* bc = tag->GetDataInstance()) {
        record_.texflag = bc->GetBool(TEXTURETAG_TILE) ? 1 : 0;
        seamless_ = bc->GetBool(TEXTURETAG_SEAMLESS, false);
        uvScale_ = Vec3f{inverse_length(bc->GetFloat(TEXTURETAG_LENGTHX, 1.0)),
                         inverse_length(bc->GetFloat(TEXTURETAG_LENGTHY, 1.0)), 1.0f};
        uvOffset_ = Vec3f{-static_cast<float>(bc->GetFloat(TEXTURETAG_OFFSETX, 0.0)),
                          -static_cast<float>(bc->GetFloat(TEXTURETAG_OFFSETY, 0.0)), 0.0f};
    }
}

TextureTagSampler::~TextureTagSampler() {
    if (shader_) shader_->FreeRender();
    else if (channel_) channel_->FreeTexture();
}

Vec3f TextureTagSampler::place(const Vec3f& w) const {
    Vec3f q;
    for (int i = 0; i < 3; ++i) {
        // Length 0.25 and offset 0.25 give scale 4 and offset -0.25: a coordinate of 0.5 becomes
        // 1.75, which folds to 0.75, or stays 1.75 when seamless. A value of exactly 1 folds to 0.
        const float x = uvScale_[i] * w[i] + uvOffset_[i];
        q[i] = seamless_ ? std::fabs(x) : std::fmod(x + 1.0f, 1.0f);
    }
    return q;
}

float TextureTagSampler::evaluate(const Vec3f& w) const {
    if (!shader_) return 1.0f;
    const Vec3f q = place(w);
    ChannelData cd = record_;
    cd.p = Vector(double(q[0]), double(q[1]), double(q[2]));
    return static_cast<float>(shader_->Sample(&cd).x);
}

}  // namespace nbx
