// The sibling binding where no provider belongs to the plug-in: this test
// program stands for the plug-in, and its folder holds no provider library.
// A provider library elsewhere (the decoy) is loaded into the process and
// must never be bound.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

#include "Core/framework/api_factory_loader.h"

using namespace nbx;

namespace {

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

}  // namespace

TEST(SiblingBinding, WithoutAProviderInThePluginFolderEveryCallTriesAgainAndGivesNull) {
    const std::string folder = ApiFactoryLoader::plugin_folder();
    ASSERT_FALSE(folder.empty());
    ASSERT_EQ(folder[0], '/');
    EXPECT_EQ(ApiFactoryLoader::library_path(), folder + "/quellar.so");

    // A provider from another folder, already in the process: not trusted.
    void* decoy = dlopen(NBX_DECOY_PROVIDER, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(decoy, nullptr) << dlerror();
    ASSERT_NE(dlsym(decoy, "_korvex_api_factory"), nullptr);

    testing::internal::CaptureStderr();
    EXPECT_EQ(call_api_factory(fnv1_hash(kChannelContainerFactoryName)), nullptr);
    EXPECT_EQ(call_api_factory(fnv1_hash(kShaderFactoryName)), nullptr);
    // Asked by name, the decoy is refused as well: it is not in the folder.
    EXPECT_FALSE(ApiFactoryLoader::load_library(NBX_DECOY_PROVIDER));
    EXPECT_FALSE(ApiFactoryLoader::load_library("quellar.so"));
    EXPECT_FALSE(ApiFactoryLoader::load_library(""));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(err, "Failed to load '" + folder + "/quellar.so': "), 2) << err;
    EXPECT_EQ(count(err, "Failed to load '" NBX_DECOY_PROVIDER
                         "': not a file of the plug-in's own folder"),
              1)
        << err;
    EXPECT_EQ(count(err, "Failed to load 'quellar.so': "), 1) << err;
    EXPECT_EQ(count(err, "Failed to load '"), 4) << err;

    // The decoy was never asked for anything.
    using Calls = int (*)();
    auto calls = reinterpret_cast<Calls>(dlsym(decoy, "quellar_factory_calls"));
    ASSERT_NE(calls, nullptr);
    EXPECT_EQ(calls(), 0);
    EXPECT_FALSE(ApiFactoryLoader::scan_loaded_modules());
    dlclose(decoy);
}
