#include "Core/simulation/modules/velocity_field.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "Core/io/cache_frame_guard.h"
#include "Core/io/simulation_cache_frame.h"
#include "Core/simulation/modules/velocity_projection.h"
#include "Core/util/common/exception.h"
#include "tests/driver/sim_driver.h"
#include "tests/support/test_env.h"

using namespace nbx;

namespace {

IntBox box_of(Int3 lo, Int3 hi) {
    IntBox b;
    b.min = lo;
    b.max = hi;
    return b;
}

// A velocity module over a domain of n cells at the container's origin,
// voxel size 0.1, one sub-step per frame at 24 frames per second, open
// faces and no wind.
struct Rig {
    driver::SimulationDriver manager;
    std::unique_ptr<VelocityField> velocity;

    explicit Rig(Int3 n) {
        SimulationParameters& p = manager.params;
        p.container_box = box_of({0, 0, 0}, {n.x - 1, n.y - 1, n.z - 1});
        p.domain_box = p.container_box;
        p.voxel_size = 0.1;
        p.start_time.rate = Rational(24, 1);
        p.frame_step = 1.0 / 24.0;
        p.time_step = 1.0 / 24.0;
        p.wind_speed = 0.0;
        velocity = std::make_unique<VelocityField>(&manager);
        velocity->domainChanged(Int3{0, 0, 0});
    }
    MField& component(int c) { return c == 0 ? velocity->u : c == 1 ? velocity->v : velocity->w; }
};

// Sets the velocity in its force step and records, at the divergence step
// that follows the clamp, the largest speed per component.
struct ForceProbe : VelocityEmitter {
    float value = 0.0f;
    float seen[3] = {0.0f, 0.0f, 0.0f};
    void addForces(VelocityField& f) override {
        f.u.set(value);
        f.v.set(-value);
        f.w.set(value);
    }
    bool addDivergence(MField&) override { return false; }
};

struct ClampProbe : ForceProbe {
    VelocityField* field = nullptr;
    bool addDivergence(MField&) override {
        seen[0] = mfield_infnorm(field->u);
        seen[1] = mfield_infnorm(field->v);
        seen[2] = mfield_infnorm(field->w);
        return false;
    }
};

TEST(VelocityField, ClampLimitsEachComponentToTheDomainPerFrame) {
    for (const bool clamp : {true, false}) {
        Rig rig(Int3{64, 32, 16});
        rig.manager.params.clamp_velocity = clamp;
        VelocityProjection projection(&rig.manager);
        ClampProbe probe;
        probe.value = 1000.0f;
        probe.field = rig.velocity.get();
        rig.velocity->applyForcesAndProject(projection, probe);
        if (clamp) {
            EXPECT_FLOAT_EQ(probe.seen[0], 153.6f);
            EXPECT_FLOAT_EQ(probe.seen[1], 76.8f);
            EXPECT_FLOAT_EQ(probe.seen[2], 38.4f);
        } else {
            EXPECT_EQ(probe.seen[0], 1000.0f);
        }
        EXPECT_FALSE(rig.velocity->velocityIsZero);
    }
}

TEST(VelocityField, ProjectionOfStillFluidIsANoOpAndSaysSo) {
    Rig rig(Int3{8, 8, 8});
    // A marker on the border: untouched means no boundary step either.
    rig.velocity->u.cpu()(0, 3, 3) = 5.0f;
    VelocityProjection projection(&rig.manager);
    MField none;
    EXPECT_FALSE(projection.project(*rig.velocity, none));
    EXPECT_EQ(rig.velocity->u.cpu()(0, 3, 3), 5.0f);

    // A moving solid drives a still fluid.
    MField su, sv, sw;
    su.copy_from(rig.velocity->u);
    sv.copy_from(rig.velocity->v);
    sw.copy_from(rig.velocity->w);
    su.set(0.0f);
    sv.set(0.0f);
    sw.set(0.0f);
    sv.cpu()(4, 4, 4) = 1.0f;
    projection.setSolidFields(&su, &sv, &sw);
    EXPECT_TRUE(projection.project(*rig.velocity, none));
    EXPECT_EQ(projection.currentVelocity, nullptr);
    projection.frameEnd();
    EXPECT_EQ(projection.solidV, nullptr);
}

TEST(VelocityProjection, SourceIsEmptiedInsideSolidsAndAnAbortLeavesTheSolve) {
    Rig rig(Int3{8, 8, 8});
    VelocityProjection projection(&rig.manager);
    MField solid, source;
    solid.allocate(FieldMemoryType::CPU, Int3{8, 8, 8});
    solid.set(1.0f);
    solid.cpu()(4, 4, 4) = -1.0f;  // one solid cell
    source.copy_from(solid);
    source.set(0.5f);
    projection.setSolid(&solid);
    EXPECT_TRUE(projection.project(*rig.velocity, source));
    EXPECT_EQ(source.cpu()(4, 4, 4), 0.0f);
    EXPECT_EQ(source.cpu()(3, 4, 4), 0.5f);
    // The fluid expands from the source: it no longer stands still.
    EXPECT_GT(mfield_infnorm(rig.velocity->u), 0.0f);

    rig.manager.abortNow = true;
    EXPECT_THROW(projection.project(*rig.velocity, source), AbortException);
    EXPECT_EQ(projection.currentVelocity, rig.velocity.get());
}

struct WindCase {
    double before_speed;
    Vec3d before_dir;
    double after_speed;
    Vec3d after_dir;
    float added_u, added_v;
    bool moves;
};

TEST(VelocityField, WindChangesAreAddedToTheInterior) {
    const WindCase cases[] = {
        {0.0, {1, 0, 0}, 2.0, {1, 0, 0}, 2.0f, 0.0f, true},    // strengthens
        {3.0, {1, 0, 0}, 1.0, {1, 0, 0}, -2.0f, 0.0f, true},   // weakens
        {2.0, {1, 0, 0}, 2.0, {0, 1, 0}, -2.0f, 2.0f, true},   // turns
        {2.0, {1, 0, 0}, 2.0, {1, 0, 0}, 0.0f, 0.0f, false},   // unchanged
        {0.0, {1, 0, 0}, 0.0, {0, 0, 1}, 0.0f, 0.0f, false},   // still no wind
    };
    for (const WindCase& c : cases) {
        Rig rig(Int3{8, 8, 8});
        rig.velocity->lastWind = c.before_dir * c.before_speed;
        rig.manager.params.wind_speed = c.after_speed;
        rig.manager.params.wind_direction = c.after_dir;
        rig.velocity->substepBegin();
        EXPECT_EQ(rig.velocity->u.cpu()(4, 4, 4), c.added_u);
        EXPECT_EQ(rig.velocity->v.cpu()(4, 4, 4), c.added_v);
        EXPECT_EQ(rig.velocity->velocityIsZero, !c.moves);
        for (int a = 0; a < 3; ++a) EXPECT_EQ(rig.velocity->lastWind[a], c.after_dir[a] * c.after_speed);
    }
}

TEST(VelocityField, DampingPerFrameDoesNotDependOnTheSubsteps) {
    for (const int steps : {1, 2}) {
        Rig rig(Int3{6, 6, 6});
        rig.manager.params.damping = 0.5;
        rig.manager.params.time_step = 1.0 / 24.0 / steps;
        for (int c = 0; c < 3; ++c) rig.component(c).set(1.0f);
        rig.velocity->velocityIsZero = false;
        rig.velocity->dampVelocity();
        const float once = static_cast<float>(std::pow(0.5, 1.0 / steps));
        for (int c = 0; c < 3; ++c) EXPECT_FLOAT_EQ(rig.component(c).cpu()(2, 2, 2), once);
        for (int s = 1; s < steps; ++s) rig.velocity->dampVelocity();
        EXPECT_NEAR(rig.velocity->u.cpu()(2, 2, 2), 0.5f, 1e-6f);
        EXPECT_TRUE(rig.velocity->maxSpeedStale);
    }
}

// The damping over its whole range at time scales forward, still and
// backward, of no power of two among them: one sub-step of the frame's
// length multiplies the velocity by (1 - d) to the time scale's size, so a
// step backward loses what the same step forward loses (giving it back
// instead multiplied a velocity damped 0.9 tenfold a frame and failed the
// run); a damping of 1 leaves no velocity after any step that covers time,
// whichever way, and a step of no time leaves it as it was. Every
// component is a finite number after it.
TEST(VelocityField, DampingOverItsRangeAtEveryTimeScaleLeavesAFiniteVelocity) {
    for (const double d : {0.0, 0.1, 0.5, 0.75, 0.9, 0.99, 0.999, 1.0}) {
        for (const double scale : {-2.5, -1.7, -1.0, -0.3, -0.01, 0.0, 0.01, 0.3, 1.0, 1.7, 2.0}) {
            SCOPED_TRACE("damping " + std::to_string(d) + ", time scale " + std::to_string(scale));
            Rig rig(Int3{6, 6, 6});
            rig.manager.params.damping = d;
            rig.manager.params.time_scale = scale;
            rig.manager.params.frame_step = scale / 24.0;
            rig.manager.params.time_step = scale / 24.0;
            for (int c = 0; c < 3; ++c) rig.component(c).set(2.0f);
            rig.velocity->velocityIsZero = false;
            rig.velocity->dampVelocity();
            const double factor = d == 1.0 ? (scale == 0.0 ? 1.0 : 0.0) : std::pow(1.0 - d, std::fabs(scale));
            for (int c = 0; c < 3; ++c) {
                const float v = rig.component(c).cpu()(2, 2, 2);
                EXPECT_TRUE(std::isfinite(v)) << "component " << c;
                EXPECT_FLOAT_EQ(v, static_cast<float>(2.0 * factor)) << "component " << c;
            }
            // Forward and back again: damped twice, never above where it was.
            rig.manager.params.time_step = -scale / 24.0;
            rig.velocity->dampVelocity();
            EXPECT_FLOAT_EQ(rig.velocity->u.cpu()(2, 2, 2), static_cast<float>(2.0 * factor * factor));
        }
    }
}

TEST(VelocityField, FreshModuleHasNoSpeedNoContentAndKeepsBoxes) {
    Rig rig(Int3{8, 8, 8});
    EXPECT_EQ(rig.velocity->maxSpeed(), 0.0);
    IntBox content = box_of({1, 1, 1}, {2, 2, 2});
    rig.velocity->contentBox(content);
    EXPECT_TRUE(content.empty());
    const IntBox some = box_of({2, 2, 2}, {3, 3, 3});
    IntBox b = some;
    rig.velocity->advectionBox(1.0, b);  // still fluid
    EXPECT_EQ(b, some);

    rig.velocity->velocityIsZero = false;
    rig.velocity->u.set(10.0f);
    for (const IntBox& unchanged : {IntBox::empty_box(), box_of({20, 20, 20}, {30, 30, 30})}) {
        IntBox c = unchanged;
        rig.velocity->advectionBox(1.0, c);
        EXPECT_EQ(c, unchanged);
    }
}

// A channel read at the cells (a burn curve's, the vorticity's, the
// turbulence's) takes a velocity component as the mean of each cell's two
// faces of that axis, over the cells alone.
TEST(VelocityField, AComponentAtTheCellsIsTheMeanOfEachCellsTwoFaces) {
    const Int3 n{4, 5, 6};
    Rig rig(n);
    for (int c = 0; c < 3; ++c) {
        FieldT<float>& f = rig.component(c).cpu();
        const float scale = c == 0 ? 1.0f : c == 1 ? 10.0f : 100.0f;
        for (int k = 0; k < f.nz(); ++k)
            for (int j = 0; j < f.ny(); ++j)
                for (int i = 0; i < f.nx(); ++i) f(i, j, k) = scale * float(c == 0 ? i : c == 1 ? j : k);
    }
    const char* names[3] = {"velocity.u", "velocity.v", "velocity.w"};
    for (int c = 0; c < 3; ++c) {
        SCOPED_TRACE(names[c]);
        MField cells = rig.velocity->componentAtCells(names[c]);
        ASSERT_TRUE(cells.valid());
        ASSERT_EQ(cells.dims(), n);
        const float scale = c == 0 ? 1.0f : c == 1 ? 10.0f : 100.0f;
        for (const Int3 at : {Int3{0, 0, 0}, Int3{3, 4, 5}, Int3{1, 2, 3}}) {
            const int index = c == 0 ? at.x : c == 1 ? at.y : at.z;
            EXPECT_FLOAT_EQ(cells.cpu()(at.x, at.y, at.z), scale * (float(index) + 0.5f));
        }
    }
    EXPECT_FALSE(rig.velocity->componentAtCells("density").valid());
}

TEST(VelocityField, ContentBoxIsTheCellRangeOfFastFaces) {
    Rig rig(Int3{10, 10, 10});
    rig.manager.params.domain_box = box_of({100, 0, 0}, {109, 9, 9});
    rig.velocity->velocityIsZero = false;
    // Faces 4 and 5 of u bound cell 4 only.
    rig.velocity->u.cpu()(4, 3, 3) = 1.0f;
    rig.velocity->u.cpu()(5, 3, 3) = 1.0f;
    IntBox box;
    rig.velocity->contentBox(box);
    EXPECT_EQ(box, box_of({104, 3, 3}, {104, 3, 3}));

    // One face index alone bounds no cell.
    rig.velocity->u.cpu()(5, 3, 3) = 0.0f;
    rig.velocity->contentBox(box);
    EXPECT_TRUE(box.empty());

    rig.velocity->u.cpu()(5, 3, 3) = 1.0f;
    rig.manager.params.velocity_threshold = -1.0;
    rig.velocity->contentBox(box);
    EXPECT_TRUE(box.empty());
}

TEST(VelocityField, AdvectionBoxGrowsByTheReachAndTheMargin) {
    Rig rig(Int3{16, 16, 16});
    rig.velocity->velocityIsZero = false;
    rig.velocity->u.set(2.0f);  // two cells per second at voxel size 1
    rig.manager.params.voxel_size = 1.0;
    rig.manager.params.extra_domain_margin = 1;
    IntBox box = box_of({4, 4, 4}, {5, 5, 5});
    rig.velocity->advectionBox(1.0, box);
    // Moved two cells along x, and one cell of margin on every side.
    EXPECT_EQ(box, box_of({4, 3, 3}, {8, 6, 6}));
}

TEST(VelocityField, DomainMoveKeepsContainerCellsAndFeedsTheWind) {
    Rig rig(Int3{8, 8, 8});
    rig.velocity->u.cpu()(5, 4, 4) = 3.0f;
    rig.manager.params.wind_speed = 0.5;
    rig.manager.params.wind_direction = Vec3d{1.0, 0.0, 0.0};
    rig.manager.params.container_box = box_of({-20, -20, -20}, {40, 40, 40});
    rig.manager.params.domain_box = box_of({2, 0, 0}, {9, 7, 7});
    rig.velocity->domainChanged(Int3{2, 0, 0});
    EXPECT_EQ(rig.velocity->u.dims(), (Int3{9, 8, 8}));
    EXPECT_EQ(rig.velocity->u.cpu()(3, 4, 4), 3.0f);
    EXPECT_EQ(rig.velocity->u.cpu()(7, 4, 4), 0.5f);  // new to the domain
    EXPECT_EQ(rig.velocity->v.cpu()(7, 4, 4), 0.0f);

    rig.manager.params.domain_box = IntBox::empty_box();
    rig.velocity->velocityIsZero = false;
    rig.velocity->domainChanged(Int3{0, 0, 0});
    EXPECT_FALSE(rig.velocity->u.valid());
    EXPECT_TRUE(rig.velocity->velocityIsZero);
}

TEST(VelocityField, SavedComponentsLoadBackAndAMissingOneResets) {
    Rig rig(Int3{6, 5, 4});
    rig.manager.params.cached_channels = {"velocity.u", "density"};
    rig.velocity->u.cpu()(3, 2, 2) = 1.5f;
    rig.velocity->velocityIsZero = false;
    auto frame = std::make_shared<SimulationCacheFrame>(boost::filesystem::path(), 4);
    rig.velocity->save(*frame, rig.manager.params);
    ASSERT_TRUE(frame->has_field("velocity.w"));

    Rig other(Int3{6, 5, 4});
    CacheFrameGuard guard(0, frame);
    other.velocity->load(guard);
    EXPECT_EQ(other.velocity->u.cpu()(3, 2, 2), 1.5f);
    EXPECT_FALSE(other.velocity->velocityIsZero);
    EXPECT_EQ(other.velocity->maxSpeed(), 1.5);

    auto partial = std::make_shared<SimulationCacheFrame>(boost::filesystem::path(), 4);
    partial->set_field(rig.velocity->u, "velocity.u", Int3{0, 0, 0}, rig.manager.params.cellTransform());
    partial->set_field(rig.velocity->v, "velocity.v", Int3{0, 0, 0}, rig.manager.params.cellTransform());
    CacheFrameGuard partial_guard(1, partial);
    other.velocity->load(partial_guard);
    EXPECT_TRUE(other.velocity->velocityIsZero);
    EXPECT_EQ(other.velocity->u.cpu()(3, 2, 2), 0.0f);
    EXPECT_FALSE(other.velocity->get_field("velocity.x").valid());

    // Through a file: the staggered shapes come back as they went.
    const boost::filesystem::path path = test::make_temp_dir() + "/f.bcf";
    {
        SimulationCacheFrame file(path, 4);
        rig.velocity->save(file, rig.manager.params);
        ASSERT_GT(file.write(), 0);
    }
    auto read = std::make_shared<SimulationCacheFrame>(path, 4);
    ASSERT_TRUE(read->read());
    CacheFrameGuard read_guard(2, read);
    other.velocity->load(read_guard);
    EXPECT_EQ(other.velocity->u.dims(), (Int3{7, 5, 4}));
    EXPECT_EQ(other.velocity->w.dims(), (Int3{6, 5, 5}));
    EXPECT_EQ(other.velocity->u.cpu()(3, 2, 2), 1.5f);

    rig.manager.params.cached_channels = {"density"};
    auto none = std::make_shared<SimulationCacheFrame>(boost::filesystem::path(), 4);
    rig.velocity->save(*none, rig.manager.params);
    EXPECT_FALSE(none->has_field("velocity.u"));
}

}  // namespace
