// The API shader: a shaded volume made from a parameter record, sampled at
// cell positions by outside renderers.
#include <gtest/gtest.h>

#include <cmath>

#include "Core/framework/api_shader.h"
#include "Core/util/common/constants.h"
#include "tests/Core/framework/api_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_env.h"

using namespace nbx;
using namespace nbx::test;

namespace {

constexpr int kN = 12;
const char* const kRamp = "(0,0,0.5,0,0),(1,1,0.5,0,0)";  // y = x on [0, 1]
const char* const kTwoEntries = "0,1,[0,0,0],[0,0,0],([0,0,0],[1,0.5,0.25])";

// Density rises along x from 0 to 1 and fills only the upper half in x;
// fire ("temperature") is 1 in a slab around x = 9; the velocity moves
// everything along +x at 0.24 units per second.
struct ShaderFixture : ::testing::Test {
    std::string dir = make_temp_dir("shader");
    ApiPtr<nbl::api::ChannelContainer> container;
    TextString density{"density"}, temperature{"temperature"}, ramp{kRamp}, colours{kTwoEntries};
    nbl::api::ShaderParameters p{};

    ShaderFixture() {
        const float v = 0.24f;
        write_frame(
            dir, 1,
            {{"density", field_of({kN, kN, kN},
                                  [](int i, int, int) { return i < 6 ? 0.0f : (i - 6) / 5.0f; })},
             {"temperature",
              field_of({kN, kN, kN}, [](int i, int, int) { return i == 9 ? 1.0f : 0.0f; })},
             {"velocity.u", field_of({kN + 1, kN, kN}, [&](int, int, int) { return v; })},
             {"velocity.v", field_of({kN, kN + 1, kN}, [](int, int, int) { return 0.0f; })},
             {"velocity.w", field_of({kN, kN, kN + 1}, [](int, int, int) { return 0.0f; })}},
            {0, 0, 0}, 0.01);
        container.reset(container_factory()->create(dir.c_str(), 1));
        p.fps = 24.0;
        p.step = 0.5;
        p.shadow_step = 0.5;
        p.scale = 1.0;
        p.smoke_density = 2.0f;
        p.fire_density = 1.0f;
        p.fire_smoke_limit = 1.0f;
        p.smoke_noise_octave_weight = 0.5;
        p.fire_noise_octave_weight = 0.5;
    }
    void smoke(bool with_curve = true) {
        p.smoke_channel = &density;
        p.smoke_colors = &colours;
        if (with_curve) p.smoke_curve = &ramp;
    }
    ApiPtr<nbl::api::Shader> make() {
        return ApiPtr<nbl::api::Shader>(shader_factory()->create(container.get(), &p));
    }
};

nbl::api::ShadeSample at(const nbl::api::Shader& s, float x, float y, float z,
                         void (nbl::api::Shader::*op)(float, float, float, nbl::api::ShadeSample*)
                             const = &nbl::api::Shader::sample) {
    nbl::api::ShadeSample out{-1, -1, -1, -1};
    (s.*op)(x, y, z, &out);
    return out;
}

}  // namespace

TEST_F(ShaderFixture, WithoutChannelsEverySampleIsZeroAndRaysStayAsTheyAre) {
    p.clip_rays = true;
    auto s = make();
    ASSERT_TRUE(s);
    for (auto op : {&nbl::api::Shader::sample, &nbl::api::Shader::sample_fire,
                    &nbl::api::Shader::sample_smoke}) {
        const nbl::api::ShadeSample o = at(*s, 8, 5, 5, op);
        EXPECT_EQ((std::array<float, 4>{o.r, o.g, o.b, o.extinction}),
                  (std::array<float, 4>{0, 0, 0, 0}));
    }
    double t0 = -3.0, t1 = 40.0;
    EXPECT_EQ(s->clip_ray(-10, 5, 5, 1, 0, 0, &t0, &t1), -3.0);
    EXPECT_EQ(t1, 40.0);
    s->sample(1, 1, 1, nullptr);  // no out record: nothing written
}

TEST_F(ShaderFixture, SmokeFollowsCurveTableAndDensity) {
    smoke();
    auto s = make();
    ASSERT_TRUE(s);
    EXPECT_EQ(static_cast<const Shader*>(s.get())->smoke.colour_map.values.size(), 2u);
    const nbl::api::ShadeSample o = at(*s, 8.5f, 5, 5);  // density 0.5
    EXPECT_FLOAT_EQ(o.r, 0.5f);
    EXPECT_FLOAT_EQ(o.g, 0.25f);
    EXPECT_FLOAT_EQ(o.b, 0.125f);
    EXPECT_FLOAT_EQ(o.extinction, 1.0f);
    const nbl::api::ShadeSample q = at(*s, 8.5f, 5, 5, &nbl::api::Shader::sample_smoke);
    EXPECT_EQ((std::array<float, 4>{q.r, q.g, q.b, q.extinction}),
              (std::array<float, 4>{o.r, o.g, o.b, o.extinction}));

    // Interpolation codes other than 1 and 2 read as 0.
    p.interpolation = 7;
    auto seven = make();
    p.interpolation = 0;
    auto zero = make();
    for (float x : {6.3f, 8.7f, 10.2f})
        EXPECT_EQ(at(*seven, x, 4.5f, 3.3f).r, at(*zero, x, 4.5f, 3.3f).r);

    // Without curves the smoke has no extinction and shows the table at 0.
    ShaderFixture::p = nbl::api::ShaderParameters{};
    p.fps = 24.0;
    p.scale = 1.0;
    p.smoke_density = 2.0f;
    p.smoke_channel = &density;
    TextString grey{"0,1,[0,0,0],[0,0,0],([0.25,0.25,0.25],[1,1,1])"};
    p.smoke_colors = &grey;
    auto bare = make();
    ASSERT_TRUE(bare);
    const nbl::api::ShadeSample b = at(*bare, 10, 5, 5);
    EXPECT_FLOAT_EQ(b.r, 0.25f);
    EXPECT_EQ(b.extinction, 0.0f);
}

TEST_F(ShaderFixture, FireHidesTheSmokeBehindItUpToItsLimit) {
    smoke();
    p.fire_channel = &temperature;
    p.fire_curve = &ramp;
    TextString orange{"0,1,[0,0,0],[0,0,0],([0,0,0],[1,0.5,0])"};
    p.fire_colors = &orange;
    p.fire_density = 0.25f;
    p.fire_smoke_limit = 2.0f;
    auto s = make();
    ASSERT_TRUE(s);
    // At x = 9: fire curve value 1 (extinction 0.25) lets through
    // 1 - 1 / limit of the smoke, whose density 0.6 gives extinction 1.2.
    const nbl::api::ShadeSample o = at(*s, 9, 5, 5);
    EXPECT_FLOAT_EQ(o.r, 1.0f + 0.6f * 0.5f);
    EXPECT_FLOAT_EQ(o.g, 0.5f + 0.3f * 0.5f);
    EXPECT_FLOAT_EQ(o.extinction, 1.2f * 0.5f);
    const nbl::api::ShadeSample f = at(*s, 9, 5, 5, &nbl::api::Shader::sample_fire);
    EXPECT_FLOAT_EQ(f.r, 1.0f);
    EXPECT_FLOAT_EQ(f.extinction, 0.25f);

    // A limit of 0: any fire hides the smoke completely.
    p.fire_smoke_limit = 0.0f;
    auto hidden = make();
    const nbl::api::ShadeSample h = at(*hidden, 9, 5, 5);
    EXPECT_FLOAT_EQ(h.r, 1.0f);
    EXPECT_FLOAT_EQ(h.extinction, 0.25f);
    EXPECT_FLOAT_EQ(at(*hidden, 10.5f, 5, 5).extinction,
                    at(*s, 10.5f, 5, 5).extinction);  // no fire there
}

TEST_F(ShaderFixture, TheSampleTimeMovesLookupsBackAlongTheVelocity) {
    smoke();
    p.time = 0.5;
    p.smoke_time_offset = 1.0;
    auto moved = make();
    p.time = 0.0;
    p.smoke_time_offset = 0.0;
    auto still = make();
    ASSERT_TRUE(moved && still);
    // Half a frame plus one frame at 24 fps, at 0.24 per second, is 0.015
    // units, 1.5 cells of 0.01.
    for (float x : {8.0f, 9.25f, 10.0f})
        EXPECT_NEAR(at(*moved, x, 5, 5).r, at(*still, x - 1.5f, 5, 5).r, 1e-5f) << x;
}

TEST_F(ShaderFixture, ClippedRaysStartAtTheContent) {
    smoke();
    p.clip_rays = true;
    auto s = make();
    ASSERT_TRUE(s);
    // Along +x through the middle: nothing below x = 6, so the near end moves
    // to within the distance margin of it.
    double t0 = 0.0, t1 = 11.0;
    const double near = s->clip_ray(0, 5, 5, 1, 0, 0, &t0, &t1);
    EXPECT_EQ(near, t0);
    EXPECT_GT(t0, 1.0);
    EXPECT_LT(t0, 6.0);
    EXPECT_EQ(t1, 11.0);
}

// Curve text that is no curve is refused with a log line and the shader
// goes on without that curve, as it does for any malformed curve.
TEST_F(ShaderFixture, CurveTextThatIsNoCurveIsLoggedAndLeftOut) {
    smoke(false);
    auto bare = make();
    ASSERT_TRUE(bare);
    const struct {
        const char* text;
        const char* logged;
    } cases[] = {
        {"(nan,0,0.5,0,0),(1,1,0.5,0,0)", "Invalid knot string (nan,0,0.5,0,0): not a finite number"},
        {"(0,0,0.5,0,0),(inf,1,0.5,0,0)", "Invalid knot string (inf,1,0.5,0,0): not a finite number"},
        {"((((", "Invalid knot string (((("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TextString text{c.text};
        p.smoke_curve = &text;
        LogCapture log;
        auto s = make();
        ASSERT_TRUE(s);
        EXPECT_EQ(log.errors(), std::vector<std::string>{c.logged});
        for (float x : {6.5f, 8.5f, 10.5f}) {
            const nbl::api::ShadeSample o = at(*s, x, 5, 5), b = at(*bare, x, 5, 5);
            EXPECT_EQ((std::array<float, 4>{o.r, o.g, o.b, o.extinction}),
                      (std::array<float, 4>{b.r, b.g, b.b, b.extinction}))
                << x;
        }
    }
}

TEST_F(ShaderFixture, FailuresBecomeALogLineAndNull) {
    struct Case {
        const char* name;
        const char* colours;
        std::string expected;
    };
    const Case cases[] = {
        {"entry where ( belongs", "0,1,[0,0,0],[0,0,0],[1,1,1]",
         "Exception caught during Shader instantiation DistreteFunction1d::from_string: expected "
         "("},
        {"( right after the high slope", "0,1,[0,0,0],[0,0,0]([1,1,1])",
         "Exception caught during Shader instantiation DistreteFunction1d::from_string: expected "
         ","},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        smoke();
        TextString text{c.colours};
        p.smoke_colors = &text;
        LogCapture log;
        EXPECT_EQ(make(), nullptr);
        EXPECT_EQ(log.errors(), std::vector<std::string>{c.expected});
    }

    // A curve whose knots span more than a table can hold.
    {
        smoke();
        TextString wide{"(0,0,0.5,1,1),(1e30,1,0.5,1,1)"};
        p.smoke_curve = &wide;
        LogCapture log;
        EXPECT_EQ(make(), nullptr);
        ASSERT_EQ(log.errors().size(), 1u);
        EXPECT_EQ(log.errors()[0].rfind("Exception during Shader instantiation: ", 0), 0u);
        EXPECT_NE(log.errors()[0].find("more than the 16777216 a table may hold"), std::string::npos);
    }

    // An empty entry list is no error: the smoke is black but absorbs.
    {
        smoke();
        TextString empty{"0,1,[0,0,0],[0,0,0],()"};
        p.smoke_colors = &empty;
        auto s = make();
        ASSERT_TRUE(s);
        const nbl::api::ShadeSample o = at(*s, 8.5f, 5, 5);
        EXPECT_EQ(o.r, 0.0f);
        EXPECT_FLOAT_EQ(o.extinction, 1.0f);
    }

    // A frame two cells deep.
    {
        const std::string flat = make_temp_dir("flat");
        write_frame(flat, 0,
                    {{"density", field_of({6, 6, 2}, [](int, int, int) { return 1.0f; })}});
        ApiPtr<nbl::api::ChannelContainer> thin(container_factory()->create(flat.c_str(), 0));
        ASSERT_TRUE(thin);
        LogCapture log;
        EXPECT_EQ(shader_factory()->create(thin.get(), &p), nullptr);
        ASSERT_EQ(log.errors().size(), 1u);
        EXPECT_EQ(log.errors()[0].rfind("Exception during Shader instantiation: ", 0), 0u);
        EXPECT_NE(log.errors()[0].find("Empty voxel grid"), std::string::npos);
    }

    // A container of some other kind; no container; no record.
    {
        struct Foreign final : nbl::api::ChannelContainer {
            void release() override {}
            nbl::api::Channel* get_channel(const char*) override { return nullptr; }
            int size_x() const override { return 4; }
            int size_y() const override { return 4; }
            int size_z() const override { return 4; }
            nbl::api::Int3 origin() const override { return {0, 0, 0}; }
            double voxel_size() const override { return 1.0; }
        } foreign;
        LogCapture log;
        EXPECT_EQ(shader_factory()->create(&foreign, &p), nullptr);
        ASSERT_EQ(log.errors().size(), 1u);
        EXPECT_NE(log.errors()[0].find("Invalid container"), std::string::npos);
    }
    EXPECT_EQ(shader_factory()->create(nullptr, &p), nullptr);
    EXPECT_EQ(shader_factory()->create(container.get(), nullptr), nullptr);
}

TEST_F(ShaderFixture, TheShaderOutlivesItsContainer) {
    smoke();
    auto s = make();
    const nbl::api::ShadeSample before = at(*s, 9.5f, 5, 5);
    container.reset();
    const nbl::api::ShadeSample after = at(*s, 9.5f, 5, 5);
    EXPECT_EQ(before.r, after.r);
    EXPECT_EQ(before.extinction, after.extinction);
}
