#pragma once
// The entry of the renderer-facing API: the factories and version objects
// that the plug-in's exported create_instance hands out.
//
// Outside renderers call on threads the plug-in does not know, often several
// at once, through a binary interface that no exception may cross: every
// entry here catches at its boundary, logs and answers null.
//
// The factories hold nothing but whether requests for the sibling product's
// volumes are passed on (the 2023 build only); any number may exist, and
// they are interchangeable.
#include "Core/framework/nbl_api.h"

namespace nbx {

// Whether a build passes "quellar:" requests to the sibling's provider.
enum class SiblingForwarding : bool { Off = false, On = true };

class ChannelContainerFactory final : public nbl::api::ChannelContainerFactory {
public:
    explicit ChannelContainerFactory(SiblingForwarding sibling) : sibling_(sibling) {}
    void release() override { delete this; }
    nbl::api::ChannelContainer* create(const char* path, int frame) override;

private:
    ~ChannelContainerFactory() override = default;
    const SiblingForwarding sibling_;
};

class ShaderFactory final : public nbl::api::ShaderFactory {
public:
    explicit ShaderFactory(SiblingForwarding sibling) : sibling_(sibling) {}
    void release() override { delete this; }
    nbl::api::Shader* create(nbl::api::ChannelContainer* container,
                             const nbl::api::ShaderParameters* parameters) override;

private:
    ~ShaderFactory() override = default;
    const SiblingForwarding sibling_;
};

class ApiVersion final : public nbl::api::ServerVersion {
public:
    void release() override { delete this; }
    int version() const override { return 4; }

private:
    ~ApiVersion() override = default;
};

class LibraryVersion final : public nbl::api::LibraryVersion {
public:
    void release() override { delete this; }
    int version() const override { return 1486; }

private:
    ~LibraryVersion() override = default;
};

// Starts what the API's objects need of the plug-in (its embedded
// application); true when it runs. Called on every request; only the first
// successful call of a process may do any work.
using ApplicationStart = bool (*)();

// create_instance: starts the application, then makes the object of the
// type (3, 5, 6 or 7; anything else gives null). Null when the start fails;
// never throws.
nbl::api::Base* create_api_instance(int type, ApplicationStart start, SiblingForwarding sibling);

}  // namespace nbx
