/*
 * Hands out the plug-in's API objects by type number and decides, for each container or shader
 * request, whether this plug-in or the sibling's provider answers it. A container request is
 * routed by its path prefix, a shader request by probing the container it is given. Forwarded
 * requests go through call_api_factory, the rest to open_channel_container or the Shader
 * constructor. Exceptions are caught at each public entry, and failures come back as null.
 */
#include "Core/framework/api_factories.h"

#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "Core/framework/api_channel_container.h"
#include "Core/framework/api_factory_loader.h"
#include "Core/framework/api_shader.h"
#include "Core/util/common/exception.h"
#include "Core/util/system/entry_guard.h"
#include "Core/util/system/log.h"

namespace nbx {

namespace {

constexpr const char* kSiblingPrefix = "quellar:";

nbl::api::ChannelContainer* sibling_container(const char* path, int frame) {
    // The hash is all that ties the untyped pointer to this interface, so the name hashed and the
    // type cast to must stay a pair.
    auto* provider = static_cast<ChannelContainerProvider*>(
        call_api_factory(fnv1_hash(kChannelContainerFactoryName)));
    if (!provider) return nullptr;
    nbl::api::ChannelContainer* result = provider->create(path, frame);
    // The provider is needed for one create call only; the result is handed to the caller after it
    // is released.
    provider->release();
    return result;
}

nbl::api::Shader* sibling_shader(nbl::api::ChannelContainer* container,
                                 const nbl::api::ShaderParameters* parameters) {
    auto* provider = static_cast<ShaderProvider*>(call_api_factory(fnv1_hash(kShaderFactoryName)));
    if (!provider) return nullptr;
    nbl::api::Shader* result = provider->create(container, parameters);
    provider->release();
    return result;
}

// Whether the container belongs to the sibling product: it serves a channel
// of the prefix's name, which no cache frame holds.
bool sibling_owns(nbl::api::ChannelContainer& container) {
    nbl::api::Channel* probe = container.get_channel(kSiblingPrefix);
    if (!probe) return false;
    // The probe only answers the question; it is an object of its own and has to be released here.
    probe->release();
    return true;
}

}  // namespace

nbl::api::ChannelContainer* ChannelContainerFactory::create(const char* path, int frame) {
    return guard_entry("ChannelContainerFactory::create()", nullptr, [&]() -> nbl::api::ChannelContainer* {
        if (!path) return nullptr;
        // Only the first eight characters are compared: "quellar:smoke" is forwarded with its
        // prefix intact, "/tmp/quellar:smoke" is opened as a cache directory.
        if (sibling_ == SiblingForwarding::On &&
            std::strncmp(path, kSiblingPrefix, std::strlen(kSiblingPrefix)) == 0)
            return sibling_container(path, frame);
        return open_channel_container(path, frame);
    });
}

nbl::api::Shader* ShaderFactory::create(nbl::api::ChannelContainer* container,
                                        const nbl::api::ShaderParameters* parameters) {
    try {
        if (!container) return nullptr;
        // This comes before the parameters check, so the sibling's provider also receives a null
        // record and decides on it itself.
        if (sibling_ == SiblingForwarding::On && sibling_owns(*container))
            return sibling_shader(container, parameters);
        if (!parameters) return nullptr;
        // A frame without cells (nothing in the container yet) has nothing
        // to shade: no shader, as for no frame, and nothing gone wrong.
        if (auto* ours = dynamic_cast<ChannelContainer*>(container); ours && ours->box().empty()) return nullptr;
    } catch (...) {
        log_current_exception("ShaderFactory::create()");
        return nullptr;
    }
    // Our own shaders log their failures in words of their own.
    try {
        // The constructor throws for a container of another class and for a grid under three cells
        // on some axis; the handlers below turn that into a log entry and null.
        return new Shader(*container, *parameters);
    } catch (const Exception& e) {
        log_error(std::string("Exception during Shader instantiation: ") + e.what(),
                  failure_text("The Shader instantiation failed"));
    } catch (const std::exception& e) {
        log_message(std::string("Exception caught during Shader instantiation ") + e.what(), 3);
    } catch (...) {
        log_message("Unknown exception caught during Shader instantiation", 3);
    }
    return nullptr;
}

nbl::api::Base* create_api_instance(int type, ApplicationStart start, SiblingForwarding sibling) {
    return guard_entry("create_instance()", nullptr, [&]() -> nbl::api::Base* {
        // A null start function skips this step.
        if (start && !start()) return nullptr;
        switch (type) {
            case nbl::api::CHANNEL_CONTAINER_FACTORY:
                // With nothrow, running out of memory gives null directly instead of an exception.
                return new (std::nothrow) ChannelContainerFactory(sibling);
            case nbl::api::SHADER_FACTORY:
                return new (std::nothrow) ShaderFactory(sibling);
            case nbl::api::SERVER_VERSION:
                return new (std::nothrow) ApiVersion();
            case nbl::api::LIBRARY_VERSION:
                return new (std::nothrow) LibraryVersion();
            default:
                return nullptr;
        }
    });
}

}  // namespace nbx
