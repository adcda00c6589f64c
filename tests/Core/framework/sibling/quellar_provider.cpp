// A stand-in for the sibling product's provider library: it exports
// `_korvex_api_factory` and serves one channel container and one shader of
// its own, and an adapter factory for containers bound to its volumes,
// recording what it was asked.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "Core/framework/api_factory_loader.h"
#include "Core/framework/nbl_api.h"
#include "C4D/library/nbl_proxy.h"

// Hands out factory objects to a host that looks up the exported entry point by its plain,
// unmangled name and passes a 64-bit name hash. Each factory makes further objects with fixed
// answers, and nearly every call or release appends an event to one shared log. Objects are made
// with new and owned by the caller, who ends them through release(). None refers back to its
// maker, so a factory may be released while its products are still in use. Two more exports let a
// test read the call count and the log.
#define PROVIDER_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::mutex g_mutex;
std::string g_events;
std::atomic<int> g_factory_calls{0};

// The log is never cleared, so a reader sees everything since the library was loaded, not just the
// latest step.
void note(const std::string& e) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_events += e + ";";
}

// FNV-1 of the whole name, computed here on its own.
uint64_t hash_of(const char* s) {
    // FNV-1 multiplies before it xors; the other order is FNV-1a and gives different hashes.
    // Overflow wraps modulo 2^64, and the unsigned char cast keeps bytes above 127 from being
    // sign-extended.
    uint64_t h = 0xcbf29ce484222325ull;
    for (; *s; ++s) h = (h * 0x100000001b3ull) ^ static_cast<unsigned char>(*s);
    return h;
}

class SiblingChannel final : public nbl::api::Channel {
public:
    void release() override {
        // Logged before the delete, after which no member may be touched.
        note("channel released");
        delete this;
    }
    float sample_linear(float, float, float) const override { return 7.0f; }
    float sample_bspline(float, float, float) const override { return 7.0f; }
    float sample_catmull_rom(float, float, float) const override { return 7.0f; }
};

class SiblingContainer final : public nbl::api::ChannelContainer {
public:
    void release() override {
        note("container released");
        delete this;
    }
    // Any name gets a channel; the name only shows up in the log and must not be null.
    nbl::api::Channel* get_channel(const char* name) override {
        note(std::string("get_channel ") + name);
        return new SiblingChannel;
    }
    // Three different sizes, so that swapped axes would show; the shader event logs the 13.
    int size_x() const override { return 11; }
    int size_y() const override { return 12; }
    int size_z() const override { return 13; }
    nbl::api::Int3 origin() const override { return {0, 0, 0}; }
    double voxel_size() const override { return 0.5; }
};

class SiblingShader final : public nbl::api::Shader {
public:
    void release() override {
        note("shader released");
        delete this;
    }
    void sample(float, float, float, nbl::api::ShadeSample* out) const override {
        if (out) *out = {1, 2, 3, 4};
    }
    double clip_ray(double, double, double, double, double, double, double* t0,
                    double*) const override {
        // The ray is left unclipped: the caller's start value comes back, so t0 must not be null.
        return *t0;
    }
    void sample_fire(float x, float y, float z, nbl::api::ShadeSample* out) const override {
        sample(x, y, z, out);
    }
    void sample_smoke(float x, float y, float z, nbl::api::ShadeSample* out) const override {
        sample(x, y, z, out);
    }
};

class ContainerProvider final : public nbx::ChannelContainerProvider {
public:
    void provider_slot_1() override { note("slot 1"); }
    void release() override {
        note("container provider released");
        delete this;
    }
    nbl::api::ChannelContainer* create(const char* path, int frame) override {
        note(std::string("container ") + path + " " + std::to_string(frame));
        return new SiblingContainer;
    }
};

class ShaderProvider final : public nbx::ShaderProvider {
public:
    void provider_slot_1() override { note("slot 1"); }
    void release() override {
        note("shader provider released");
        delete this;
    }
    nbl::api::Shader* create(nbl::api::ChannelContainer* container,
                             const nbl::api::ShaderParameters* parameters) override {
        // The container is dereferenced and must not be null, while the parameters may be. An fps
        // of 30 is logged as "30.000000", null parameters as "-1.000000".
        note(std::string("shader ") + std::to_string(container->size_z()) + " " +
             std::to_string(parameters ? parameters->fps : -1.0));
        return new SiblingShader;
    }
};

// A bound container's answers: a volume of 11 cells from (-5, -5, -5) with
// its cell transform offset by (1, 2, 3), its channels and looks those
// above, and a cache path naming the binding.
class Adapter final : public kvx::c4d::LibNblAdapterI {
public:
    Adapter(std::string object_id, std::string source_id)
        : object_(std::move(object_id)), source_(std::move(source_id)) {}
    void adapter_slot_1() override {}
    void release() override {
        note("adapter released");
        delete this;
    }
    // Each output is optional. The matrix is reset first so that only the offset differs from
    // identity. Both corners are inclusive: -5 to 5 gives 11 cells.
    void bounds(Matrix* transform, Vector* min, Vector* max) override {
        if (transform) {
            *transform = Matrix();
            transform->off = Vector(1, 2, 3);
        }
        if (min) *min = Vector(-5, -5, -5);
        if (max) *max = Vector(5, 5, 5);
    }
    nbl::api::Channel* channel(const String* name) override {
        note("adapter channel " + (name ? name->Utf8() : std::string()));
        return new SiblingChannel;
    }
    nbl::api::Shader* shader(const String* model) override {
        note("adapter shader " + (model ? model->Utf8() : std::string()));
        return new SiblingShader;
    }
    void cache_path(String* out) override {
        // The source comes first, unlike in the constructor: object "a" with source "b" gives
        // "quellar:b/a".
        if (out) *out = String("quellar:" + source_ + "/" + object_);
    }

private:
    std::string object_, source_;
};

class AdapterFactory final : public kvx::c4d::LibNblAdapterFactoryI {
public:
    // Unlike the other releases, this one leaves no event.
    void release() override { delete this; }
    void create(kvx::c4d::LibNblAdapterI** out, BaseDocument*, const char* object_id,
                const char* source_id) override {
        // Null ids become empty strings here and below, since a std::string cannot be built from
        // null.
        note(std::string("adapter for ") + (object_id ? object_id : "") + " " + (source_id ? source_id : ""));
        if (out) *out = new Adapter(object_id ? object_id : "", source_id ? source_id : "");
    }
};

}  // namespace

PROVIDER_EXPORT void* _korvex_api_factory(uint64_t hash) {
    // Counts every request, including those for unknown hashes that end in nullptr.
    ++g_factory_calls;
    if (hash == hash_of("S3nbl3api24ChannelContainerFactoryI")) return new ContainerProvider;
    if (hash == hash_of("S3nbl3api14ShaderFactoryI")) return new ShaderProvider;
    if (hash == hash_of("S3c4d14LibNblAdapterI7Factory")) return new AdapterFactory;
    return nullptr;
}

PROVIDER_EXPORT int quellar_factory_calls() { return g_factory_calls.load(); }

// What the provider was asked, in order, each event followed by ";".
PROVIDER_EXPORT const char* quellar_events() {
    std::lock_guard<std::mutex> lock(g_mutex);
    // The returned pointer refers to this static copy, which the next call overwrites, so callers
    // should copy the text at once and before unloading the library.
    static std::string copy;
    copy = g_events;
    return copy.c_str();
}
