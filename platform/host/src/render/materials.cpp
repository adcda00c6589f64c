// Materials, channels and the test shaders.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "../internal.h"

using nbx::host::NodeAccess;
using nbx::host::ShaderKind;
using nbx::host::ShaderSettings;

namespace nbx::host {

namespace {

// A 32-bit finaliser: every input bit moves every output bit, so
// neighbouring cells get unrelated values.
uint32_t mix(uint32_t h) {
    // Zero maps to zero; the noise xors a constant into its seed first, so seed 0 does not start
    // there.
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    h *= 0xc2b2ae35u;
    h ^= h >> 16;
    return h;
}

// The noise cell of one coordinate; far and non-finite coordinates fold
// onto fixed cells instead of converting out of range.
uint32_t cell_of(Float x) {
    // Floor, not truncation: -0.5 belongs to cell -1 and 0.5 to cell 0, where truncation would
    // make cell 0 twice as wide.
    const Float c = std::floor(x);
    // Negated so that NaN, which fails every comparison, lands here as well.
    if (!(c > -2147483648.0)) return 0x80000000u;
    if (c >= 2147483647.0) return 0x7fffffffu;
    // Goes through int32_t because converting a negative float straight to unsigned is undefined;
    // -2.0 becomes 0xfffffffe.
    return static_cast<uint32_t>(static_cast<int32_t>(c));
}

}  // namespace

Vector sample_shader(const ShaderSettings& s, const Vector& p) {
    switch (s.kind) {
        case ShaderKind::Constant:
            return s.color;
        case ShaderKind::LinearRamp: {
            // An axis other than 1 or 2 means x.
            const Float x = s.axis == 1 ? p.y : s.axis == 2 ? p.z : p.x;
            Float t;
            if (s.end == s.start) t = x >= s.start ? 1.0 : 0.0;   // a step where the ramp has no length
            else t = (x - s.start) / (s.end - s.start);
            // The ramp may run backwards: with start 20 and end 10, x = 12 gives -8 / -10 = 0.8.
            if (!(t > 0.0)) t = 0.0;   // NaN too
            if (t > 1.0) t = 1.0;
            return Vector(t, t, t);
        }
        case ShaderKind::HashNoise: {
            // Each coordinate is mixed in before the next is added, so the order counts: cells (1,
            // 2, 0) and (2, 1, 0) hash separately.
            uint32_t h = mix(static_cast<uint32_t>(s.seed) ^ 0x9e3779b9u);
            h = mix(h ^ cell_of(p.x * s.scale));
            h = mix(h ^ cell_of(p.y * s.scale));
            h = mix(h ^ cell_of(p.z * s.scale));
            // The top 24 bits over 2^24, so v stays below 1: h = 0x80000000 gives 8388608 /
            // 16777216 = 0.5.
            const Float v = static_cast<Float>(h >> 8) / 16777216.0;
            return Vector(v, v, v);
        }
    }
    return Vector();
}

}  // namespace nbx::host

// ---- shaders ------------------------------------------------------------------------

BaseShader* BaseShader::Alloc(Int32 type) { return type == Xbase ? NodeAccess::new_shader() : nullptr; }

void BaseShader::Free(BaseShader*& sh) {
    NodeAccess::destroy(sh);
    sh = nullptr;
}

// Reads the container afresh on each call, with a default for each missing entry. The kind is a
// member outside the container, which is why GetClone copies it by itself.
ShaderSettings BaseShader::settings() const {
    const BaseContainer* bc = GetDataInstance();
    ShaderSettings s;
    s.kind = kind_;
    s.color = bc->GetVector(NBXSHADER_COLOR, Vector(1.0, 1.0, 1.0));
    s.axis = bc->GetInt32(NBXSHADER_RAMP_AXIS, 0);
    s.start = bc->GetFloat(NBXSHADER_RAMP_START, 0.0);
    s.end = bc->GetFloat(NBXSHADER_RAMP_END, 1.0);
    s.scale = bc->GetFloat(NBXSHADER_NOISE_SCALE, 1.0);
    s.seed = bc->GetInt32(NBXSHADER_NOISE_SEED, 0);
    return s;
}

Int32 BaseShader::InitRender(const InitRenderStruct&) {
    std::lock_guard<std::mutex> lock(prepare_mutex_);
    const Int32 n = prepared_.load(std::memory_order_relaxed);
    // The settings are taken by the first preparation only: later ones
    // would rewrite them while the first user samples.
    if (n == 0) prepared_settings_ = settings();
    // The release store pairs with the acquire load in Sample: a sampler that sees a count above
    // zero also sees the settings written before it, without taking the mutex.
    prepared_.store(n + 1, std::memory_order_release);
    return INITRENDERRESULT_OK;
}

// Each call undoes one InitRender, and extra calls at zero do nothing. After two preparations and
// one release the count is 1 and the snapshot still holds; edits to the settings show once it
// reaches 0.
void BaseShader::FreeRender() {
    std::lock_guard<std::mutex> lock(prepare_mutex_);
    const Int32 n = prepared_.load(std::memory_order_relaxed);
    if (n > 0) prepared_.store(n - 1, std::memory_order_release);
}

// Takes no lock. Unprepared, it rebuilds the settings from the container for each sample, which is
// slower but follows edits at once.
Vector BaseShader::Sample(ChannelData* cd) const {
    if (!cd) return Vector();
    if (prepared_.load(std::memory_order_acquire) > 0) return nbx::host::sample_shader(prepared_settings_, cd->p);
    return nbx::host::sample_shader(settings(), cd->p);
}

BaseShader* BaseShader::GetClone(Int32, AliasTrans* trn) const {
    AliasTrans local;
    AliasTrans* t = trn ? trn : &local;
    BaseShader* c = NodeAccess::new_shader();
    NodeAccess::copy_list2d(this, c, t);
    c->kind_ = kind_;
    // Only a clone that made its own table translates it; a caller that passed one does so after
    // all its copies are made.
    if (!trn) local.Translate(true);
    return c;
}

// ---- channels and materials ---------------------------------------------------------

Int32 BaseChannel::InitTexture(const InitRenderStruct&) {
    textures_.fetch_add(1, std::memory_order_acq_rel);
    return INITRENDERRESULT_OK;
}

void BaseChannel::FreeTexture() {
    Int32 n = textures_.load(std::memory_order_acquire);
    // A failed exchange reloads n, so the count cannot pass below zero: of two calls racing at 1,
    // one stores 0 and the other sees 0 and stops. A plain subtraction would reach -1.
    while (n > 0 && !textures_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) {
    }
}

// The shader list is what frees the shaders; the channels hold plain pointers into it.
BaseMaterial::~BaseMaterial() { NodeAccess::free_list(first_shader_); }

BaseMaterial* BaseMaterial::Alloc(Int32 type) { return type == Mmaterial ? NodeAccess::new_material() : nullptr; }

void BaseMaterial::Free(BaseMaterial*& mat) {
    NodeAccess::destroy(mat);
    mat = nullptr;
}

BaseChannel* BaseMaterial::GetChannel(Int32 id) const {
    auto it = channels_.find(id);
    return it == channels_.end() ? nullptr : it->second.get();
}

// Makes the channel if it is new and hands the shader over to this material's list. A null shader
// empties the channel but keeps its entry, so GetChannel still finds it.
BaseChannel* BaseMaterial::SetChannel(Int32 id, BaseShader* shader) {
    std::unique_ptr<BaseChannel>& ch = channels_[id];
    if (!ch) ch = std::make_unique<BaseChannel>();
    // Setting the same shader again must not destroy it, as it is stored and inserted just below.
    if (ch->shader_ && ch->shader_ != shader) NodeAccess::destroy(ch->shader_);
    ch->shader_ = shader;
    if (shader) NodeAccess::insert_last(shader, &first_shader_, this, NodeAccess::Role::Shaders);
    return ch.get();
}

BaseMaterial* BaseMaterial::GetClone(Int32 flags, AliasTrans* trn) const {
    AliasTrans local;
    AliasTrans* t = trn ? trn : &local;
    BaseMaterial* c = NodeAccess::new_material();
    NodeAccess::copy_list2d(this, c, t);
    // The shader clones share this clone's table, so they leave Translate to the single call
    // below, made when every channel is in place.
    for (const auto& [id, ch] : channels_)
        c->SetChannel(id, ch->shader_ ? ch->shader_->GetClone(flags, t) : nullptr);
    if (!trn) local.Translate(true);
    return c;
}

// ---- the document's materials and the texture tag's --------------------------------

BaseMaterial* BaseDocument::GetFirstMaterial() const { return static_cast<BaseMaterial*>(first_material_); }

void BaseDocument::InsertMaterial(BaseMaterial* mat, BaseMaterial* pred) {
    if (!mat) return;
    // A pred that is null or belongs to another owner is ignored, and the material goes to the
    // front of the list.
    if (pred && NodeAccess::owner(pred) == this) mat->InsertAfter(pred);
    else NodeAccess::insert_first(mat, &first_material_, this, NodeAccess::Role::Materials);
}

// The match is exact, byte for byte in UTF-8; of several materials with one name, the first in
// list order wins.
BaseMaterial* BaseDocument::SearchMaterial(const String& name) const {
    const std::string n = name.Utf8();
    for (BaseMaterial* m = GetFirstMaterial(); m; m = m->GetNext())
        if (m->GetName().Utf8() == n) return m;
    return nullptr;
}

TextureTag::TextureTag() : BaseTag(Ttexture) {
    BaseContainer* bc = GetDataInstance();
    bc->SetFloat(TEXTURETAG_OFFSETX, 0.0);
    bc->SetFloat(TEXTURETAG_OFFSETY, 0.0);
    bc->SetFloat(TEXTURETAG_LENGTHX, 1.0);
    bc->SetFloat(TEXTURETAG_LENGTHY, 1.0);
    bc->SetBool(TEXTURETAG_TILE, true);
    bc->SetBool(TEXTURETAG_SEAMLESS, false);
}

// Looked up by name on each call, so renaming or reordering materials can change the answer. A tag
// outside a document has none.
BaseMaterial* TextureTag::GetMaterial() const {
    const BaseDocument* doc = GetDocument();
    return doc ? doc->SearchMaterial(material_) : nullptr;
}
