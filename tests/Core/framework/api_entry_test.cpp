// The API entry: what create_instance hands out, and the hash that names
// interfaces between the two products.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "Core/framework/api_factories.h"
#include "Core/framework/api_factory_loader.h"
#include "tests/Core/framework/api_test_util.h"

using namespace nbx;
using namespace nbx::test;

namespace {

std::atomic<int> g_starts{0};
bool start_ok() {
    ++g_starts;
    return true;
}
bool start_fails() {
    ++g_starts;
    return false;
}

// FNV-1, 64 bits, over the whole name from the standard offset basis.
uint64_t reference_fnv1(const char* s) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (; *s; ++s) h = (h * 0x100000001b3ull) ^ static_cast<unsigned char>(*s);
    return h;
}

}  // namespace

TEST(CreateInstance, ServesFactoriesAndVersionsByType) {
    const int starts = g_starts.load();
    for (int type : {-1, 0, 1, 2, 4, 8, 1000})
        EXPECT_EQ(create_api_instance(type, &start_ok, SiblingForwarding::Off), nullptr) << type;

    auto server = api_object<nbl::api::ServerVersion>(
        create_api_instance(6, &start_ok, SiblingForwarding::Off));
    auto library = api_object<nbl::api::LibraryVersion>(
        create_api_instance(7, &start_ok, SiblingForwarding::Off));
    ASSERT_TRUE(server && library);
    EXPECT_EQ(server->version(), 4);
    EXPECT_EQ(library->version(), 1486);
    auto containers = api_object<nbl::api::ChannelContainerFactory>(
        create_api_instance(3, &start_ok, SiblingForwarding::Off));
    auto shaders = api_object<nbl::api::ShaderFactory>(
        create_api_instance(5, &start_ok, SiblingForwarding::Off));
    EXPECT_NE(dynamic_cast<ChannelContainerFactory*>(containers.get()), nullptr);
    EXPECT_NE(dynamic_cast<ShaderFactory*>(shaders.get()), nullptr);
    EXPECT_EQ(g_starts.load() - starts, 11);  // every request starts the application first
}

TEST(CreateInstance, NothingIsMadeWhenTheApplicationDoesNotStart) {
    const int starts = g_starts.load();
    for (int type : {3, 5, 6, 7})
        EXPECT_EQ(create_api_instance(type, &start_fails, SiblingForwarding::Off), nullptr);
    EXPECT_EQ(g_starts.load() - starts, 4);
}

TEST(InterfaceHash, IsTheStandardFnv1OfTheWholeName) {
    for (const char* name :
         {kChannelContainerFactoryName, kShaderFactoryName, kLibNblAdapterFactoryName})
        EXPECT_EQ(fnv1_hash(name), reference_fnv1(name)) << name;
    EXPECT_EQ(fnv1_hash("", 64, 0, 12345), 12345u);
    // The limit counts positions from the start of the name.
    EXPECT_EQ(fnv1_hash("S12345", 3), fnv1_hash("S12"));
    // Bytes are signed: 0xE9 enters as 0xFFFFFFFFFFFFFFE9.
    EXPECT_EQ(fnv1_hash("S\xE9", 64, 1, 0), 0xFFFFFFFFFFFFFFE9ull);
}
