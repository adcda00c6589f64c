#pragma once
// Materials, their channels and shaders. The layer has three test shaders
// (a constant colour, a linear ramp along one coordinate and a hash noise),
// all of host type Xbase; each answers a grey or constant colour that
// depends only on its settings and the sample point, so any number of
// threads may sample one shader at once.
//
// A document keeps its materials in a list; a material owns its channels,
// a channel its shader. Texture tags name their material (TextureTag,
// geometry.h).

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "nbxsdk/customtypes.h"
#include "nbxsdk/nodes.h"

class VolumeData;

// What a shader is sampled with: the point (texture coordinates for a
// surface, a position for a volume), normal, delta, time in seconds,
// texture flags (1: the texture tiles), the volume being rendered (or
// null), and offset and scale of the sample's filter.
struct ChannelData {
    Vector p;
    Vector n;
    Vector d;
    Float t = 0.0;
    Int32 texflag = 0;
    VolumeData* vd = nullptr;
    Float off = 0.0;
    Float scale = 1.0;
};

namespace nbx::host {
enum class ShaderKind : Int32 { Constant = 0, LinearRamp = 1, HashNoise = 2 };
// The settings a shader samples with, read from its container.
struct ShaderSettings {
    ShaderKind kind = ShaderKind::Constant;
    Vector color{1.0, 1.0, 1.0};
    Int32 axis = 0;
    Float start = 0.0, end = 1.0;
    Float scale = 1.0;
    Int32 seed = 0;
};
// The colour of a shader with these settings at point p.
Vector sample_shader(const ShaderSettings& s, const Vector& p);
}  // namespace nbx::host

class BaseShader : public BaseList2D {
public:
    // A test shader of the layer's constant kind for Xbase; null for any
    // other type.
    static BaseShader* Alloc(Int32 type);
    static void Free(BaseShader*& sh);

    // Prepares the shader for sampling (INITRENDERRESULT_OK); every
    // preparation is released by one FreeRender. Preparing takes the
    // settings as they stand; sampling a prepared shader touches nothing
    // that a preparation or release by another user changes.
    Int32 InitRender(const InitRenderStruct& irs);
    void FreeRender();
    // The colour at cd->p.
    Vector Sample(ChannelData* cd) const;

    BaseShader* GetClone(Int32 flags, AliasTrans* trn) const override;

    // Layer access: the kind, and how many preparations are not released.
    nbx::host::ShaderKind GetShaderKind() const { return kind_; }
    void SetShaderKind(nbx::host::ShaderKind kind) { kind_ = kind; }
    Int32 GetRenderPreparations() const { return prepared_.load(std::memory_order_acquire); }

private:
    friend struct nbx::host::NodeAccess;
    BaseShader() : BaseList2D(Xbase) {}
    nbx::host::ShaderSettings settings() const;

    nbx::host::ShaderKind kind_ = nbx::host::ShaderKind::Constant;
    std::mutex prepare_mutex_;
    std::atomic<Int32> prepared_{0};
    nbx::host::ShaderSettings prepared_settings_;   // written only while nobody holds a preparation
};

// One channel of a material: its shader (owned by the material) and the
// preparation of its texture.
class BaseChannel {
public:
    BaseShader* GetShader() const { return shader_; }
    // Prepares the channel's texture for sampling (INITRENDERRESULT_OK);
    // released by FreeTexture.
    Int32 InitTexture(const InitRenderStruct& irs);
    void FreeTexture();

    // Layer access: how many texture preparations are not released.
    Int32 GetTexturePreparations() const { return textures_.load(std::memory_order_acquire); }

private:
    friend class BaseMaterial;
    friend struct nbx::host::NodeAccess;
    BaseShader* shader_ = nullptr;
    std::atomic<Int32> textures_{0};
};

class BaseMaterial : public BaseList2D {
public:
    ~BaseMaterial() override;
    // A material for Mmaterial; null for any other type.
    static BaseMaterial* Alloc(Int32 type);
    static void Free(BaseMaterial*& mat);

    BaseMaterial* GetNext() const { return static_cast<BaseMaterial*>(GeListNode::GetNext()); }
    BaseMaterial* GetPred() const { return static_cast<BaseMaterial*>(GeListNode::GetPred()); }
    // The channel of that number, or null when the material has none.
    BaseChannel* GetChannel(Int32 id) const;

    BaseMaterial* GetClone(Int32 flags, AliasTrans* trn) const override;

    // Layer access: adds channel `id` (or finds it) and gives it `shader`
    // (owned by the material from then on; null leaves it without one, a
    // shader it had is freed).
    BaseChannel* SetChannel(Int32 id, BaseShader* shader);
    // Every channel by number.
    const std::map<Int32, std::unique_ptr<BaseChannel>>& GetChannels() const { return channels_; }

private:
    friend struct nbx::host::NodeAccess;
    BaseMaterial() : BaseList2D(Mmaterial) {}
    std::map<Int32, std::unique_ptr<BaseChannel>> channels_;
    GeListNode* first_shader_ = nullptr;   // the channels' shaders, in the material's shader list
};
