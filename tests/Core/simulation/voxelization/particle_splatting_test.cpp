/*
 * Compares splatted particles with a brute-force reference that measures, in double precision, the
 * distance from each cell to the segment a particle sweeps in the time tau. Splat owns the
 * particle system, the group and the surface settings, and draws a fresh mask on each call, so a
 * test can change the group or the system between calls. Further tests cover the velocity splat on
 * staggered faces, the falloff modes with missing attributes, and equality across thread counts.
 */
#include "Core/simulation/voxelization/particle_splatting.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "Core/simulation/objects/simulation_object.h"
#include "Core/simulation/objects/simulation_object_group.h"
#include "Core/simulation/voxelization/surface_settings.h"
#include "tests/driver/scene_objects.h"

using namespace nbx;
using namespace nbx::driver;

namespace {

// The tests need a group only for its falloff settings, so a domain change has nothing to do here.
struct PlainGroup : SimulationObjectGroup {
    void domainChanged() override {}
};

// Distance from c to the segment from a to b.
double segment_distance(const Vec3d& c, const Vec3d& a, const Vec3d& b) {
    const Vec3d d = b - a, e = c - a;
    const double dd = dot(d, d);
    // Clamping keeps the nearest point between the ends: with a = (5, 8, 9), b = (15, 8, 9) and c
    // = (17, 8, 9) the ratio 1.2 becomes 1 and the distance is 2. A resting particle has a == b,
    // where s = 0 avoids dividing by zero.
    const double s = dd > 0.0 ? std::clamp(dot(e, d) / dd, 0.0, 1.0) : 0.0;
    const Vec3d f = e - d * s;
    return std::sqrt(dot(f, f));
}

Vec3d to_d(const Vec3f& v) { return Vec3d{v[0], v[1], v[2]}; }

// The weight a particle of radius r gives cell c, sweeping by its velocity
// times tau: 1 - distance/r inside the capsule.
double expected_weight(const SceneParticle& p, float tau, double r, const Vec3d& c) {
    if (!p.active) return 0.0;
    const Vec3d end = to_d(p.position);
    // The position is the end of the sweep, not its start: x = 15.2 with velocity 20 and tau 0.5
    // starts at 5.2.
    const Vec3d start = end - to_d(p.velocity) * double(tau);
    const double dist = segment_distance(c, start, end);
    return dist <= r ? std::max(0.0, 1.0 - dist / r) : 0.0;
}

// The same tau goes into the particle system and the frame, and the same radius into the surface
// settings and the expected weights, where the tests pass it as the literal 2.0. Change them
// together.
struct Splat {
    Int3 dims;
    float tau = 0.0f;
    double radius = 2.0;
    PlainGroup group;
    ParticleSystem system;
    std::shared_ptr<SurfaceSettings> surface;

    Splat(Int3 n, std::vector<SceneParticle> particles, float t) : dims(n), tau(t) {
        fill_particle_system(system, particles, tau);
        surface = SurfaceSettings::for_thickness(radius);
    }
    SplatFrame frame() const { return SplatFrame{affine_identity(), tau}; }
    // Starts from zeros each time, so nothing from an earlier call can survive in the maximum.
    FieldT<float> mask() {
        FieldT<float> m(dims);
        m.fill(0.0f);
        splat_particles(
            MaskSplatContext{&m, surface, IntBox{{0, 0, 0}, {dims.x - 1, dims.y - 1, dims.z - 1}}},
            system, group, frame());
        return m;
    }
};

TEST(ParticleSplatting, SpheresAndTrailsWeighTheDistanceAndOverlapsTakeTheMaximum) {
    struct Case {
        const char* what;
        std::vector<SceneParticle> particles;
        float tau;
    };
    // Placed more than 2 cells from the resting particle it is paired with, so its cells would
    // show up if it were drawn.
    const SceneParticle inactive{{8.0f, 8.0f, 3.0f}, {0, 0, 0}, 0, 1, 1, false};
    // With tau 0.5 the moving cases sweep (10, 0, 0), (10, 6, -3), (0, 0, -14) and (3, 3, 3)
    // cells. The one along -z starts at z = 17, above the last layer 15, so its trail enters the
    // grid from outside. With tau 0 a velocity of 40 must leave no trail.
    const Case cases[] = {
        {"resting", {{{5.3f, 6.1f, 7.4f}, {0, 0, 0}}, inactive}, 0.5f},
        {"resting without time", {{{5.3f, 6.1f, 7.4f}, {40, 0, 0}}}, 0.0f},
        {"two overlapping",
         {{{8.0f, 8.0f, 8.0f}, {0, 0, 0}}, {{9.5f, 8.4f, 8.0f}, {0, 0, 0}}},
         0.5f},
        {"ten cells along x", {{{15.2f, 8.0f, 9.0f}, {20, 0, 0}}}, 0.5f},
        {"diagonal", {{{15.0f, 12.3f, 4.2f}, {20, 12, -6}}}, 0.5f},
        {"along -z", {{{6.0f, 6.5f, 3.0f}, {0, 0, -28}}}, 0.5f},
        {"equal steps", {{{9.7f, 9.1f, 9.9f}, {6, 6, 6}}}, 0.5f},
    };
    for (const Case& c : cases) {
        Splat s({24, 16, 16}, c.particles, c.tau);
        const FieldT<float> m = s.mask();
        int written = 0;
        for (int z = 0; z < 16; ++z)
            for (int y = 0; y < 16; ++y)
                for (int x = 0; x < 24; ++x) {
                    // Overlapping particles take the larger weight rather than the sum, so no cell
                    // can exceed 1.
                    double w = 0.0;
                    for (const SceneParticle& p : c.particles)
                        w = std::max(w, expected_weight(p, c.tau, 2.0,
                                                        Vec3d{double(x), double(y), double(z)}));
                    ASSERT_NEAR(m(x, y, z), w, 2e-6)
                        << c.what << " at " << x << "," << y << "," << z;
                    written += m(x, y, z) > 0.0f;
                }
        EXPECT_GT(written, 0) << c.what;
    }
    // The cells on a trail's path get the full value.
    Splat line({24, 16, 16}, {{{15.2f, 8.0f, 9.0f}, {20, 0, 0}}}, 0.5f);
    const FieldT<float> m = line.mask();
    // The trail runs from x = 5.2 to 15.2 exactly through these cell centres, so their distance is
    // 0. Cells 5 and 16 lie just past its ends and are left out.
    for (int x = 6; x <= 15; ++x) EXPECT_NEAR(m(x, 8, 9), 1.0f, 1e-6f) << x;
    // A particle more than r outside the domain, its trail alongside it,
    // changes nothing.
    Splat outside({24, 16, 16}, {{{-2.5f, 8.0f, 8.0f}, {0, 20, 0}}}, 0.5f);
    // The trail stays at x = -2.5, so the nearest cells, at x = 0, are 2.5 away and beyond the
    // radius of 2.
    EXPECT_EQ(outside.mask().max(), 0.0f);
}

TEST(ParticleSplatting, VelocitySplatWritesOnlyTheMovingComponentOnBothFaces) {
    const SceneParticle p{{7.0f, 9.2f, 6.4f}, {0.0f, 8.0f, 0.0f}};
    Splat s({16, 16, 16}, {p}, 0.5f);
    // Each component has one more face than there are cells along its own axis.
    FieldT<float> u(17, 16, 16), v(16, 17, 16), w(16, 16, 17);
    for (FieldT<float>* f : {&u, &v, &w}) f->fill(0.0f);
    const float strength = 2.0f;
    splat_particle_velocity(
        VelocitySplatContext{&u, &v, &w, strength, s.surface, IntBox{{0, 0, 0}, {15, 15, 15}}},
        s.system, s.group, s.frame());
    EXPECT_EQ(u.infnorm(), 0.0f);
    EXPECT_EQ(w.infnorm(), 0.0f);
    for (int z = 0; z < 16; ++z)
        for (int y = 0; y <= 16; ++y)
            for (int x = 0; x < 16; ++x) {
                // The faces below and above each reached cell.
                double expected = 0.0;
                // Face y lies between cells y - 1 and y and keeps the larger of their weights.
                // Faces 0 and 16 have just one cell beside them.
                for (int cy : {y - 1, y})
                    if (cy >= 0 && cy < 16)
                        expected = std::max(
                            expected,
                            expected_weight(p, 0.5f, 2.0, Vec3d{double(x), double(cy), double(z)}));
                // Weight times strength times velocity: cell (7, 7, 6) is 0.4 from the path, so
                // its weight is 0.8 and its faces get 0.8 * 2 * 8 = 12.8.
                ASSERT_NEAR(v(x, y, z), expected * strength * 8.0, 1e-5)
                    << x << "," << y << "," << z;
            }
}

TEST(ParticleSplatting, FalloffModesAndMissingAttributes) {
    RationalSpline curve;
    curve.add_knot(0.0f, 0.0f, RationalSpline::MODE_SMOOTH, RationalSpline::MODE_SMOOTH);
    curve.add_knot(10.0f, 1.0f, RationalSpline::MODE_SMOOTH, RationalSpline::MODE_SMOOTH);
    curve.update();
    // Resting exactly on a cell centre, the particle has weight 1 at (6, 6, 6), so the mask there
    // is the falloff factor itself.
    SceneParticle p{{6.0f, 6.0f, 6.0f}, {0, 0, 0}};
    p.age = 4.0f;
    Splat s({12, 12, 12}, {p}, 0.0f);
    s.group.falloffCurve = curve;
    s.group.falloffMode = 1;  // age
    EXPECT_FLOAT_EQ(s.mask()(6, 6, 6), curve.evaluate(4.0f));
    s.group.falloffMode = 7;  // unknown: the curve at 1
    EXPECT_FLOAT_EQ(s.mask()(6, 6, 6), curve.evaluate(1.0f));

    // Only the required attributes: a size falloff falls back to no falloff,
    // and without "active" nothing is drawn.
    ParticleSystem bare;
    for (const char* name : {"active", "position.x", "position.y", "position.z"})
        bare.attributes.get(name);
    bare.setCount(1);
    const uint32_t on = 1;
    // The flag is an integer in a buffer that otherwise takes floats, so its bytes are copied;
    // assigning 1.0f would store a different bit pattern.
    std::memcpy(bare.attributes.get("active")->cpu().data(), &on, 4);
    for (const char* name : {"position.x", "position.y", "position.z"})
        bare.attributes.get(name)->cpu().data()[0] = 6.0f;
    s.system = std::move(bare);
    s.group.falloffMode = 2;
    // The full weight of 1 shows that no curve value was applied, although the group still holds
    // the curve.
    EXPECT_EQ(s.mask()(6, 6, 6), 1.0f);
    ParticleSystem positions_only;
    for (const char* name : {"position.x", "position.y", "position.z"})
        positions_only.attributes.get(name);
    positions_only.setCount(1);
    s.system = std::move(positions_only);
    EXPECT_EQ(s.mask().max(), 0.0f);
}

TEST(ParticleSplatting, ResultDoesNotDependOnTheThreadCount) {
    std::mt19937 rng(11);
    // Positions reach 3 cells past the 40-cell grid and sweeps up to 3 cells per axis, so trails
    // also cross the border.
    std::uniform_real_distribution<float> pos(-3.0f, 43.0f), vel(-30.0f, 30.0f);
    std::vector<SceneParticle> particles(3000);
    for (SceneParticle& p : particles) {
        p.position = Vec3f{pos(rng), pos(rng), pos(rng)};
        p.velocity = Vec3f{vel(rng), vel(rng), vel(rng)};
    }
    Splat s({40, 40, 40}, particles, 0.1f);
    const int threads = omp_get_max_threads();
    omp_set_num_threads(1);
    const FieldT<float> one = s.mask();
    omp_set_num_threads(8);
    const FieldT<float> many = s.mask();
    omp_set_num_threads(threads);
    // Both masks come from the same particles, and a maximum does not depend on the order of its
    // operands, so exact equality can be asked for.
    for (int z = 0; z < 40; ++z)
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 40; ++x) ASSERT_EQ(one(x, y, z), many(x, y, z));
}

}  // namespace
