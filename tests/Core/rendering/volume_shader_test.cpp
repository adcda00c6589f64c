/*
 * Checks shading one sample at a time: how channel values become colour and extinction, first in
 * ShaderBase alone, then in ShadedVolume with fire, smoke, fading and noise. A result depends on
 * the current sample and the one before it, which the caller keeps in a SampleStatePair and
 * advances with swap. A fresh pair starts from 0, so several tests sample one point twice to get a
 * step of no width, where the curves' own values come out. Curves and colour maps are set before
 * build_tables or prepare is called.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Core/rendering/blackbody.h"
#include "Core/rendering/shaded_volume.h"
#include "Core/rendering/volume_shader.h"
#include "tests/Core/rendering/volume_test_frames.h"

using namespace nbx;
using namespace nbx::test;

namespace {

// A channel whose value at x is 0.1 x along x (8 x 2 x 2 cells).
MField ramp_channel() {
    // The frame is gone once this returns, so the returned MField has to keep the values alive by
    // itself.
    MemoryFrame f;
    f.set("ramp", {8, 2, 2}, [](int i, int, int) { return 0.1f * float(i); });
    return f.get_field("ramp");
}

// Colour and extinction of one step from value a to value b of the ramp.
void step(const ShaderBase& s, float a, float b, Vec3f& colour, float& extinction) {
    SampleStatePair P;
    Vec3f c0;
    float e0;
    s.shade(P, Vec3d{a * 10.0, 0.0, 0.0}, c0, e0);
    P.swap();
    s.shade(P, Vec3d{b * 10.0, 0.0, 0.0}, colour, extinction);
}

}  // namespace

TEST(VolumeShader, StepsAverageTheCurveOverTheValuesCrossed) {
    struct Case {
        const char* what;
        Vec3f map_top;  // the colour map runs linearly from black to this at 1
        bool ramped;
        float a, b;
        Vec3f colour;
        float extinction;  // with density scale 2.5
    };
    // The colour is the plain mean over the values crossed, not weighted by opacity: from 0.2 to
    // 0.6 red is 0.4, where weighting by the opacity would give 0.433. The density scale acts on
    // the extinction only, 0.4 x 2.5 = 1. Crossing the same values backwards must give the same
    // result.
    const Case cases[] = {
        // the mean of y = x over [0.2, 0.6] is 0.4
        {"white map, 0.2 to 0.6", {1, 1, 1}, false, 0.2f, 0.6f, {1, 1, 1}, 0.4f * 2.5f},
        {"ramp map, 0.2 to 0.6", {1, 0.5f, 0}, true, 0.2f, 0.6f, {0.4f, 0.2f, 0}, 0.4f * 2.5f},
        {"ramp map, 0.6 back to 0.2", {1, 0.5f, 0}, true, 0.6f, 0.2f, {0.4f, 0.2f, 0}, 0.4f * 2.5f},
        // a constant value takes the curve's own value
        {"ramp map, constant 0.5", {1, 0.5f, 0}, true, 0.5f, 0.5f, {0.5f, 0.25f, 0}, 0.5f * 2.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ShaderBase s;
        s.primary.bind(ramp_channel(), 0);
        s.primary_curve = identity_curve();
        s.colour_map = constant_map(c.map_top);
        // Blackening the first entry alone turns the constant map into the ramp from black to
        // map_top.
        if (c.ramped) s.colour_map.values[0] = {0, 0, 0};
        s.density_scale = 2.5f;
        // The tables are built from the curve and the colour map, so both must be in place by now.
        s.build_tables();
        Vec3f colour;
        float e;
        step(s, c.a, c.b, colour, e);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(colour[k], c.colour[k], 2e-3);
        EXPECT_NEAR(e, c.extinction, 2e-3);
    }
}

// The channels hold different values to show which one sets the opacity: the settled extinction is
// 0.25, the secondary's value, and neither the primary's 0.5 nor the product 0.125.
TEST(VolumeShader, ASecondaryChannelDrivesTheOpacityAlone) {
    MemoryFrame f;
    f.set("a", {4, 4, 4}, [](int, int, int) { return 0.5f; });
    f.set("b", {4, 4, 4}, [](int, int, int) { return 0.25f; });
    ShaderBase s;
    s.primary.bind(f.get_field("a"), 0);
    s.secondary.bind(f.get_field("b"), 0);
    s.primary_curve = identity_curve();
    s.secondary_curve = identity_curve();
    s.colour_map = constant_map({1, 1, 1});
    s.build_tables();
    // The first sample of a ray steps up from 0; the second, at the same
    // values, takes the curves' own values.
    SampleStatePair P;
    Vec3f colour;
    float e;
    s.shade(P, Vec3d{1.5, 1.5, 1.5}, colour, e);
    EXPECT_NEAR(e, 0.125f, 1e-5);  // mean of y = x over [0, 0.25]
    P.swap();
    s.shade(P, Vec3d{1.5, 1.5, 1.5}, colour, e);
    EXPECT_NEAR(e, 0.25f, 1e-6);
    // Makes the second sample the earlier one, so the extinction-only path also takes a step from
    // 0.25 to 0.25 and must agree with shade.
    P.swap();
    EXPECT_NEAR(s.extinction(P, Vec3d{1.5, 1.5, 1.5}), 0.25f, 1e-6);
    EXPECT_FALSE(ShaderBase().is_visible(1, 1, 1));  // nothing bound: empty
    EXPECT_TRUE(s.is_visible(1, 1, 1));
}

// The blur must give the sampler a field of its own, because the frame's field can be read by
// others. The spike of 27 in one cell shows the effect: its neighbours rise above 0 and the centre
// falls below 27 in the sampler's field, while the frame's cells stay as they were.
TEST(VolumeShader, BlurringAChannelLeavesTheFrameAlone) {
    MemoryFrame f;
    f.set("d", {9, 9, 9}, [](int i, int j, int k) { return i == 4 && j == 4 && k == 4 ? 27.0f : 0.0f; });
    FieldSampler s;
    s.bind(f.get_field("d"), FieldSampler::BSPLINE);
    blur_channel(s, 0.02, 0.01);  // two cells
    EXPECT_EQ(s.mode(), FieldSampler::BSPLINE);
    EXPECT_NE(s.cpu_field(), &f.get_field("d").cpu());
    EXPECT_GT((*s.cpu_field())(5, 4, 3), 0.0f);
    EXPECT_LT((*s.cpu_field())(4, 4, 4), 27.0f);
    EXPECT_EQ(f.get_field("d").cpu()(5, 4, 3), 0.0f);
    const FieldT<float>* before = s.cpu_field();
    // A width of zero changes nothing: the sampler keeps the very field it had, here the blurred
    // one from before.
    blur_channel(s, 0.0, 0.01);
    EXPECT_EQ(s.cpu_field(), before);
}

TEST(VolumeShader, DamagedValuesShadeFinite) {
    const float nan = std::nanf("");
    const float inf = INFINITY;
    for (float bad : {nan, inf, -inf}) {
        MemoryFrame f;
        f.set("d", {4, 4, 4}, [&](int i, int, int) { return i == 2 ? bad : 0.5f; });
        ShaderBase s;
        s.primary.bind(f.get_field("d"), 0);
        s.primary_curve = identity_curve();
        s.colour_map = constant_map({1, 1, 1});
        s.build_tables();
        SampleStatePair P;
        // Steps of 0.25 are exact in binary, so x lands on the bad plane at 2 as well as between
        // it and its finite neighbours.
        for (double x = 0.0; x <= 3.0; x += 0.25) {
            Vec3f c;
            float e;
            s.shade(P, Vec3d{x, 1.0, 1.0}, c, e);
            // After the swap a bad value is also the start of the next step, so this checks that
            // damage does not carry over into later samples.
            P.swap();
            EXPECT_TRUE(std::isfinite(c[0]) && std::isfinite(c[1]) && std::isfinite(c[2]) &&
                        std::isfinite(e))
                << bad << " at x = " << x;
        }
    }
}

// Fire and smoke fill the same cells, and the smoke's density of 0.5 would show in its pair if it
// were read. The pair still holding 0 after the second sample proves that the smoke was skipped.
TEST(ShadedVolumeSample, FireThatHidesEverythingLeavesTheSmokeUnsampled) {
    auto frame = std::make_shared<MemoryFrame>();
    frame->box = IntBox{{0, 0, 0}, {3, 3, 3}};
    frame->set("flame", {4, 4, 4}, [](int, int, int) { return 1.0f; });
    frame->set(ChannelNames::density, {4, 4, 4}, [](int, int, int) { return 0.5f; });
    auto v = smoke_volume(frame, 4);
    v->fire_enabled = true;
    v->fire.primary.bind(frame->get_field("flame"), 0);
    v->fire.primary_curve = identity_curve();
    v->fire.colour_map = constant_map({1.0f, 0.5f, 0.25f});
    v->prepare(1.0, 1.0, 24.0, 0.0, false);

    // Two samples at one point: the second takes the curves' own values.
    VolumeRaySample S(1);
    Vec3f colour, e;
    v->sample(S, Vec3d{1.5, 1.5, 1.5}, colour, e);
    // Clears what the first sample left, in the smoke pair too, so that the check on it below
    // means something.
    S.reset_pairs();
    // Seeds the earlier fire sample with 1 by hand. The step then runs from 1 to 1 with extinction
    // 1; from a cleared pair it would average 0 to 1 and give 0.5, which leaves room for smoke.
    S.fire_pairs[0].slots[0].primary = S.fire_pairs[0].slots[0].secondary = 1.0f;
    v->sample(S, Vec3d{1.5, 1.5, 1.5}, colour, e);
    // Fire extinction 1 with occlusion 1: b = 0, so only fire shows.
    EXPECT_NEAR(colour[0], 1.0f, 1e-6);
    EXPECT_NEAR(colour[1], 0.5f, 1e-6);
    EXPECT_NEAR(e[0], 1.0f, 1e-6);
    EXPECT_EQ(S.smoke_pairs[0].current().primary, 0.0f);
    EXPECT_EQ(S.fire_pairs[0].current().primary, 1.0f);

    // A fade curve that is 0 at distance 0 hides the sample at the ray start.
    v->fade_curve = std::make_shared<RationalSpline>(identity_curve());
    v->fade_curve->update();
    S.t = 0.0;
    v->sample(S, Vec3d{1.5, 1.5, 1.5}, colour, e);
    EXPECT_EQ(colour[0], 0.0f);
    EXPECT_EQ(e[0], 0.0f);
}

TEST(ShadedVolumeSample, HotFireGoesFromRedToWhiteAlongTheBlackbodyRamp) {
    // Temperature 0..1 maps onto a ramp from 1000 K to 6500 K; fuel drives
    // the opacity.
    DiscreteFunction1D<Vec3f> ramp;
    fill_blackbody_ramp(ramp, 1000.0, 6500.0, 1.0, 0.0, Vec3f{1, 1, 1}, 256);
    // Shares of the sum, so that two colours compare by hue whatever their brightness: (0.4, 0.2,
    // 0) becomes (2/3, 1/3, 0). The sum must not be 0.
    auto chroma = [](const Vec3f& c) {
        const float s = c[0] + c[1] + c[2];
        return Vec3f{c[0] / s, c[1] / s, c[2] / s};
    };
    // The largest share possible, so the first temperature passes if it has any green or blue at
    // all. From then on red's share must fall with each hotter step.
    float last_red_share = 1.0f;
    Vec3f hottest{};
    for (float T : {0.25f, 0.45f, 0.7f, 1.0f}) {
        SCOPED_TRACE(T);
        auto frame = std::make_shared<MemoryFrame>();
        frame->box = IntBox{{0, 0, 0}, {3, 3, 3}};
        frame->set(ChannelNames::temperature, {4, 4, 4}, [&](int, int, int) { return T; });
        frame->set(ChannelNames::fuel, {4, 4, 4}, [](int, int, int) { return 0.3f; });
        ShadedVolume v;
        v.set_frame(frame);
        v.fire_enabled = true;
        v.fire.primary.bind(frame->get_field(ChannelNames::temperature), 0);
        v.fire.secondary.bind(frame->get_field(ChannelNames::fuel), 0);
        v.fire.primary_curve = identity_curve();
        v.fire.secondary_curve = identity_curve();
        v.fire.colour_map = ramp;
        v.prepare(1.0, 1.0, 24.0, 0.0, false);

        VolumeRaySample S(1);
        Vec3f colour, e;
        v.sample(S, Vec3d{1.5, 1.5, 1.5}, colour, e);
        // The second sample now starts from the first one's values. Without the swap the
        // extinction would again be the mean from 0 to 0.3, which is 0.15.
        S.fire_pairs[0].swap();
        v.sample(S, Vec3d{1.5, 1.5, 1.5}, colour, e);
        EXPECT_NEAR(e[0], 0.3f, 1e-6);  // from the fuel
        const Vec3f want = chroma(ramp.evaluate(T));
        const Vec3f got = chroma(colour);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], want[k], 1e-4);
        EXPECT_LT(got[0], last_red_share);
        last_red_share = got[0];
        if (T == 0.25f) {
            EXPECT_GT(colour[0], 3.0f * colour[2]);  // red
        }
        // The temperatures rise through the loop, so after it this holds the colour at 1, the 6500
        // K end of the ramp.
        hottest = colour;
    }
    // white: the channels within 20% of each other
    EXPECT_GT(std::min(hottest[0], std::min(hottest[1], hottest[2])),
              0.8f * std::max(hottest[0], std::max(hottest[1], hottest[2])));
}

TEST(ShadedVolumeSample, NoiseDisplacesUnlessTheTextureIsStretched) {
    auto frame = std::make_shared<MemoryFrame>();
    frame->box = IntBox{{0, 0, 0}, {7, 7, 7}};
    ShadedVolume v;
    v.set_frame(frame);
    v.smoke_noise.size = 16;
    // Called once the size is set and before the noise is first used.
    v.smoke_noise.init();
    v.smoke_noise.amplitude = 2.0f;
    v.smoke_noise.frequency = 0.3f;
    const Vec3d p{3.3, 4.1, 2.7};
    const Vec3d moved = v.warp_position(p, 0.0, v.smoke_noise);
    EXPECT_GT(length(moved - p), 1e-4);

    // Texture coordinates whose stretch reaches 2 switch the noise off.
    for (const auto& name : {ChannelNames::texture_u, ChannelNames::texture_v, ChannelNames::texture_w})
        frame->set(name, {8, 8, 8}, [](int i, int, int) { return float(i); });
    frame->set(ChannelNames::texture_max_eigen_value, {8, 8, 8}, [](int, int, int) { return 2.0f; });
    // Binding looks the channels up in the frame, so it has to follow the sets above.
    v.texture_coordinates.bind(*frame);
    ASSERT_TRUE(v.texture_coordinates.valid);
    const Vec3d kept = v.warp_position(p, 0.0, v.smoke_noise);
    // Compared exactly, with the same point, time and noise as before: at a stretch of 2 the
    // position must come back unchanged, not just nearly so.
    EXPECT_EQ(kept[0], p[0]);
    EXPECT_EQ(kept[2], p[2]);
}
