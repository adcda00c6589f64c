/*
 * Marches rays through small synthetic volumes and checks the pictures, colours and transmittances
 * against values worked out by hand. Two helpers supply the usual inputs: a scene with a camera
 * for the picture tests, and a single ray for tests that call the marcher's sampling methods
 * directly. Volumes are prepared before rays go through them, and the scene also updates the
 * motion blur and sets a projection before it renders. Where a single ray may scatter round the
 * expected value, the tests compare a sum or mean over many rays.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <omp.h>

#include "Core/rendering/lighting/lighting.h"
#include "Core/rendering/volume_ray_marcher.h"
#include "Core/util/common/random.h"
#include "tests/Core/rendering/volume_test_frames.h"

using namespace nbx;
using namespace nbx::test;

namespace {

constexpr int kCells = 32;

// The synthetic sphere seen by a 64 x 64 camera with a 30 degree view.
struct SphereScene {
    std::shared_ptr<ShadedVolume> volume = smoke_volume(sphere_frame(kCells, 11.0), kCells);
    VolumeRayMarcher marcher;

    SphereScene() {
        volume->prepare(2.5, 1.0, 24.0, 0.0, false);
        marcher.volumes = {volume};
        // Comes after the volume list is filled, because it looks through the volumes to decide
        // whether anything renders and whether the shutter can stay open.
        marcher.update_motion_blur();
        const double centre[2] = {32.0, 32.0};
        // 2 tan(15 degrees) = 0.536 is the width a 30 degree view covers at distance 1. The 64
        // pixels span it, with the view axis at pixel 32 both ways.
        marcher.set_projection(1.0, 2.0 * std::tan(15.0 * M_PI / 180.0), 1.0, 64.0, centre);
    }
    // A render by a team of that size; the workers' own generators go on
    // from whatever they drew before, as in a preview window.
    RenderImage render(int threads) {
        // The team size stays set after this call, so each render sets its own.
        omp_set_num_threads(threads);
        RenderImage image;
        image.resize(64, 64);
        std::atomic<bool> cancel{false};
        marcher.render(image, cancel);
        return image;
    }
};

// A ray along +x through the middle of the box.
VolumeRaySample x_ray(size_t volumes) {
    // One slot of per-volume state for each volume the marcher holds. The direction has length 1,
    // so t is a world distance: the unit box round the origin is entered at t = 1.5 and left at t
    // = 2.5.
    VolumeRaySample S(volumes);
    S.ray_origin = {-2.0, 0.013, 0.021};
    S.ray_direction = {1.0, 0.0, 0.0};
    S.t_max = 1e30;
    return S;
}

}  // namespace

// Before the renders, worker t of the 8 draws t + 1 numbers, so the generators stand at different
// places. A render that took its randomness from them could not repeat itself.
TEST(VolumeRender, TheSphereRendersReproduciblyWithMissesBlack) {
    SphereScene scene;
    // Draws between the renders move every worker's own generator.
#pragma omp parallel num_threads(8)
    for (int i = 0; i < 1 + omp_get_thread_num(); ++i) random_uint32();
    const RenderImage a = scene.render(8);
    const RenderImage b = scene.render(8);
    EXPECT_EQ(a.pixels, b.pixels);  // byte for byte: the preview never flickers
    // Rows draw from their own sequences: any team gives the same picture.
    EXPECT_EQ(scene.render(1).pixels, a.pixels);
    EXPECT_EQ(scene.render(3).pixels, a.pixels);

    // The corner rays miss the ball but their pixels are still written: alpha 255 tells a rendered
    // miss from the zeros of an untouched image.
    for (auto [x, y] : {std::pair{0, 0}, {63, 0}, {0, 63}, {63, 63}}) {
        const uint8_t* p = a.pixel(x, y);
        EXPECT_EQ((std::array<int, 4>{p[0], p[1], p[2], p[3]}), (std::array<int, 4>{0, 0, 0, 255}));
    }
    EXPECT_GT(a.pixel(32, 32)[0], 150);
}

TEST(VolumeRender, TheRayTableIsReusedAndMirrorsOnlyLeftToRight) {
    VolumeRayMarcher m;
    // The middle of a 40 x 30 picture, so columns x and 39 - x lie equally far from the centre.
    m.image_centre[0] = 20.0;
    m.image_centre[1] = 15.0;
    m.setup_camera_rays(40, 30);
    m.setup_camera_rays(40, 30);
    EXPECT_EQ(m.camera_cache().builds, 1u);
    EXPECT_EQ(m.camera_cache().row_stride, 40);
    // A copy, not a reference: the next setup rebuilds the cache in place and would overwrite the
    // rays to compare with.
    const VolumeRayMarcher::CameraCache mirrored = m.camera_cache();
    m.mirror = false;
    m.setup_camera_rays(40, 30);
    EXPECT_EQ(m.camera_cache().builds, 2u);
    const auto& plain = m.camera_cache();
    for (int y : {0, 17, 29})
        for (int x : {0, 5, 39}) {
            // Rows keep their place and only columns swap: mirrored column 5 must equal plain
            // column 34 of the same row.
            const Vec3d a = mirrored.rays[size_t(y) * 40 + x].direction;
            const Vec3d b = plain.rays[size_t(y) * 40 + (39 - x)].direction;
            EXPECT_LT(length(a - b), 1e-12) << x << "," << y;
        }
}

TEST(VolumeRender, CancelledRowsAreLeftUntouched) {
    SphereScene scene;
    RenderImage image;
    image.resize(64, 64);
    // Raised before the render starts, so no row may be written and the pixels keep the zeros they
    // were resized with.
    std::atomic<bool> cancel{true};
    scene.marcher.render(image, cancel);
    for (uint8_t v : image.pixels) ASSERT_EQ(v, 0);
}

// The encoder truncates rather than rounds: 0.5 encodes to about 187.5 and must give 187. Values
// outside 0 to 1 clamp to the ends, and NaN becomes 0.
TEST(VolumeRender, SrgbEncoding) {
    struct Case {
        float x;
        int byte;
    };
    const Case cases[] = {
        {0.0f, 0},
        {0.0031308f, int(12.92f * 0.0031308f * 255.0f)},
        {0.5f, int((1.055f * std::pow(0.5f, 1.0f / 2.4f) - 0.055f) * 255.0f)},
        {1.0f, 255},
        {7.0f, 255},
        {-1.0f, 0},
        {std::nanf(""), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(encode_srgb8(c.x), c.byte) << c.x;
}

// Walks the light loop as a caller does: begin, then sample until it returns false, then next
// until at_end. The last two lines check that begin also rewinds the sample count, so the same
// object can serve another point.
TEST(SimpleLighting, OneWhiteLightOneSample) {
    SimpleLighting L;
    ShadedVolume v;
    Vec3f colour;
    Vec3d direction;
    L.begin();
    ASSERT_FALSE(L.at_end());
    ASSERT_TRUE(L.sample(v, {0, 0, 0}, colour, direction));
    EXPECT_EQ(colour, (Vec3f{1, 1, 1}));
    EXPECT_EQ(direction, (Vec3d{0, 0, -1}));
    EXPECT_FALSE(L.sample(v, {0, 0, 0}, colour, direction));
    L.next();
    EXPECT_TRUE(L.at_end());
    L.begin();
    EXPECT_TRUE(L.sample(v, {0, 0, 0}, colour, direction));
}

TEST(VolumeRayMarcher, MotionSamplesSpreadOverTheShutter) {
    VolumeRayMarcher m;
    m.shutter = 0.5;
    m.motion_samples = 4;
    VolumeRaySample S(0);
    std::vector<double> times;
    m.motion_sample(S, [&] {
        times.push_back(S.time);
        // Four samples of 0.5 must average to 0.5. Multiplying them up would give 0.0625.
        S.transmittance = {0.5f, 0.5f, 0.5f};
        return false;
    });
    // (i + r) x 0.125 for one r in (0, 1)
    ASSERT_EQ(times.size(), 4u);
    EXPECT_GT(times[0], 0.0);
    EXPECT_LT(times[0], 0.125);
    for (int i = 1; i < 4; ++i) EXPECT_NEAR(times[size_t(i)] - times[0], 0.125 * i, 1e-12);
    EXPECT_EQ(S.transmittance[0], 0.5f);

    // A closed shutter calls back once at time 0, although motion_samples is still 4.
    m.shutter = 0.0;
    times.clear();
    m.motion_sample(S, [&] {
        times.push_back(S.time);
        return false;
    });
    EXPECT_EQ(times, std::vector<double>{0.0});
}

TEST(VolumeRayMarcher, TheShutterNeedsVelocityAndSomethingToRender) {
    const int n = 16;
    auto frame = sphere_frame(n, 5.0);
    auto v = smoke_volume(frame, n);
    v->prepare(1.0, 1.0, 24.0, 0.5, false);
    VolumeRayMarcher m;
    m.volumes = {v};
    m.shutter = 0.5;
    m.update_motion_blur();
    EXPECT_TRUE(m.any_volume_renders);
    EXPECT_EQ(m.shutter, 0.0);  // no "velocity.u"

    // The volume is not prepared again, so the velocity has to be found in the frame itself and
    // not in what prepare fetched earlier.
    frame->set(ChannelNames::velocity_u, {n + 1, n, n}, [](int, int, int) { return 1.0f; });
    // The update above wrote 0 into shutter, so it must be set again before the next check.
    m.shutter = 0.5;
    m.update_motion_blur();
    EXPECT_EQ(m.shutter, 0.5);

    v->smoke_enabled = false;
    m.update_motion_blur();
    EXPECT_FALSE(m.any_volume_renders);
}

TEST(VolumeRayMarcher, TransmittanceFollowsTheOpticalDepth) {
    // A box of constant density 1 with extinction scale 2 per world unit,
    // one world unit across. A ray's first step averages the curve from 0
    // (it enters from empty space), so half of that step's extinction is
    // missing: half a step is half a cell of 1/15.
    const int n = 16;
    auto frame = std::make_shared<MemoryFrame>();
    frame->box = IntBox{{0, 0, 0}, {n - 1, n - 1, n - 1}};
    frame->set(ChannelNames::density, {n, n, n}, [](int, int, int) { return 1.0f; });
    auto v = smoke_volume(frame, n);
    v->prepare(2.0, 1.0, 24.0, 0.0, false);
    // The first step is 1/30 long and loses half its extinction, 1/60 = 0.25/15 of a unit. That
    // leaves exp(-1.967), about 0.140, instead of exp(-2), about 0.135.
    const double expected = std::exp(-2.0 * (1.0 - 0.25 / 15.0));

    for (bool adaptive : {false, true}) {
        SCOPED_TRACE(adaptive ? "adaptive" : "fixed");
        VolumeRayMarcher m;
        m.volumes = {v};
        m.adaptive = adaptive;
        double t_sum = 0.0;
        for (int i = 0; i < 64; ++i) {
            VolumeRaySample S = x_ray(1);
            ASSERT_TRUE(m.volume_sample(S));
            // Constant density: each step adds (1 - m) of what is left, so
            // the colour is exactly what the transmittance lost.
            EXPECT_NEAR(S.colour[0], 1.0f - S.transmittance[0], 1e-5);
            t_sum += S.transmittance[0];
        }
        EXPECT_NEAR(t_sum / 64.0, expected, 0.01 * expected);
    }
    double shadow_sum = 0.0;
    VolumeRayMarcher m;
    m.volumes = {v};
    for (int i = 0; i < 64; ++i) {
        VolumeRaySample S = x_ray(1);
        // A shadow ray must lose the same light as a camera ray but gather no colour.
        ASSERT_TRUE(m.shadow_sample(S));
        EXPECT_EQ(S.colour[0], 0.0f);
        shadow_sum += S.transmittance[0];
    }
    EXPECT_NEAR(shadow_sum / 64.0, expected, 0.01 * expected);
}

// A ray skips the volume when its flags share a bit with the mask in force. With 0x80 set that is
// the alternate mask: 0x84 shares nothing with 0x1 and hits, while 0x81 shares bit 0x1 and misses.
// An enable of 0 or an inactive volume also skips, and the ray keeps its full transmittance.
TEST(VolumeRayMarcher, VolumesAreSkippedByMaskEnableAndActivity) {
    const int n = 16;
    auto v = smoke_volume(sphere_frame(n, 5.0), n);
    v->prepare(2.0, 1.0, 24.0, 0.0, false);
    v->visibility_mask = 0x4;
    v->alternate_visibility_mask = 0x1;
    VolumeRayMarcher m;
    m.volumes = {v};
    struct Case {
        int32_t flags;
        int32_t enable;
        bool active;
        bool hit;
    };
    const Case cases[] = {
        {0x0, -1, true, true},  {0x4, -1, true, false}, {0x84, -1, true, true},
        {0x81, -1, true, false}, {0x0, 0, true, false}, {0x0, -1, false, false},
    };
    for (const Case& c : cases) {
        v->active = c.active;
        VolumeRaySample S = x_ray(1);
        S.ray_flags = c.flags;
        S.volume_enable[0] = c.enable;
        EXPECT_EQ(m.volume_sample(S), c.hit) << c.flags << " " << c.enable << " " << c.active;
        if (!c.hit) {
            EXPECT_EQ(S.transmittance[0], 1.0f);
        }
    }
}

TEST(VolumeRayMarcher, AMatteVolumeOnlyDarkens) {
    const int n = 16;
    auto smoke = smoke_volume(sphere_frame(n, 6.0), n);
    smoke->prepare(2.0, 1.0, 24.0, 0.0, false);
    auto matte = smoke_volume(sphere_frame(n, 6.0), n);
    matte->matte = true;
    // In front of the smoke along +x, overlapping it by a quarter.
    matte->world_to_cell.t[0] += 0.75 * (n - 1);
    matte->prepare(2.0, 1.0, 24.0, 0.0, false);

    VolumeRayMarcher alone;
    alone.volumes = {matte};
    VolumeRaySample S = x_ray(1);
    ASSERT_TRUE(alone.volume_sample(S));
    EXPECT_EQ(S.colour, (Vec3f{0, 0, 0}));
    EXPECT_LT(S.transmittance[0], 0.9f);

    VolumeRayMarcher both;
    // The smoke is listed first although the matte stands in front, so the darkening has to come
    // from the order along the ray, not from the order in the list.
    both.volumes = {smoke, matte};
    VolumeRayMarcher just_smoke;
    just_smoke.volumes = {smoke};
    float with = 0.0f, without = 0.0f;
    for (int i = 0; i < 32; ++i) {
        VolumeRaySample a = x_ray(2);
        both.volume_sample(a);
        with += a.colour[0];
        VolumeRaySample b = x_ray(1);
        just_smoke.volume_sample(b);
        without += b.colour[0];
    }
    EXPECT_LT(with, 0.8f * without);
}
