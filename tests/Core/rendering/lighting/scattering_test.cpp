#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include <omp.h>

#include "Core/rendering/lighting/lighting.h"
#include "Core/rendering/lighting/multiple_scattering.h"
#include "Core/rendering/lighting/single_scattering.h"
#include "Core/util/common/exception.h"
#include "tests/Core/rendering/volume_test_frames.h"
#include "tests/support/log_capture.h"

using namespace nbx;
using namespace nbx::test;

namespace {

VolumeRay ray_along(Vec3d d) { return {{0, 0, 0}, d, 0.0, 1.0}; }

bool near3(const Vec3f& a, const Vec3f& b, float tol) {
    return std::fabs(a[0] - b[0]) <= tol && std::fabs(a[1] - b[1]) <= tol &&
           std::fabs(a[2] - b[2]) <= tol;
}

// A prepared smoke volume over n^3 cells of an empty or spherical frame.
std::shared_ptr<ShadedVolume> prepared(int n, double radius) {
    auto v = smoke_volume(sphere_frame(n, radius), n);
    v->prepare(1.0, 1.0, 24.0, 0.0, false);
    return v;
}

int lit_points(const FieldT<Vec3f>& g) {
    int count = 0;
    for (int k = 0; k < g.nz(); ++k)
        for (int j = 0; j < g.ny(); ++j)
            for (int i = 0; i < g.nx(); ++i) count += g(i, j, k)[2] >= 0.0f;
    return count;
}

}  // namespace

TEST(SingleScattering, ThePhaseTermWeighsEachLight) {
    auto v = prepared(8, 0.0);  // empty
    SimpleLighting L;           // white, shining along -z
    struct Case {
        double g;
        Vec3d ray;
        float weight;
    };
    const Case cases[] = {
        {0.0, {0, 0, -1}, 1.0f},
        {0.5, {0, 0, -1}, 3.0f},  // (1 - 0.25) / 0.5^2
        {0.5, {0, 0, 1}, 0.75f / 2.25f},
        {0.5, {1, 0, 0}, 0.75f},
    };
    for (const Case& c : cases) {
        SingleScattering s(SingleScattering::DIRECT, 1.0, c.g);
        ASSERT_TRUE(s.compute(L, *v, nullptr));
        EXPECT_TRUE(s.grids().empty());
        const Vec3f got = s.lookup(&L, ray_along(c.ray), Vec3d{3.2, 1.0, 6.5});
        EXPECT_TRUE(near3(got, Vec3f{c.weight, c.weight, c.weight}, 1e-6f)) << c.g << " " << got[0];
    }
    SingleScattering other(7, 1.0, 0.0);
    other.compute(L, *v, nullptr);
    EXPECT_EQ(other.lookup(&L, ray_along({0, 0, -1}), Vec3d{1, 1, 1}), (Vec3f{0, 0, 0}));
}

TEST(SingleScattering, GridPointsAreLitOnFirstUse) {
    auto v = prepared(8, 3.0);
    SimpleLighting L;
    SingleScattering s(SingleScattering::TRILINEAR, 2.0, 0.0);
    ASSERT_TRUE(s.compute(L, *v, nullptr));
    ASSERT_EQ(s.grid_dims(), (Int3{16, 16, 16}));
    const FieldT<Vec3f>& g = *s.grids()[0];
    EXPECT_EQ(lit_points(g), 0);

    // The last grid point along x (cell 7.5 at two points per cell) is
    // reached from the cell below it with fraction 1.
    const VolumeRay ray = ray_along({0, 0, -1});
    EXPECT_TRUE(near3(s.lookup(&L, ray, Vec3d{7.5, 3.0, 3.0}), Vec3f{1, 1, 1}, 1e-6f));
    EXPECT_EQ(lit_points(g), 8);
    EXPECT_GE(g(15, 6, 6)[2], 0.0f);
    EXPECT_GE(g(14, 6, 6)[2], 0.0f);
    EXPECT_EQ(s.lookup(&L, ray, Vec3d{7.6, 3.0, 3.0}), (Vec3f{0, 0, 0}));  // outside

    // Many threads lighting the same points never read a half-lit one.
    SingleScattering cubic(SingleScattering::CUBIC, 1.0, 0.0);
    cubic.compute(L, *v, nullptr);
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            SimpleLighting mine;
            for (int i = 0; i < 2000; ++i) {
                const Vec3d p{1.0 + 0.0021 * ((i * 7 + t) % 2000), 2.5, 1.0 + 0.0023 * (i % 2000)};
                if (!near3(cubic.lookup(&mine, ray, p), Vec3f{1, 1, 1}, 1e-5f)) ++wrong;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

namespace {

// A unit box of n^3 cells lit by the white light, with a dense ball in the
// middle; multiple scattering with lengths measured in cells (F = 1).
struct Scattering {
    int n = 16;
    std::shared_ptr<ShadedVolume> volume;
    SimpleLighting light;

    explicit Scattering(float density_scale) {
        volume = smoke_volume(sphere_frame(n, 6.0), n);
        volume->smoke.density_scale = density_scale;
        volume->prepare(1.0, 1.0, 24.0, 0.0, false);
    }
    MultipleScattering solver(int sweeps, int mode = 1) const {
        // unit factor n - 1 makes one cell one length unit
        return MultipleScattering(mode, 1.0, 1.0, 1.0, 0.0, sweeps, 1, 2, double(n - 1));
    }
    // The "infnrm(U)" values of the log lines that start with head.
    static std::vector<float> norms(const LogCapture& log, const std::string& head) {
        const std::string key = "infnrm(U) ";
        std::vector<float> out;
        for (const auto& l : log.lines())
            if (l.rfind(head, 0) == 0) out.push_back(std::stof(l.substr(l.find(key) + key.size())));
        return out;
    }
};

// The direct light alone: 1 where the content is near, 0 elsewhere.
void expect_direct_light(const MultipleScattering& s, const ShadedVolume& v) {
    const FieldT<Vec3f>& I = s.illumination;
    ASSERT_FALSE(I.empty());
    for (int k = 0; k < I.nz(); ++k)
        for (int j = 0; j < I.ny(); ++j)
            for (int i = 0; i < I.nx(); ++i) {
                const float want = (*v.distance_field)(i, j, k) <= 0.0f ? 1.0f : 0.0f;
                ASSERT_EQ(I(i, j, k), (Vec3f{want, want, want})) << i << "," << j << "," << k;
            }
}

}  // namespace

TEST(MultipleScattering, ZeroSweepsGiveTheDirectLight) {
    Scattering scene(1.0f);
    MultipleScattering s = scene.solver(0);
    LogCapture log;
    std::vector<int> stages;
    ASSERT_TRUE(s.compute(scene.light, *scene.volume, [&](int, int, int stage, int stages_) {
        EXPECT_EQ(stages_, 2);
        stages.push_back(stage);
        return false;
    }));
    expect_direct_light(s, *scene.volume);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"done infnrm(U) 1 infnrm(I) 1"});
    EXPECT_EQ(stages.front(), 1);
    EXPECT_EQ(stages.back(), 2);
    EXPECT_TRUE(s.scattered.empty());  // only the result stays
    EXPECT_TRUE(near3(s.lookup(nullptr, {}, Vec3d{7.5, 7.5, 7.5}), Vec3f{1, 1, 1}, 1e-6f));
    EXPECT_EQ(s.lookup(nullptr, {}, Vec3d{15.5, 1, 1}), (Vec3f{0, 0, 0}));
}

// More directions per axis than a sweep's table holds are refused when the
// solver is made, with their count, never made into a table of m * m.
TEST(MultipleScattering, MoreDirectionsThanASweepHoldsAreRefused) {
    EXPECT_NO_THROW(MultipleScattering(1, 1.0, 1.0, 1.0, 0.0, 1, 1, kMaxScatterDirections, 1.0));
    for (const int32_t m : {kMaxScatterDirections + 1, 2147483647}) {
        SCOPED_TRACE(m);
        try {
            MultipleScattering(1, 1.0, 1.0, 1.0, 0.0, 1, 1, m, 1.0);
            ADD_FAILURE() << "not refused";
        } catch (const Exception& e) {
            EXPECT_EQ(e.message(), "multiple scattering of " + std::to_string(m) +
                                       " directions per axis takes more than a sweep holds (46340)");
        }
    }
}

TEST(MultipleScattering, StoppingAtTheSweepsKeepsTheDirectLight) {
    Scattering scene(1.0f);
    MultipleScattering s = scene.solver(5);
    const FieldSampler before = scene.volume->smoke.primary;
    EXPECT_FALSE(s.compute(scene.light, *scene.volume,
                           [](int, int, int stage, int) { return stage == 2; }));
    expect_direct_light(s, *scene.volume);
    EXPECT_EQ(scene.volume->smoke.primary.cpu_field(), before.cpu_field());
}

TEST(MultipleScattering, AMediumThatDoesNotScatterEndsAfterOneSweep) {
    Scattering scene(0.0f);  // no extinction anywhere
    MultipleScattering s = scene.solver(5);
    LogCapture log;
    ASSERT_TRUE(s.compute(scene.light, *scene.volume, nullptr));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"sweep 0 infnrm(U) 1",
                                                     "done infnrm(U) 0 infnrm(I) 1"}));
    expect_direct_light(s, *scene.volume);
}

TEST(MultipleScattering, SweepsConvergeToAFixedPoint) {
    Scattering scene(2.0f);
    LogCapture log;
    MultipleScattering s = scene.solver(40);
    ASSERT_TRUE(s.compute(scene.light, *scene.volume, nullptr));
    const std::vector<float> U = Scattering::norms(log, "sweep ");
    ASSERT_GE(U.size(), 3u);
    ASSERT_LT(U.size(), 40u);  // stopped by convergence, not by the count
    for (size_t r = 2; r < U.size(); ++r) EXPECT_LT(U[r], U[r - 1]) << r;
    EXPECT_LT(Scattering::norms(log, "done ")[0], 0.01f);

    // More sweeps move the result less and less.
    std::vector<float> centre;
    for (int sweeps : {1, 2, 4, 8}) {
        MultipleScattering t = scene.solver(sweeps);
        t.compute(scene.light, *scene.volume, nullptr);
        centre.push_back(t.lookup(nullptr, {}, Vec3d{7.5, 7.5, 7.5})[0]);
    }
    EXPECT_GT(centre[0], 1.0f);  // scattered light adds to the direct light
    EXPECT_GT(centre[1] - centre[0], centre[2] - centre[1]);
    EXPECT_GT(centre[2] - centre[1], centre[3] - centre[2]);
    EXPECT_GE(centre[3] - centre[2], 0.0f);
}

TEST(MultipleScattering, TheResultIsTheSameForAnyBlockLengthAndThreadCount) {
    Scattering scene(2.0f);
    auto run = [&](size_t log_bytes, int threads) {
        MultipleScattering s = scene.solver(3);
        s.sweep.deposit_log_bytes = log_bytes;
        s.threads = threads;
        s.compute(scene.light, *scene.volume, nullptr);
        std::vector<float> out;
        const FieldT<Vec3f>& I = s.illumination;
        for (int k = 0; k < I.nz(); ++k)
            for (int j = 0; j < I.ny(); ++j)
                for (int i = 0; i < I.nx(); ++i)
                    for (int c = 0; c < 3; ++c) out.push_back(I(i, j, k)[c]);
        return out;
    };
    const std::vector<float> reference = run(size_t(64) << 20, 1);  // one block per pass
    EXPECT_EQ(run(1, 1), reference);                                   // one slice per block
    EXPECT_EQ(run(40000, 8), reference);
    omp_set_num_threads(8);
}

TEST(MultipleScattering, SlicesYieldPiecesOfTheRayWithinOneCellLayer) {
    // Along +x at 45 degrees in y from (0, 0.5, 0.5): one cell in x, a
    // boundary in y halfway.
    const double s = std::sqrt(0.5);
    const auto pieces = cell_segments(Vec3d{0.0, 0.5, 0.5}, Vec3d{s, s, 0.0}, 0, 1.0);
    EXPECT_EQ(pieces[0].cell, (Int3{0, 0, 0}));
    EXPECT_NEAR(pieces[0].length, 0.5 / s, 1e-9);
    EXPECT_EQ(pieces[1].cell, (Int3{0, 1, 0}));
    EXPECT_NEAR(pieces[1].length, 0.5 / s, 1e-9);
    EXPECT_EQ(pieces[2].length, 0.0);

    // m = 1: one direction per pass, along the pass axis.
    ScatterSweep sweep;
    sweep.m = 1;
    for (int p = 0; p < 6; ++p) {
        sweep.setup_pass({4, 5, 6}, p);
        ASSERT_EQ(sweep.directions.size(), 1u);
        Vec3d want{0, 0, 0};
        want[p % 3] = p < 3 ? 1.0 : -1.0;
        EXPECT_LT(length(sweep.directions[0].d - want), 1e-12) << p;
    }
}
