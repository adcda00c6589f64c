// Host shaders in the emission: texture tags placed on the triangles of
// polygon objects, and shaders that emitter tags link as volume textures.
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "C4D/objects/c4d_polygon_sim_object.h"
#include "C4D/objects/c4d_sim_obj_group.h"
#include "C4D/run/c4d_simulation_thread.h"
#include "C4D/objects/c4d_volume_texture.h"
#include "C4D/objects/texture_tag_sampler.h"
#include "tests/C4D/plugin_host.h"

namespace nbx::test {
namespace {

// A ramp along u from 0 to 1 in channel 0 (so the red of a sample is the
// placed u), a constant 0.5 in channel 1, no shader in channel 2; a ramp
// along x from -0.5 to 0.5 for volume textures.
const char* kMaterials = R"(, "materials": [
    {"name": "U", "channels": {"0": {"shader": {"kind": "linear_ramp"}},
                               "1": {"shader": {"kind": "constant", "params": {"90300": [0.5, 0.0, 0.0]}}},
                               "2": {}}},
    {"name": "X", "channels": {"0": {"shader": {"kind": "linear_ramp", "params": {"90311": -0.5, "90312": 0.5}}}}}])";

class TextureSamplingTest : public PluginHost {
protected:
    BaseDocument* load_objects(const std::string& objects) {
        const std::string text = scene(R"({"name": "C", "type": 1023131, "params": {"1033": [400.0, 400.0, 400.0],
            "1219": 4.0}}, )" + objects);
        return load(text.substr(0, text.size() - 1) + kMaterials + "}");
    }
    // A quad with corner UVWs u = 0 .. 1 along x, and a texture tag on it.
    static std::string textured_quad(const std::string& tag_params, const std::string& material = "U",
                                     const std::string& emitter = "") {
        return R"({"name": "Q", "type": 5100, "points": [[0,0,0], [40,0,0], [40,0,40], [0,0,40]],
            "polygons": [[0,1,2,3]], "tags": [{"type": 5671, "uvw": [[[0,0,0], [1,0,0], [1,1,0], [0,1,0]]]},
            {"type": 5616, "name": "tex", "material": ")" + material + R"(", "params": {)" + tag_params + "}}" +
               (emitter.empty() ? "" : ", " + emitter) + "]}";
    }
    static BaseShader* shader_of(BaseDocument* doc, const char* material, Int32 channel) {
        return doc->SearchMaterial(String(material))->GetChannel(channel)->GetShader();
    }

};

TEST_F(TextureSamplingTest, ATextureTagPlacesTheTextureByItsOffsetLengthAndSeams) {
    const struct {
        const char* params;
        float u, want;
    } cases[] = {
        {R"("1000": 0.25, "1002": 0.5)", 0.6f, 0.95f},   // 0.6 / 0.5 - 0.25
        {R"("1000": 0.25, "1002": 0.5)", 0.7f, 0.15f},   // 1.15 folds to 0.15
        {R"("1000": 0.8, "1008": true)", 0.5f, 0.3f},    // seamless: |-0.3|
        {R"("1000": 0.25, "1002": 0.0)", 0.9f, 0.75f},   // no length: the offset alone
        {"", 0.4f, 0.4f},                                // no settings: as it is
    };
    for (const auto& c : cases) {
        BaseDocument* doc = load_objects(textured_quad(c.params));
        ASSERT_NE(doc, nullptr);
        {
            const TextureTagSampler sampler(tag(doc, "/Q@tex"), 0, 0.0);
            ASSERT_TRUE(sampler.usable());
            EXPECT_NEAR(sampler.evaluate(Vec3f{c.u, 0.25f, 0.0f}), c.want, 1e-6f) << c.params << " at " << c.u;
        }
        KillDocument(doc);
    }
    // v follows its own length and offset; w passes through.
    BaseDocument* doc = load_objects(textured_quad(R"("1001": 0.5, "1003": 2.0)"));
    const TextureTagSampler sampler(tag(doc, "/Q@tex"), 0, 0.0);
    const Vec3f q = sampler.place(Vec3f{0.0f, 1.5f, 0.25f});
    EXPECT_NEAR(q[1], 0.25f, 1e-6f);
    EXPECT_NEAR(q[2], 0.25f, 1e-6f);
}

TEST_F(TextureSamplingTest, WithoutMaterialOrChannelNothingIsTexturedAndAChannelWithoutShaderGivesOne) {
    BaseDocument* doc = load_objects(textured_quad(""));
    ASSERT_NE(doc, nullptr);
    BaseTag* tex = tag(doc, "/Q@tex");
    EXPECT_FALSE(TextureTagSampler(nullptr, 0, 0.0).usable());
    EXPECT_FALSE(TextureTagSampler(tex, -1, 0.0).usable());
    EXPECT_FALSE(TextureTagSampler(tex, 7, 0.0).usable());   // the material has no channel 7
    static_cast<TextureTag*>(tex)->SetMaterialName(String("Gone"));
    EXPECT_FALSE(TextureTagSampler(tex, 0, 0.0).usable());
    static_cast<TextureTag*>(tex)->SetMaterialName(String("U"));
    {
        const TextureTagSampler plain(tex, 2, 0.0);
        ASSERT_TRUE(plain.usable());
        EXPECT_EQ(plain.evaluate(Vec3f{0.3f, 0.3f, 0.0f}), 1.0f);
        const TextureTagSampler constant(tex, 1, 0.0);
        EXPECT_EQ(constant.evaluate(Vec3f{0.3f, 0.3f, 0.0f}), 0.5f);
        EXPECT_EQ(shader_of(doc, "U", 1)->GetRenderPreparations(), 1);
    }
    // What the samplers prepared, they released.
    EXPECT_EQ(shader_of(doc, "U", 1)->GetRenderPreparations(), 0);
    EXPECT_EQ(doc->SearchMaterial(String("U"))->GetChannel(2)->GetTexturePreparations(), 0);
}

// The group's filter picks the channel (1064: channel 0); the triangles
// carry the texture at their corner UVWs, and the pass releases it.
TEST_F(TextureSamplingTest, TrianglesOfATexturedMeshCarryTheShaderOfTheChosenChannel) {
    for (const char* choice : {"1064", "1060"}) {
        BaseDocument* doc = load_objects(textured_quad(R"("1000": 0.25, "1002": 0.5)", "U",
                                                       std::string(R"({"type": 1023165, "params": {"1059": )") +
                                                           choice + "}}"));
        ASSERT_NE(doc, nullptr);
        auto set = groups_over_one_frame(doc);
        auto& mesh = *set->groups.at(0)->triangleObjects.at(0);
        std::mutex m;
        std::vector<VoxelizationTriangle> tris;
        mesh.forEachTriangle(
            [&](VoxelizationTriangle& t) {
                std::lock_guard<std::mutex> lock(m);
                if (t.shader) {
                    EXPECT_EQ(shader_of(doc, "U", 0)->GetRenderPreparations(), 1);
                }
                tris.push_back(t);
            },
            0.0f);
        ASSERT_EQ(tris.size(), 2u);
        if (std::string(choice) == "1060") {
            EXPECT_FALSE(tris[0].shader) << "no texture chosen";
            continue;
        }
        // Corner a of the quad has u = 0, its corner c u = 1: a third of
        // the way along the quad's first triangle, u = 1/3 places at 5/12.
        const VoxelizationTriangle& t = tris[0];
        ASSERT_TRUE(t.shader);
        const Vec3f uvw = t.uvwA * (2.0f / 3.0f) + t.uvwB * (1.0f / 3.0f);
        EXPECT_NEAR(t.shader(uvw, Vec3f{0.0f, 0.0f, 0.0f}, Vec3f{0.0f, 0.0f, 0.0f}),
                    std::fmod(uvw[0] / 0.5f - 0.25f + 1.0f, 1.0f), 1e-6f);
        // The kept triangles hold the texture; the last one releases it.
        EXPECT_EQ(shader_of(doc, "U", 0)->GetRenderPreparations(), 1);
        tris.clear();
        EXPECT_EQ(shader_of(doc, "U", 0)->GetRenderPreparations(), 0);
    }
}

TEST_F(TextureSamplingTest, ALinkedShaderBecomesTheGroupsVolumeTextureInTheTaggedObjectsSpace) {
    // An object at (100, 50, 0), 40 wide in x, flat in y, 20 deep in z.
    const std::string object = R"({"name": "O", "type": 5100, "psr": {"pos": [100.0, 50.0, 0.0]},
        "points": [[-20,0,-10], [20,0,-10], [20,0,10], [-20,0,10]], "polygons": [[0,1,2,3]],
        "tags": [{"type": 1023165, "params": {"1047": {"link": "LINK"}}}]})";
    auto with_link = [&](const std::string& link) {
        std::string s = object;
        s.replace(s.find("LINK"), 4, link);
        return s;
    };
    BaseDocument* doc = load_objects(with_link("material:X#0"));
    ASSERT_NE(doc, nullptr);
    auto set = groups_over_one_frame(doc);
    auto* texture = dynamic_cast<C4DVolumeTexture*>(set->groups.at(0)->volumeTexture.get());
    ASSERT_NE(texture, nullptr);
    EXPECT_FALSE(texture->parallelSafe());
    EXPECT_EQ(shader_of(doc, "X", 0)->GetRenderPreparations(), 1);
    // World to texture: the object's box maps to [-0.5, 0.5]; its flat
    // axis keeps its scale.
    const Vector q = texture->transform() * Vector(110.0, 53.0, -10.0);
    EXPECT_NEAR(q.x, 0.25, 1e-12);
    EXPECT_NEAR(q.y, 3.0, 1e-12);
    EXPECT_NEAR(q.z, -0.5, 1e-12);

    // The domain fitting puts domain cells in front: a cell is sampled at
    // its world point.
    run_->params.domain_box = IntBox{{10, 0, 0}, {60, 40, 40}};
    const Transform3d cellToWorld = transform_inverse(run_->worldToDomain());
    set->groups.at(0)->domainChanged();
    const Vec3f cell{12.0f, 3.0f, 4.0f};
    const Vec3d w = mat3_mul_vec(cellToWorld.m, Vec3d{12.0, 3.0, 4.0}) + cellToWorld.t;
    const float want = static_cast<float>(std::clamp((w[0] - 100.0) * 0.5 / 20.0 + 0.5, 0.0, 1.0));
    EXPECT_NEAR(texture->sample(cell), want, 1e-6f);
    set->groups.at(0)->domainChanged();   // the same domain again: the same texture
    EXPECT_NEAR(texture->sample(cell), want, 1e-6f);
    set.reset();
    EXPECT_EQ(shader_of(doc, "X", 0)->GetRenderPreparations(), 0);

    // A material or an object is no shader: no texture.
    for (const char* other : {"material:X", "/C"}) {
        BaseDocument* d = load_objects(with_link(other));
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(groups_over_one_frame(d)->groups.at(0)->volumeTexture, nullptr) << other;
    }
}

}  // namespace
}  // namespace nbx::test
