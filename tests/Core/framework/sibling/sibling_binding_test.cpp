// The sibling binding with a provider library in the plug-in's folder: this
// test program stands for the plug-in, and "quellar.so" lies beside it.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

#include "Core/framework/api_factories.h"
#include "Core/framework/api_factory_loader.h"
#include "tests/Core/framework/api_test_util.h"

using namespace nbx;
using namespace nbx::test;

namespace {

std::string provider_events() {
    void* lib = dlopen(ApiFactoryLoader::library_path().c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!lib) return "<not loaded>";
    auto events = reinterpret_cast<const char* (*)()>(dlsym(lib, "quellar_events"));
    std::string out = events ? events() : "<no events>";
    dlclose(lib);
    return out;
}

}  // namespace

TEST(SiblingBinding, SiblingRequestsGoToTheProviderBesideThePlugin) {
    auto containers = api_object<nbl::api::ChannelContainerFactory>(
        new ChannelContainerFactory(SiblingForwarding::On));
    ApiPtr<nbl::api::ChannelContainer> c(containers->create("quellar:/sims/plume", 12));
    ASSERT_TRUE(c) << "the provider beside the test program was not bound";
    EXPECT_EQ(c->size_z(), 13);
    EXPECT_EQ(provider_events(), "container quellar:/sims/plume 12;container provider released;");

    // A container of the sibling gets a shader of the sibling: the probe
    // channel is released, the record passed on unchanged.
    auto shaders = api_object<nbl::api::ShaderFactory>(new ShaderFactory(SiblingForwarding::On));
    nbl::api::ShaderParameters p{};
    p.fps = 30.0;
    ApiPtr<nbl::api::Shader> s(shaders->create(c.get(), &p));
    ASSERT_TRUE(s);
    nbl::api::ShadeSample out{};
    s->sample(0, 0, 0, &out);
    EXPECT_EQ(out.extinction, 4.0f);
    EXPECT_EQ(provider_events(),
              "container quellar:/sims/plume 12;container provider released;get_channel quellar:;"
              "channel released;shader 13 30.000000;shader provider released;");

    // Forwarding off, the same path is an ordinary (missing) directory.
    auto off = api_object<nbl::api::ChannelContainerFactory>(
        new ChannelContainerFactory(SiblingForwarding::Off));
    EXPECT_EQ(off->create("quellar:/sims/plume", 12), nullptr);
}
