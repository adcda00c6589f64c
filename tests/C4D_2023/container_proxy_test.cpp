// The container's sibling binding in the 2023 build: the proxy interface,
// its identifiers and what a bound container shows and answers.
#include <gtest/gtest.h>

#include "Core/framework/api_factory_loader.h"
#include "tests/C4D/plugin_host.h"

namespace nbx::test {
namespace {

class ContainerProxyTest : public PluginHost {};

struct ObjectKindText {
    void* first = nullptr;
    const char* text = nullptr;
};

TEST_F(ContainerProxyTest, BoundContainersShowAndHandleNothingOfTheirOwn) {
    BaseDocument* doc = load(scene(R"(
        {"name": "Bound", "type": 1023131, "params": {"1054713": "vol-1", "1054712": "src"}},
        {"name": "Plain", "type": 1023131, "params": {"1054713": ""}})"));
    BaseObject* bound = object(doc, "/Bound");
    BaseObject* plain = object(doc, "/Plain");
    C4DFluidContainer* c = data_of(bound);
    EXPECT_TRUE(c->isProxy());
    EXPECT_FALSE(data_of(plain)->isProxy());

    Description d;
    Int32 flags = 0;
    EXPECT_TRUE(c->GetDDescription(bound, &d, flags));
    EXPECT_TRUE(d.GetParameters().empty());
    EXPECT_TRUE(flags & DESCFLAGS_DESC_LOADED);
    EXPECT_FALSE(c->GetDEnabling(bound, DescID(DescLevel(OVOLUME_VOXEL_SIZE)), GeData(), 0, nullptr));
    EXPECT_EQ(c->GetHandleCount(bound), 0);
    EXPECT_EQ(data_of(plain)->GetHandleCount(plain), 3);
    // This build never draws through OpenGL: its switches stay hidden.
    Description shown;
    Int32 plain_flags = 0;
    ASSERT_TRUE(data_of(plain)->GetDDescription(plain, &shown, plain_flags));
    for (Int32 id : {1351, 1352}) EXPECT_TRUE(shown.GetParameterI(DescLevel(id))->GetBool(DESC_HIDE)) << id;
    String help;
    c->GetBubbleHelp(bound, help);
    EXPECT_EQ(help.Utf8(), "Allows old 3rd party renderers to render Quellar volumes");

    // The interface by message and by the type-name hashes.
    kvx::c4d::NblProxyObjectI* proxy = nullptr;
    EXPECT_TRUE(bound->Message(1054713, &proxy));
    ASSERT_EQ(proxy, static_cast<kvx::c4d::NblProxyObjectI*>(c));
    EXPECT_EQ(proxy->proxy_cast(fnv1_hash("S3nbl17C4DFluidContainer")), static_cast<void*>(c));
    EXPECT_EQ(proxy->proxy_cast(fnv1_hash("S9interface9Interface")), static_cast<void*>(proxy));
    EXPECT_EQ(proxy->proxy_cast(fnv1_hash("S3c4d15NblProxyObjectI")), static_cast<void*>(proxy));
    EXPECT_EQ(proxy->proxy_cast(fnv1_hash("S3nbl3api14ShaderFactoryI")), nullptr);
    EXPECT_STREQ(proxy->proxy_object_id(), "vol-1");
    EXPECT_STREQ(proxy->proxy_source_id(), "src");
    EXPECT_EQ(data_of(plain)->proxy_object_id(), nullptr);
    ObjectKindText kind;
    bound->Message(1054802, &kind);
    EXPECT_STREQ(kind.text, "container");
}

// Binding reads the identifiers once; setting one to its value keeps the
// binding, another value makes the next question bind again.
TEST_F(ContainerProxyTest, IdentifiersRebindOnlyWhenTheyChange) {
    BaseDocument* doc =
        load(scene(R"({"name": "Bound", "type": 1023131, "params": {"1054713": "vol-1", "1054712": "src"}})"));
    BaseObject* op = object(doc, "/Bound");
    C4DFluidContainer* c = data_of(op);
    BaseContainer* bc = op->GetDataInstance();
    EXPECT_TRUE(c->isProxy());
    EXPECT_EQ(bc->GetInt32(OVOLUME_SMOKE_CHANNEL), 1098);   // binding shades temperature
    bc->SetInt32(OVOLUME_SMOKE_CHANNEL, 1185);
    c->set_proxy_object_id("vol-1");
    EXPECT_STREQ(c->proxy_object_id(), "vol-1");
    EXPECT_EQ(bc->GetInt32(OVOLUME_SMOKE_CHANNEL), 1185);
    c->set_proxy_object_id("vol-2");
    EXPECT_STREQ(c->proxy_object_id(), "vol-2");
    EXPECT_EQ(bc->GetString(1054713).Utf8(), "vol-2");
    EXPECT_EQ(bc->GetInt32(OVOLUME_SMOKE_CHANNEL), 1098);
    c->set_proxy_object_id("");
    EXPECT_FALSE(c->isProxy());
}

}  // namespace
}  // namespace nbx::test
