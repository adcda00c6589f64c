#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <thread>

#include <cuda_runtime.h>
#include <omp.h>

#include "Core/rendering/shaded_volume.h"
#include "Core/rendering/volume_ray_marcher.h"
#include "Core/rendering/volume_fields.h"
#include "tests/Core/rendering/volume_test_frames.h"
#include "tests/support/cuda_test_env.h"

using namespace nbx;
using namespace nbx::test;

namespace {

// A frame of n^3 cells whose density is 1 where visible(i, j, k) holds.
std::shared_ptr<MemoryFrame> frame_of(int n, const std::function<bool(int, int, int)>& visible) {
    auto f = std::make_shared<MemoryFrame>();
    f->box = IntBox{{0, 0, 0}, {n - 1, n - 1, n - 1}};
    f->set(ChannelNames::density, {n, n, n},
           [&](int i, int j, int k) { return visible(i, j, k) ? 1.0f : 0.0f; });
    return f;
}

void add_uniform_velocity(MemoryFrame& f, int n, float u) {
    f.set(ChannelNames::velocity_u, {n + 1, n, n}, [&](int, int, int) { return u; });
    f.set(ChannelNames::velocity_v, {n, n + 1, n}, [](int, int, int) { return 0.0f; });
    f.set(ChannelNames::velocity_w, {n, n, n + 1}, [](int, int, int) { return 0.0f; });
}

VolumeRay world_ray(Vec3d origin, Vec3d direction) {
    return {origin, direction * (1.0 / length(direction)), 0.0, 1e30};
}

}  // namespace

TEST(DistanceTransform, IsExactAndIndependentOfTheThreadCount) {
    const Int3 n{13, 9, 7};
    std::mt19937 rng(7);
    std::vector<Int3> seeds;
    for (int s = 0; s < 6; ++s)
        seeds.push_back({int(rng() % n.x), int(rng() % n.y), int(rng() % n.z)});
    auto run = [&](int threads) {
        FieldT<float> d(n);
        for (int k = 0; k < n.z; ++k)
            for (int j = 0; j < n.y; ++j)
                for (int i = 0; i < n.x; ++i) d(i, j, k) = volume_fields::kUnsetDistance2;
        for (const Int3& s : seeds) d(s.x, s.y, s.z) = 0.0f;
        omp_set_num_threads(threads);
        volume_fields::squared_distance_transform(d);
        return d;
    };
    const FieldT<float> one = run(1);
    const FieldT<float> many = run(8);
    for (int k = 0; k < n.z; ++k)
        for (int j = 0; j < n.y; ++j)
            for (int i = 0; i < n.x; ++i) {
                int best = 1 << 30;
                for (const Int3& s : seeds)
                    best = std::min(best, (i - s.x) * (i - s.x) + (j - s.y) * (j - s.y) +
                                              (k - s.z) * (k - s.z));
                ASSERT_EQ(one(i, j, k), float(best)) << i << "," << j << "," << k;
                ASSERT_EQ(many(i, j, k), one(i, j, k));
            }
}

TEST(ShadedVolume, DistanceFieldMeasuresToTheVisibleCells) {
    const int n = 12;
    // Nothing visible: a constant far value.
    auto empty = smoke_volume(frame_of(n, [](int, int, int) { return false; }), n);
    empty->prepare(1.0, 1.0, 24.0, 0.0, false);
    ASSERT_TRUE(empty->distance_field);
    EXPECT_EQ(empty->distance_field->min(), 1.75f * n - 3.5f);
    EXPECT_EQ(empty->distance_field->max(), 1.75f * n - 3.5f);

    // One visible cell: its distance minus the margin.
    auto one = smoke_volume(frame_of(n, [](int i, int j, int k) { return i == 4 && j == 5 && k == 6; }), n);
    one->prepare(1.0, 1.0, 24.0, 0.0, false);
    const FieldT<float>& d = *one->distance_field;
    EXPECT_FLOAT_EQ(d(4, 5, 6), -3.5f);
    EXPECT_FLOAT_EQ(d(0, 0, 0), std::sqrt(16.0f + 25.0f + 36.0f) - 3.5f);
    EXPECT_FLOAT_EQ(d(11, 5, 6), 7.0f - 3.5f);

    // Visible cells on the border planes are not seeds.
    auto border = smoke_volume(frame_of(n, [](int i, int, int) { return i == 0; }), n);
    border->prepare(1.0, 1.0, 24.0, 0.0, false);
    EXPECT_EQ(border->distance_field->min(), 1.75f * n - 3.5f);
}

TEST(ShadedVolume, RaysAreClippedToTheBoxAndTheContent) {
    const int n = 32;
    auto v = smoke_volume(sphere_frame(n, 6.0), n);
    v->prepare(1.0, 1.0, 24.0, 0.0, false);

    // Through the centre along x: clipped to about the ball (radius 6 cells
    // of 1/31 world units) widened by the margin.
    VolumeRay r = world_ray({-2.0, 0.0, 0.0}, {1.0, 0.0, 0.0});
    ASSERT_TRUE(v->intersect(r));
    const double h = 1.0 / 31.0;
    EXPECT_NEAR(r.t_min, 2.0 - 9.5 * h, 1.5 * h);
    EXPECT_NEAR(r.t_max, 2.0 + 9.5 * h, 1.5 * h);
    EXPECT_NEAR(length(r.direction), 31.0, 1e-9);  // cell space, parameter kept

    struct Miss {
        const char* what;
        Vec3d origin, direction;
    };
    const Miss misses[] = {
        {"parallel to x above the box", {-2.0, 0.7, 0.0}, {1.0, 0.0, 0.0}},
        {"parallel to z beside the box", {0.6, 0.0, 3.0}, {0.0, 0.0, -1.0}},
        {"through the box, clear of the ball", {-2.0, 0.4, 0.4}, {1.0, 0.0, 0.0}},
        {"pointing away", {-2.0, 0.0, 0.0}, {-1.0, 0.0, 0.0}},
    };
    for (const Miss& m : misses) {
        VolumeRay ray = world_ray(m.origin, m.direction);
        EXPECT_FALSE(v->intersect(ray)) << m.what;
    }

    // Without a distance field only the box clips.
    auto plain = smoke_volume(sphere_frame(n, 6.0), n);
    plain->use_distance_field = false;
    plain->prepare(1.0, 1.0, 24.0, 0.0, false);
    EXPECT_FALSE(plain->distance_field);
    VolumeRay box_only = world_ray({-2.0, 0.4, 0.4}, {1.0, 0.0, 0.0});
    ASSERT_TRUE(plain->intersect(box_only));
    EXPECT_NEAR(box_only.t_min, 1.5, 1e-9);
    EXPECT_NEAR(box_only.t_max, 2.5, 1e-9);
}

TEST(ShadedVolume, VelocityIsFetchedOnlyWhenSomethingMoves) {
    const int n = 16;
    auto frame = sphere_frame(n, 4.0);
    add_uniform_velocity(*frame, n, 2.0f);
    auto still = smoke_volume(frame, n);
    still->prepare(1.0, 0.01, 24.0, 0.0, false);
    EXPECT_FALSE(still->velocity_x);
    const float far_still = still->distance_field->max();

    // A shutter of half a frame: the margin widens by the distance the
    // content covers in that time, in cells.
    auto moving = smoke_volume(frame, n);
    moving->prepare(1.0, 0.01, 24.0, 0.5, false);
    ASSERT_TRUE(moving->velocity_x);
    const double cells = 0.5 * frame->duration * 2.0 * moving->inverse_unit_cell;
    EXPECT_NEAR(moving->distance_field->max(), far_still - cells, 1e-3 * cells);
}

TEST(ShadedVolume, NoiseScalesWithTheCappedCurlOfTheVelocity) {
    // Rotation about z at w radians per second: the curl is (0, 0, 2w)
    // everywhere inside, whatever the cell spacing.
    const int n = 12;
    auto frame = sphere_frame(n, 4.0);
    const double c = 0.5 * (n - 1);
    for (double w : {3.0, 40.0}) {
        auto v = smoke_volume(frame, n);
        const double D = 0.01 * (1.0 / (n - 1));  // unit scale x cell size of the unit box
        frame->set(ChannelNames::velocity_u, {n + 1, n, n},
                   [&](int, int j, int) { return float(-w * (j - c) * D); });
        frame->set(ChannelNames::velocity_v, {n, n + 1, n},
                   [&](int i, int, int) { return float(w * (i - c) * D); });
        frame->set(ChannelNames::velocity_w, {n, n, n + 1}, [](int, int, int) { return 0.0f; });
        v->smoke_noise.amplitude = 1.0f;
        v->prepare(1.0, 0.01, 24.0, 0.0, false);
        ASSERT_TRUE(v->vorticity);
        EXPECT_NEAR((*v->vorticity)(5, 6, 4), std::min(2.0 * w, 24.0), 1e-3 * w);
        EXPECT_EQ((*v->vorticity)(0, 6, 4), 0.0f);
        EXPECT_EQ((*v->vorticity)(5, 6, n - 1), 0.0f);
    }
}

TEST(ShadedVolume, DamagedFramesRenderEmptyOrClampedWithoutCrashing) {
    const int n = 16;
    // Interpolation turns infinities into NaN next to finite cells, and NaN
    // reads as empty: damaged parts render as holes.
    enum Expect { EMPTY, FINITE };
    struct Case {
        const char* what;
        std::function<void(MemoryFrame&)> damage;
        Expect expect;
    };
    const Case cases[] = {
        {"no density channel", [](MemoryFrame& f) { f.channels.clear(); }, EMPTY},
        {"NaN densities",
         [&](MemoryFrame& f) {
             f.set(ChannelNames::density, {n, n, n}, [](int, int, int) { return std::nanf(""); });
         },
         EMPTY},
        {"infinite densities",
         [&](MemoryFrame& f) {
             f.set(ChannelNames::density, {n, n, n},
                   [](int i, int, int) { return i % 2 ? INFINITY : 0.5f; });
         },
         FINITE},
        {"a channel one cell thick",
         [](MemoryFrame& f) { f.set(ChannelNames::density, {n, n, 1}, [](int, int, int) { return 1.0f; }); },
         EMPTY},
        {"an empty cell box", [](MemoryFrame& f) { f.box = IntBox::empty_box(); }, EMPTY},
        {"NaN and infinite velocity",
         [&](MemoryFrame& f) {
             add_uniform_velocity(f, n, INFINITY);
             f.set(ChannelNames::velocity_v, {n, n + 1, n}, [](int, int, int) { return std::nanf(""); });
         },
         FINITE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto frame = sphere_frame(n, 5.0);
        c.damage(*frame);
        auto v = smoke_volume(frame, n);
        v->smoke.primary.bind(frame->get_field(ChannelNames::density), 0);
        v->prepare(3.0, 1.0, 24.0, 0.0, false);
        VolumeRayMarcher marcher;
        marcher.volumes = {v};
        marcher.shutter = 0.5;
        marcher.update_motion_blur();
        VolumeRaySample S(1);
        S.ray_origin = {-2.0, 0.01, 0.02};
        S.ray_direction = {1.0, 0.0, 0.0};
        S.t_max = 1e30;
        marcher.volume_sample(S);
        ASSERT_TRUE(std::isfinite(S.colour[0]) && std::isfinite(S.transmittance[0]));
        if (c.expect == EMPTY) {
            EXPECT_EQ(S.colour[0], 0.0f);
            EXPECT_EQ(S.transmittance[0], 1.0f);
        }
    }
}

namespace {

// Hands out frames without a file; records where it stored them and numbers
// each frame's time by the count made so far.
struct TestProducer : LiveFrameProducer {
    std::atomic<int> made{0};
    int device_in_store = -99;
    bool gpu = false, share = false;
    std::unique_ptr<LiveFrame> make_live_frame() override {
        ++made;
        return std::make_unique<LiveFrame>(boost::filesystem::path(), 4);
    }
    void set_live_frame_storage(LiveFrame&, bool g, bool s) override {
        gpu = g;
        share = s;
    }
    void store_live_frame(const std::shared_ptr<LiveFrame>& f) override {
        cudaGetDevice(&device_in_store);
        FrameTime t;
        t.frame = made.load();
        f->set_frame_time(t);
    }
};

// Runs two pushes on a thread of their own and counts the finished ones.
struct PushTwice {
    ShadedVolume& v;
    TestProducer producer;
    std::atomic<int> done{0};
    std::thread thread;
    explicit PushTwice(ShadedVolume& volume) : v(volume) {
        thread = std::thread([this] {
            for (int i = 0; i < 2; ++i) {
                v.push_live_frame(producer);
                ++done;
            }
        });
    }
    ~PushTwice() { thread.join(); }
    bool reaches(int n) {
        for (int i = 0; i < 400 && done.load() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return done.load() >= n;
    }
};

using LiveFrames = EmulatedDevices;

}  // namespace

TEST_F(LiveFrames, ASecondFrameWaitsUntilTheRendererDropsTheFirst) {
    // The renderer wants frames on device 1, the simulation runs on the CPU:
    // frames are copied, and each push needs the free slot.
    ShadedVolume v;
    v.render_device = 1;
    PushTwice pushes(v);
    ASSERT_TRUE(pushes.reaches(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(pushes.done.load(), 1);  // the second waits for the slot
    EXPECT_EQ(pushes.producer.made.load(), 2);
    EXPECT_TRUE(pushes.producer.gpu);
    EXPECT_FALSE(pushes.producer.share);
    EXPECT_EQ(pushes.producer.device_in_store, 1);

    std::shared_ptr<LiveFrame> first = v.live_frames->pop();
    EXPECT_EQ(first->frame_time().frame, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(pushes.done.load(), 1);  // popped, but still held
    first.reset();
    ASSERT_TRUE(pushes.reaches(2));
    EXPECT_EQ(v.live_frames->pop()->frame_time().frame, 2);
}

TEST(LiveFramesOnTheCpu, ASharedFrameHoldsTheSimulationUntilDropped) {
    // Simulation and renderer on the CPU: the frame shares the simulation's
    // fields, so the push returns only once the renderer let go of it.
    ShadedVolume v;
    PushTwice pushes(v);
    std::shared_ptr<LiveFrame> first = v.live_frames->pop();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(pushes.done.load(), 0);
    EXPECT_TRUE(pushes.producer.share);
    first.reset();
    ASSERT_TRUE(pushes.reaches(1));
    v.live_frames->pop().reset();
    ASSERT_TRUE(pushes.reaches(2));
    EXPECT_EQ(v.live_frames->size(), 0u);
}
