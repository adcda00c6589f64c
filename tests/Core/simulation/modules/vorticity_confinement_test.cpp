/*
 * Checks the vorticity confinement force by comparing whole velocity fields before and after it,
 * bit for bit or face by face. Each test builds a fixture with default settings and changes
 * settings or adds a channel before the run. A run copies the start velocity in, applies the force
 * in place and returns a copy, so the start stays intact for the comparison.
 */
#include "Core/simulation/modules/vorticity_confinement.h"

#include <gtest/gtest.h>

#include <cmath>

#include "Core/math/rational_spline.h"
#include "tests/Core/simulation/modules/velocity_force_fixture.h"

using namespace nbx;
using nbx::test::for_cells;
using nbx::test::Mac;

namespace {

const Int3 kCells{12, 11, 10};

// A random velocity in [-1, 1] on every face.
Mac random_velocity(unsigned seed) {
    Mac m(kCells);
    test::fill_random(m.u, seed);
    test::fill_random(m.v, seed + 1);
    test::fill_random(m.w, seed + 2);
    return m;
}

// The base class is built first, so the manager exists when the force takes its address. Tests
// change the settings after construction and count on the force reading them when it is applied.
struct Confinement : test::ForceFixture {
    VorticityConfinement confinement{&manager};

    Confinement() {
        manager.params.vorticity_strength = 0.8;
        manager.params.voxel_size = 0.5;
        manager.params.time_step = 0.1;
    }
    Mac run(const Mac& start) {
        set_velocity(start);
        confinement.addForces(velocity);
        return velocity_now();
    }
};

// With a single knot the curve gives y for every input, so the random channel values do not matter
// to the result.
RationalSpline constant(float y) {
    RationalSpline s;
    s.add_knot(0.0f, y, 0, 0);
    return s;
}

}  // namespace

TEST(VorticityConfinement, NoStrengthOrNoVorticityLeavesTheVelocity) {
    for (double strength : {0.0, -1.0}) {
        Confinement c;
        c.manager.params.vorticity_strength = strength;
        const Mac start = random_velocity(3);
        EXPECT_TRUE(test::same_bits(c.run(start), start)) << strength;
    }
    // A uniform velocity has no curl, so even the fixture's positive strength of 0.8 must give no
    // force.
    Confinement c;
    Mac uniform(kCells);
    uniform.u.fill(0.7f);
    uniform.v.fill(-0.2f);
    uniform.w.fill(1.3f);
    EXPECT_TRUE(test::same_bits(c.run(uniform), uniform));
    EXPECT_FALSE(c.confinement.addDivergence(c.velocity.u));
}

TEST(VorticityConfinement, ForceIsIndependentOfTheVoxelSize) {
    const Mac start = random_velocity(11);
    Confinement fine, coarse;
    // The sizes are 0.5 and 1.0. Scaling by a power of two is exact in floating point, so the
    // results can be compared by bits; a factor of 3 could round differently.
    coarse.manager.params.voxel_size = 2.0 * fine.manager.params.voxel_size;
    const Mac a = fine.run(start), b = coarse.run(start);
    EXPECT_TRUE(test::same_bits(a, b));
    EXPECT_FALSE(test::same_bits(a, start));
}

TEST(VorticityConfinement, FacesBetweenTheTwoOuterLayersGetNothing) {
    Confinement c;
    Mac start = random_velocity(5);
    Mac after = c.run(start);
    int changed = 0;
    for (int axis = 0; axis < 3; ++axis) {
        const FieldT<float>&a = after[axis], &s = start[axis];
        for_cells(s, [&](int i, int j, int k) {
            const int p[3] = {i, j, k}, n[3] = {kCells.x, kCells.y, kCells.z};
            // A face between two cells of layers 0 and 1 (or on the grid's
            // outside) on its own axis, or a face of such a cell across it.
            bool outer = false;
            // On its own axis face p lies between cells p - 1 and p. With 12 cells along x, u
            // faces 2 to 10 may change there, while v and w faces may change only in cells 2 to 9.
            for (int d = 0; d < 3; ++d) {
                if (d == axis)
                    outer |= p[d] <= 1 || p[d] >= n[d] - 1;
                else
                    outer |= p[d] <= 1 || p[d] >= n[d] - 2;
            }
            if (outer)
                EXPECT_EQ(a(i, j, k), s(i, j, k)) << axis << " " << i << "," << j << "," << k;
            else
                changed += a(i, j, k) != s(i, j, k);
        });
    }
    // Guards against a force that does nothing, which would satisfy all the checks on the outer
    // faces.
    EXPECT_GT(changed, 0);
}

TEST(VorticityConfinement, ChannelWeightsTheForceThroughTheCurve) {
    const Mac start = random_velocity(7);
    FieldT<float> values(kCells);
    test::fill_random(values, 9);

    Confinement plain;
    const Mac unweighted = plain.run(start);

    struct Case {
        const char* channel;  // the name the settings ask for
        float curve;          // the curve's constant value
        bool same_as_plain;   // else: no change at all
    };
    // The curve value 0 tells the cases apart: on the channel that exists it removes the force
    // entirely, but with a name that is not found the curve must not be applied, so the full
    // unweighted force remains.
    for (const Case& k : {Case{"density", 1.0f, true}, Case{"density", 0.0f, false},
                          Case{"missing", 0.0f, true}, Case{"", 0.0f, true}}) {
        Confinement c;
        c.add_channel("density", values);
        c.manager.params.vorticity_channel = k.channel;
        c.manager.params.vorticity_spline = constant(k.curve);
        const Mac after = c.run(start);
        EXPECT_TRUE(test::same_bits(after, k.same_as_plain ? unweighted : start))
            << k.channel << " " << k.curve;
    }
}
