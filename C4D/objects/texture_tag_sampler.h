#pragma once
// A polygon object's texture tag as the mesh emission sees it: the shader
// of one channel of the tag's material, sampled at a triangle's texture
// coordinates after the tag's offset, length, tiling and seamless settings
// placed the texture on the surface. One sampler serves one triangle pass
// of one object and releases what it prepared when it goes.
#include "Core/math/types/vector.h"
#include "c4d.h"

namespace nbx {

class TextureTagSampler {
public:
    // The shader of channel `channel` of the tag's material, prepared for
    // sampling at `time` seconds. No tag, a negative channel, no material
    // or no such channel make a sampler that is not usable; the tag's
    // placement is read whenever there is a tag.
    TextureTagSampler(BaseTag* tag, Int32 channel, double time);
    ~TextureTagSampler();
    TextureTagSampler(const TextureTagSampler&) = delete;
    TextureTagSampler& operator=(const TextureTagSampler&) = delete;

    // Whether triangles get a texture from it: it found a channel or a shader.
    bool usable() const { return channel_ || shader_; }
    // The red component of the shader at texture coordinate w placed on
    // the surface; 1 without a shader. Copies the sample record, so any
    // number of threads may call it when the shader allows that.
    float evaluate(const Vec3f& w) const;
    // Texture coordinate w placed on the surface: u / length U - offset U,
    // v / length V - offset V, w; each then folded into [0, 1) (or made
    // positive when the texture is seamless).
    Vec3f place(const Vec3f& w) const;

private:
    BaseChannel* channel_ = nullptr;
    BaseShader* shader_ = nullptr;
    ChannelData record_;
    Vec3f uvScale_{1.0f, 1.0f, 1.0f};   // the diagonal of the placement
    Vec3f uvOffset_{0.0f, 0.0f, 0.0f};
    bool seamless_ = false;
};

}  // namespace nbx
