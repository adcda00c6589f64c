// Materials, channels and the test shaders: scene files, links to shaders,
// texture tags finding their material, document copies, and sampling from
// many threads.

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "test_host.h"

namespace {

using nbx::host::TestHost;

// A ramp along v from 0.25 to 0.75 in channel 0, a constant in channel 2, a
// hash noise in channel 1 of a second material, a channel without shader;
// a null links the ramp, a polygon object's texture tag names the material.
const char* kScene = R"({"format": "nbxscene", "version": 1,
  "materials": [
    {"name": "Ramp", "params": {"5": 1.5},
     "channels": {"0": {"shader": {"name": "R", "kind": "linear_ramp",
                                   "params": {"90310": 1, "90311": 0.25, "90312": 0.75}}},
                  "2": {"shader": {"kind": "constant", "params": {"90300": [0.5, 0.25, 1.0]}}},
                  "7": {}}},
    {"name": "Noise", "channels": {"1": {"shader": {"kind": "hash_noise", "params": {"90320": 4.0, "90321": 7}}}}}],
  "objects": [
    {"name": "Link", "type": "null", "params": {"1047": {"link": "material:Ramp#0"}, "1048": {"link": "material:Noise"}}},
    {"name": "P", "type": 5100, "points": [[0,0,0], [1,0,0], [0,1,0]], "polygons": [[0,1,2]],
     "tags": [{"type": 5616, "name": "tex", "material": "Ramp", "params": {"1002": 0.5}}]}]})";

class MaterialsTest : public TestHost {
protected:
    static Float red(BaseShader* s, const Vector& p) {
        ChannelData cd;
        cd.p = p;
        return s->Sample(&cd).x;
    }
    static BaseShader* shader_of(BaseDocument* doc, const char* material, Int32 channel) {
        BaseMaterial* m = doc->SearchMaterial(String(material));
        BaseChannel* c = m ? m->GetChannel(channel) : nullptr;
        return c ? c->GetShader() : nullptr;
    }
};

TEST_F(MaterialsTest, TheThreeShadersSampleTheirSettings) {
    BaseDocument* doc = load(kScene);
    ASSERT_NE(doc, nullptr);
    BaseShader* ramp = shader_of(doc, "Ramp", 0);
    BaseShader* constant = shader_of(doc, "Ramp", 2);
    BaseShader* noise = shader_of(doc, "Noise", 1);
    ASSERT_TRUE(ramp && constant && noise);
    EXPECT_TRUE(ramp->IsInstanceOf(Xbase));
    EXPECT_EQ(ramp->GetShaderKind(), nbx::host::ShaderKind::LinearRamp);
    EXPECT_EQ(doc->SearchMaterial(String("Ramp"))->GetChannel(7)->GetShader(), nullptr);
    EXPECT_EQ(doc->SearchMaterial(String("Ramp"))->GetChannel(1), nullptr);

    // The ramp follows v only, clamped at both ends.
    const struct {
        Float v, want;
    } ramp_cases[] = {{-1.0, 0.0}, {0.25, 0.0}, {0.5, 0.5}, {0.625, 0.75}, {0.75, 1.0}, {3.0, 1.0}};
    for (const auto& c : ramp_cases) EXPECT_DOUBLE_EQ(red(ramp, Vector(9.0, c.v, -9.0)), c.want) << c.v;
    ChannelData cd;
    EXPECT_EQ(constant->Sample(&cd), Vector(0.5, 0.25, 1.0));

    // The noise is one value per cell of 1/4 unit, in [0, 1), grey, and
    // not one value everywhere.
    const Vector a = noise->Sample(&cd);
    EXPECT_EQ(a.x, a.y);
    EXPECT_EQ(a.x, a.z);
    EXPECT_EQ(red(noise, Vector(0.0, 0.0, 0.0)), red(noise, Vector(0.24, 0.1, 0.2)));
    auto cells = [&] {
        std::vector<Float> out;
        for (int i = 0; i < 64; ++i) out.push_back(red(noise, Vector(0.25 * i, -0.25 * (i % 3), 0.25 * (i % 5))));
        return out;
    };
    const std::vector<Float> seven = cells();
    std::vector<Float> sorted = seven;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_GE(sorted.front(), 0.0);
    EXPECT_LT(sorted.back(), 1.0);
    EXPECT_GT(std::unique(sorted.begin(), sorted.end()) - sorted.begin(), 60);
    // Another seed, another pattern.
    noise->GetDataInstance()->SetInt32(NBXSHADER_NOISE_SEED, 8);
    const std::vector<Float> eight = cells();
    int same = 0;
    for (size_t i = 0; i < seven.size(); ++i) same += seven[i] == eight[i];
    EXPECT_LT(same, 4);
}

TEST_F(MaterialsTest, LinksAndTextureTagsFindTheirMaterialInTheDocumentAndInItsCopies) {
    BaseDocument* doc = load(kScene);
    ASSERT_NE(doc, nullptr);
    const BaseContainer* bc = object(doc, "/Link")->GetDataInstance();
    BaseShader* ramp = shader_of(doc, "Ramp", 0);
    EXPECT_EQ(bc->GetLink(1047, doc), ramp);
    EXPECT_EQ(bc->GetLink(1048, doc), doc->SearchMaterial(String("Noise")));
    EXPECT_EQ(ramp->GetDocument(), doc);
    auto* tex = static_cast<TextureTag*>(tag(doc, "/P@tex"));
    EXPECT_EQ(tex->GetMaterial(), doc->SearchMaterial(String("Ramp")));
    EXPECT_EQ(nbx::host::node_path(ramp), "material:Ramp#0");

    // A copy (as a simulation run evaluates) links and names its own.
    BaseDocument* copy = doc->GetClone(0, nullptr);
    ASSERT_NE(copy, nullptr);
    BaseShader* copied = shader_of(copy, "Ramp", 0);
    ASSERT_NE(copied, nullptr);
    EXPECT_NE(copied, ramp);
    EXPECT_EQ(copied->GetShaderKind(), nbx::host::ShaderKind::LinearRamp);
    EXPECT_EQ(red(copied, Vector(0.0, 0.5, 0.0)), 0.5);
    EXPECT_EQ(copy->GetFirstObject()->GetDataInstance()->GetLink(1047, copy), copied);
    EXPECT_EQ(static_cast<TextureTag*>(copy->GetFirstObject()->GetNext()->GetFirstTag())->GetMaterial(),
              copy->SearchMaterial(String("Ramp")));
    BaseDocument::Free(copy);

    // Saved and read again: the same materials, shaders, settings and link.
    BaseDocument* again = load(save(doc));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(save(again), save(doc));
    EXPECT_EQ(object(again, "/Link")->GetDataInstance()->GetLink(1047, again), shader_of(again, "Ramp", 0));
    EXPECT_EQ(shader_of(again, "Noise", 1)->GetShaderKind(), nbx::host::ShaderKind::HashNoise);
    EXPECT_EQ(again->SearchMaterial(String("Ramp"))->GetDataInstance()->GetFloat(5), 1.5);
    ASSERT_NE(again->SearchMaterial(String("Ramp"))->GetChannel(7), nullptr);
}

TEST_F(MaterialsTest, MaterialMistakesAreRefusedNamingTheJsonPath) {
    const struct {
        const char* json;
        const char* path;
        const char* message;
    } cases[] = {
        {R"({"format":"nbxscene","version":1,"materials":[{"channels":{"0":{"shader":{"kind":"marble"}}}}]})",
         "/materials/0/channels/0/shader/kind:", "unknown shader kind"},
        {R"({"format":"nbxscene","version":1,"materials":[{"channels":{"0":{"shader":{}}}}]})",
         "/materials/0/channels/0/shader:", "needs a \"kind\""},
        {R"({"format":"nbxscene","version":1,"materials":[{"name":"M"}],"objects":[{"type":"null","params":{"1":{"link":"material:M#0"}}}]})",
         "/objects/0/params/1/link:", "no shader in channel 0"},
        {R"({"format":"nbxscene","version":1,"objects":[{"type":"null","params":{"1":{"link":"material:N"}}}]})",
         "/objects/0/params/1/link:", "no material \"N\""},
        {R"({"format":"nbxscene","version":1,"materials":[{"shaders":[]}]})", "/materials/0/shaders:", "unknown key"},
    };
    for (const auto& c : cases) {
        const std::string error = load_error(c.json);
        EXPECT_NE(error.find(c.path), std::string::npos) << error;
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

// Samplers of different users prepare and release one shader while others
// sample it: every sample is the value of the settings the first
// preparation took (a later change waits for the next first preparation),
// so no preparation rewrites what another thread is reading.
TEST_F(MaterialsTest, AShaderSamplesTheSameFromManyThreadsWhileOthersPrepareIt) {
    BaseDocument* doc = load(kScene);
    ASSERT_NE(doc, nullptr);
    BaseShader* noise = shader_of(doc, "Noise", 1);
    std::vector<Float> want;
    for (int i = 0; i < 512; ++i) want.push_back(red(noise, Vector(0.1 * i, 0.03 * i, -0.07 * i)));
    InitRenderStruct irs(doc);
    ASSERT_EQ(noise->InitRender(irs), INITRENDERRESULT_OK);
    noise->GetDataInstance()->SetInt32(NBXSHADER_NOISE_SEED, 8);
    std::vector<int> wrong(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                noise->InitRender(irs);
                for (int i = 0; i < 512; ++i) wrong[t] += red(noise, Vector(0.1 * i, 0.03 * i, -0.07 * i)) != want[i];
                noise->FreeRender();
            }
        });
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
    EXPECT_EQ(noise->GetRenderPreparations(), 1);
    noise->FreeRender();
    noise->FreeRender();   // one release too many changes nothing
    EXPECT_EQ(noise->GetRenderPreparations(), 0);
    noise->InitRender(irs);
    EXPECT_NE(red(noise, Vector(0.1, 0.03, -0.07)), want[1]);   // now with seed 8
    noise->FreeRender();
}

}  // namespace
