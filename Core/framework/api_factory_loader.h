#pragma once
// The binding of the sibling product's provider. The maker's sibling
// product serves volumes of its own through the same renderer-facing
// interfaces; requests for them (cache paths beginning with "quellar:",
// containers that belong to the sibling) are passed to its provider, which
// its library exports as `_korvex_api_factory`. The provider is found at run
// time and bound once per process.
//
// Only a library in the plug-in's own folder is ever bound: one already
// loaded from there, else "quellar.so" loaded from there by its absolute
// path. Nothing else in the process is trusted to be the provider, and no
// process-wide library search path is changed. Never finding a provider is
// a complete outcome: every request then gives null.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "Core/framework/nbl_api.h"

namespace nbx {

// 64-bit FNV-1 over the bytes of `name` from `start` while the position is
// below `limit` and the byte is not 0: hash = (hash * 0x100000001b3) xor
// byte, the byte taken as a signed 8-bit value. The defaults continue from
// the offset basis after the first byte "S" of every interface name, which
// gives the standard FNV-1 of the whole name.
uint64_t fnv1_hash(const char* name, size_t limit = 64, size_t start = 1,
                   uint64_t basis = 0xaf63bd4c8601b78cull);

// Interface names as the two products hash them: "S", then each namespace
// and the class name as its decimal length followed by its characters.
inline constexpr const char* kChannelContainerFactoryName = "S3nbl3api24ChannelContainerFactoryI";
inline constexpr const char* kShaderFactoryName = "S3nbl3api14ShaderFactoryI";
inline constexpr const char* kLibNblAdapterFactoryName = "S3c4d14LibNblAdapterI7Factory";

// The provider's export: an interface hash to a provider object, or null.
using ApiFactoryFunction = void* (*)(uint64_t hash);

// Points at the loading trampoline until a provider is bound, then at the
// provider's export. Callers always go through call_api_factory.
extern std::atomic<ApiFactoryFunction> api_factory;

// api_factory(hash): the provider object for the interface, or null. The
// first calls look for the provider; until one is bound every call looks
// again.
void* call_api_factory(uint64_t hash);

// Provider objects as the plug-in calls them: slot 3 (the interface's one
// operation) once, then slot 2 to release the object. Slot 1 is the
// provider's own.
class ChannelContainerProvider {
protected:
    virtual ~ChannelContainerProvider() = default;

public:
    virtual void provider_slot_1() = 0;
    virtual void release() = 0;
    virtual nbl::api::ChannelContainer* create(const char* path, int frame) = 0;
};

class ShaderProvider {
protected:
    virtual ~ShaderProvider() = default;

public:
    virtual void provider_slot_1() = 0;
    virtual void release() = 0;
    virtual nbl::api::Shader* create(nbl::api::ChannelContainer* container,
                                     const nbl::api::ShaderParameters* parameters) = 0;
};

class ApiFactoryLoader {
public:
    // Binds the export of a module already loaded from the plug-in's folder;
    // true when a provider is bound (now or before).
    static bool scan_loaded_modules();
    // Loads the library at `path`, an absolute path inside the plug-in's
    // folder, and binds its export; true when a provider is bound (now or
    // before). A library that cannot be loaded or has no export writes
    // "Failed to load '<path>': <reason>" to the standard error stream.
    static bool load_library(const std::string& path);
    // "<the plug-in's folder>/quellar.so"; empty when the folder is unknown.
    static std::string library_path();
    // The folder of the library file that holds this code, as an absolute
    // path without a trailing "/"; empty when it cannot be found.
    static std::string plugin_folder();
};

}  // namespace nbx
