/*
 * Runs the CPU pressure projection on small staggered grids and checks the velocity, the cycle
 * count and the errors that come out. Most tests fill a Mac with seeded random values, build their
 * settings with settings_for and go through the project helper, which calls project_cpu and
 * changes the velocity in place; a copy taken beforehand serves where the test expects no change.
 * The first test calls the pressure solve directly instead, because it needs the right-hand side
 * and the pressure that project_cpu does not hand back. Grid sizes mostly differ per axis, so that
 * swapped axes would show.
 */
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "Core/math/multigrid_solver3d.h"
#include "Core/simulation/fluid_tools3d.h"
#include "Core/util/common/exception.h"
#include "tests/Core/simulation/fluid_test_fields.h"
#include "tests/support/log_capture.h"
#include "tests/support/multigrid_residual.h"

using namespace nbx;
using nbx::test::for_cells;
using nbx::test::Mac;

namespace {

const int kOpen[6] = {1, 1, 1, 1, 1, 1};
const int kClosed[6] = {0, 0, 0, 0, 0, 0};
const int kXClosed[6] = {0, 0, 1, 1, 1, 1};

// Settings for a domain that fills its container, with the given open flags.
ProjectionSettings settings_for(Int3 n, const int open[6], double h = 1.0, Vec3d wind = {0, 0, 1},
                                double wind_speed = 0.0) {
    ProjectionSettings s;
    s.voxel_size = h;
    const IntBox box{{0, 0, 0}, {n.x - 1, n.y - 1, n.z - 1}};
    s.boundary = DomainBoundary::from_settings(box, box, open, wind, wind_speed);
    return s;
}

// Applies the same boundary step that the projection performs first, one call per velocity
// component.
void apply_boundary(Mac& m, const DomainBoundary& b) {
    apply_domain_boundary_u_cpu(m.u, b);
    apply_domain_boundary_v_cpu(m.v, b);
    apply_domain_boundary_w_cpu(m.w, b);
}

// Leaves the three solid velocity handles null when no solid velocity is given, so solid and
// solid_velocity should be passed together. The measured seconds are dropped.
void project(MultigridSolver3D& solver, Mac& m, const ProjectionSettings& s, int* cycles,
             FieldT<float>* source = nullptr, std::shared_ptr<FieldT<float>> solid = nullptr,
             Mac* solid_velocity = nullptr, std::function<bool()> abort = {}) {
    std::shared_ptr<FieldT<float>> su, sv, sw;
    if (solid_velocity) {
        // Non-owning handles: the test keeps the fields.
        su = std::shared_ptr<FieldT<float>>(&solid_velocity->u, [](FieldT<float>*) {});
        sv = std::shared_ptr<FieldT<float>>(&solid_velocity->v, [](FieldT<float>*) {});
        sw = std::shared_ptr<FieldT<float>>(&solid_velocity->w, [](FieldT<float>*) {});
    }
    double seconds = 0.0;
    project_cpu(solver, solid, su, sv, sw, m.u, m.v, m.w, source, s, cycles, &seconds,
                std::move(abort));
}

// Skips the outermost layer of cells and returns 0 if an axis has fewer than 3 cells. A NaN is
// passed over, because std::max keeps its first argument when the comparison is false, so this
// cannot serve as a check for finite values.
float interior_max_abs(const FieldT<float>& f) {
    float m = 0.0f;
    for (int k = 1; k < f.nz() - 1; ++k)
        for (int j = 1; j < f.ny() - 1; ++j)
            for (int i = 1; i < f.nx() - 1; ++i) m = std::max(m, std::fabs(f(i, j, k)));
    return m;
}

}  // namespace

// After a solve, -div(u)/h of the new velocity is, cell for cell, the
// residual the solver reports at level 0: the right-hand side's scaling, the
// gradient's scaling and the border treatment of both agree.
TEST(PressureProjection, DivergenceLeftIsTheSolversResidual) {
    const Int3 n{18, 14, 11};
    for (const int* open : {kOpen, kXClosed}) {
        for (double h : {1.0, 0.5}) {
            Mac m(n);
            for (int c = 0; c < 3; ++c) test::fill_random(m[c], 100 + c);
            // The wind blows only in the case with closed sides. The test compares pointers, which
            // works because the loop runs over the arrays themselves.
            const ProjectionSettings s = settings_for(n, open, h, Vec3d{0, 0, 1}, open == kOpen ? 0.0 : 0.3);
            MultigridSolver3D solver(false);
            FieldT<float> rhs(n), pressure(n), work(n), buffer, div(n);
            // The solve starts from a pressure of zero, and since project_cpu is bypassed the test
            // has to set up the solver's levels itself.
            pressure.fill(0.0f);
            solver.allocateLevels(n.x, n.y, n.z, work, buffer);
            int cycles = 0;
            double seconds = 0.0;
            solve_pressure_cpu(solver, nullptr, m.u, m.v, m.w, nullptr, rhs, pressure, s, &cycles,
                               &seconds, {});
            EXPECT_EQ(cycles, 1);
            EXPECT_GT(seconds, 0.0);
            // Recomputes the divergence from the corrected velocity with the factor 1/h, which is
            // 2 for h = 0.5; a factor missing on either side would break the match below.
            neg_divergence_cpu(div, m.u, m.v, m.w, nullptr, 1.0 / h);
            const FieldT<float> residual = test::multigrid_residual(pressure, rhs);
            const float rhs_size = interior_max_abs(rhs);
            const float left = interior_max_abs(residual);
            // One cycle leaves a residual well above the float noise.
            EXPECT_GT(left, 1e-3f * rhs_size);
            EXPECT_LT(left, 0.5f * rhs_size);
            for (int k = 1; k < n.z - 1; ++k)
                for (int j = 1; j < n.y - 1; ++j)
                    for (int i = 1; i < n.x - 1; ++i)
                        ASSERT_NEAR(div(i, j, k), residual(i, j, k), 2e-6f * rhs_size)
                            << i << " " << j << " " << k << " h " << h;
        }
    }
}

// A discretely divergence-free field (the discrete curl of a potential that
// vanishes near the border) comes back bit for bit.
TEST(PressureProjection, DivergenceFreeFieldIsUnchanged) {
    const Int3 n{16, 13, 12};
    FieldT<float> ax(n), ay(n), az(n);
    for (FieldT<float>* a : {&ax, &ay, &az}) {
        // The seeds come out as 7, 8 and 9 for ax, ay and az.
        test::fill_random(*a, 7 + unsigned(a == &ay) + 2 * unsigned(a == &az), -6.0f, 6.0f, true);
        for_cells(*a, [&](int i, int j, int k) {
            // Only potential cells from index 3 to n - 4 stay nonzero, 3 to 12 along x here. The
            // velocity made from them is zero at the walls, so the boundary step has nothing to
            // change even when all sides are closed.
            if (std::min({i, j, k}) < 3 || i > n.x - 4 || j > n.y - 4 || k > n.z - 4) (*a)(i, j, k) = 0.0f;
        });
    }
    Mac m(n);
    for_cells(m.u, [&](int i, int j, int k) {
        // A face component has one more entry than the potential along its own axis, and the
        // differences read one cell further along the other two, so those last entries are left
        // out.
        if (i >= n.x || j >= n.y - 1 || k >= n.z - 1) return;
        // Each potential value enters a cell's divergence twice with opposite signs: az(i + 1, j +
        // 1, k) is added in u(i + 1, j, k) and subtracted in v(i, j + 1, k).
        m.u(i, j, k) = (az(i, j + 1, k) - az(i, j, k)) - (ay(i, j, k + 1) - ay(i, j, k));
    });
    for_cells(m.v, [&](int i, int j, int k) {
        if (i >= n.x - 1 || j >= n.y || k >= n.z - 1) return;
        m.v(i, j, k) = (ax(i, j, k + 1) - ax(i, j, k)) - (az(i + 1, j, k) - az(i, j, k));
    });
    for_cells(m.w, [&](int i, int j, int k) {
        if (i >= n.x - 1 || j >= n.y - 1 || k >= n.z) return;
        m.w(i, j, k) = (ay(i + 1, j, k) - ay(i, j, k)) - (ax(i, j + 1, k) - ax(i, j, k));
    });
    // A field of zeros would pass the comparison below without proving anything.
    ASSERT_GT(interior_max_abs(m.u), 0.0f);
    for (const int* open : {kOpen, kClosed}) {
        Mac p(n);
        p.copy_from(m);
        MultigridSolver3D solver(true);
        int cycles = 0;
        project(solver, p, settings_for(n, open, 0.5), &cycles);
        EXPECT_TRUE(test::same_bits(p, m));
    }
}

// Walls let nothing through: after the projection of a closed box the
// faces on all six walls carry no flow, and what the solve leaves of the
// divergence is small.
TEST(PressureProjection, ClosedBoxHasNoFluxThroughItsWalls) {
    const Int3 n{20, 17, 15};
    Mac m(n);
    for (int c = 0; c < 3; ++c) test::fill_random(m[c], 200 + c);
    ProjectionSettings s = settings_for(n, kClosed);
    s.max_cycles = 40;
    s.tolerance = 1e-5;
    MultigridSolver3D solver(true);
    int cycles = 0;
    project(solver, m, s, &cycles);
    // Ending below the limit of 40 means the tolerance stopped the solve, which the bound on the
    // divergence at the end relies on.
    EXPECT_LT(cycles, 40);
    // Interior cells run from 1 to n - 2, so the walls are the faces 1 and n - 1: u at 1 and 19
    // for n.x = 20. Absolute values are summed so that opposite flows cannot cancel.
    double flux[6] = {0, 0, 0, 0, 0, 0};
    for (int k = 1; k < n.z - 1; ++k)
        for (int j = 1; j < n.y - 1; ++j) {
            flux[0] += std::fabs(m.u(1, j, k));
            flux[1] += std::fabs(m.u(n.x - 1, j, k));
        }
    for (int k = 1; k < n.z - 1; ++k)
        for (int i = 1; i < n.x - 1; ++i) {
            flux[2] += std::fabs(m.v(i, 1, k));
            flux[3] += std::fabs(m.v(i, n.y - 1, k));
        }
    for (int j = 1; j < n.y - 1; ++j)
        for (int i = 1; i < n.x - 1; ++i) {
            flux[4] += std::fabs(m.w(i, j, 1));
            flux[5] += std::fabs(m.w(i, j, n.z - 1));
        }
    // Exactly zero, not merely small: the faces on the walls must be set, not just approached by
    // the solve.
    for (int f = 0; f < 6; ++f) EXPECT_EQ(flux[f], 0.0) << "wall " << f;
    FieldT<float> div(n);
    neg_divergence_cpu(div, m.u, m.v, m.w, nullptr, 1.0);
    EXPECT_LT(interior_max_abs(div), 1e-4f);
}

// A NaN reaching the pressure stops the projection before the velocity
// takes it, with or without solid coupling passes.
TEST(PressureProjection, NonFinitePressureThrowsBeforeTheVelocityChanges) {
    const Int3 n{12, 12, 12};
    for (bool with_solid : {false, true}) {
        Mac m(n);
        for (int c = 0; c < 3; ++c) test::fill_random(m[c], 300 + c);
        const ProjectionSettings s = settings_for(n, kOpen);
        apply_boundary(m, s.boundary);  // the projection's own boundary step then changes nothing
        // Placed after the boundary step and well inside the grid, so it survives until the
        // divergence is taken.
        m.v(5, 6, 7) = std::numeric_limits<float>::quiet_NaN();
        Mac before(n);
        before.copy_from(m);
        std::shared_ptr<FieldT<float>> solid;
        Mac solid_velocity(n);
        if (with_solid) {
            solid = std::make_shared<FieldT<float>>(n);
            // Every cell is fluid, so the coupling passes run but have no solid cell to impose a
            // velocity on.
            solid->fill(1.0f);
        }
        MultigridSolver3D solver(true);
        int cycles = 0;
        try {
            project(solver, m, s, &cycles, nullptr, solid, with_solid ? &solid_velocity : nullptr);
            // Listed ahead of the Exception handler so that a shape error is not taken for the
            // expected one.
            ADD_FAILURE() << "no exception";
        } catch (const FieldDimensionMismatchException&) {
            ADD_FAILURE() << "wrong exception";
        } catch (const Exception& e) {
            const std::string t = e.what();
            EXPECT_EQ(t.rfind("Exception in ", 0), 0u) << t;
            EXPECT_NE(t.find("fluid_tools3d.cpp:559: Floating point error during linear solving"),
                      std::string::npos)
                << t;
        }
        // The comparison is on bits because the field holds a NaN, which never compares equal to
        // itself.
        EXPECT_TRUE(test::same_bits(m, before));
    }
}

// An all-closed box with a constant source has no solution; the solve gives
// up on the third rise of its residual instead of cycling on.
TEST(PressureProjection, IncompatibleClosedBoxGivesUp) {
    const Int3 n{14, 12, 10};
    Mac m(n);
    FieldT<float> source(n);
    // With closed walls the net outflow of the box is zero, while a source of 1 in each cell adds
    // up to a positive total, so no pressure can satisfy both.
    source.fill(1.0f);
    ProjectionSettings s = settings_for(n, kClosed);
    s.max_cycles = 200;
    s.tolerance = 1e-6;
    MultigridSolver3D solver(true);
    // The capture has to exist before the projection runs to catch its message.
    test::LogCapture log;
    int cycles = 0;
    project(solver, m, s, &cycles, &source);
    // Far below the limit of 200, so the solve stopped by itself and not by running out of cycles.
    EXPECT_LT(cycles, 20);
    const auto lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "MS: bad convergence, aborting"), lines.end());
}

// Coupling passes: one V-cycle each, then the final solve. The abort
// callback is asked once per level of every cycle and once after it.
TEST(PressureProjection, SolidsAddOneCyclePerCouplingPass) {
    const Int3 n{12, 10, 9};
    // Returns how often the abort callback was asked. It answers false each time, so the count
    // covers a complete run.
    auto callbacks = [&](bool solid_given, int passes, double tolerance) {
        Mac m(n), solid_velocity(n);
        for (int c = 0; c < 3; ++c) test::fill_random(m[c], 400 + c);
        ProjectionSettings s = settings_for(n, kOpen);
        s.coupling_iterations = passes;
        s.tolerance = tolerance;
        std::shared_ptr<FieldT<float>> solid;
        if (solid_given) {
            solid = std::make_shared<FieldT<float>>(n);
            solid->fill(1.0f);
            (*solid)(5, 5, 5) = -1.0f;
        }
        MultigridSolver3D solver(true);
        int calls = 0, cycles = 0;
        project(solver, m, s, &cycles, nullptr, solid, solid_given ? &solid_velocity : nullptr,
                [&] {
                    ++calls;
                    return false;
                });
        // The reported count covers the final solve only; the cycles spent in coupling passes show
        // up just in the number of callbacks.
        EXPECT_EQ(cycles, 1);
        return calls;
    };
    const int one = callbacks(false, 10, 0.01);
    // One call per level plus one after the cycle: more than 2 means that at least two levels are
    // in use.
    EXPECT_GT(one, 2);
    // Ten passes of one cycle each and the cycle of the final solve make 11 times the calls of a
    // run without a solid; three passes make 4 times.
    EXPECT_EQ(callbacks(true, 10, 0.01), 11 * one);
    EXPECT_EQ(callbacks(true, 3, 0.01), 4 * one);
    EXPECT_EQ(callbacks(true, 10, 0.0), one);  // a tolerance of 0 skips the passes
}

// Every operator writes each cell from the same inputs whatever the team,
// so the thread count cannot change a bit of the result.
TEST(PressureProjection, ResultsDoNotDependOnTheThreadCount) {
    const Int3 n{36, 34, 34};  // large enough to run on a team
    auto run = [&](int threads) {
        // The thread count is kept and put back, as it would otherwise carry over into the tests
        // that follow.
        const int before = omp_get_max_threads();
        omp_set_num_threads(threads);
        Mac m(n);
        for (int c = 0; c < 3; ++c) test::fill_random(m[c], 600 + c);
        auto solid = std::make_shared<FieldT<float>>(n);
        solid->fill(1.0f);
        // A block of 10 cells along each axis, so the constraint and the coupling passes take part
        // in the comparison too.
        for (int k = 10; k < 20; ++k)
            for (int j = 10; j < 20; ++j)
                for (int i = 10; i < 20; ++i) (*solid)(i, j, k) = -1.0f;
        Mac solid_velocity(n);
        solid_velocity.fill(0.5f);
        MultigridSolver3D solver(true);
        int cycles = 0;
        ProjectionSettings s = settings_for(n, kXClosed);
        s.coupling_iterations = 2;
        project(solver, m, s, &cycles, nullptr, solid, &solid_velocity);
        omp_set_num_threads(before);
        return m;
    };
    const Mac one = run(1);
    // The 34 planes do not divide evenly among 3 threads, so the shares differ in size.
    EXPECT_TRUE(test::same_bits(one, run(3)));
}

TEST(PressureProjection, ThinGridsAndMismatchedShapes) {
    MultigridSolver3D solver(true);
    // An unlikely starting value that shows whether a call wrote its cycle count.
    int cycles = -7;
    {
        // Two cells along y leave no interior cell between the borders, so the projection returns
        // without touching the velocity or the count.
        const Int3 n{9, 2, 9};
        Mac m(n), before(n);
        for (int c = 0; c < 3; ++c) test::fill_random(m[c], 500 + c);
        before.copy_from(m);
        project(solver, m, settings_for(n, kOpen), &cycles);
        EXPECT_TRUE(test::same_bits(m, before));
        EXPECT_EQ(cycles, -7);
    }
    const Int3 n{8, 8, 8};
    Mac m(n), before(n);
    for (int c = 0; c < 3; ++c) test::fill_random(m[c], 510 + c);
    before.copy_from(m);
    // wrong_u has the 8 x 8 x 8 shape of the cells where u needs 9 faces along x; wrong_source is
    // one cell short along x.
    FieldT<float> wrong_u(n), wrong_source(7, 8, 8);
    double seconds = 0.0;
    const ProjectionSettings s = settings_for(n, kOpen);
    EXPECT_THROW(project_cpu(solver, nullptr, nullptr, nullptr, nullptr, wrong_u, m.v, m.w, nullptr,
                             s, &cycles, &seconds, {}),
                 FieldDimensionMismatchException);
    EXPECT_THROW(project_cpu(solver, nullptr, nullptr, nullptr, nullptr, m.u, m.v, m.w,
                             &wrong_source, s, &cycles, &seconds, {}),
                 FieldDimensionMismatchException);
    // A single comparison after both calls covers them together: neither may change a component
    // before it throws.
    EXPECT_TRUE(test::same_bits(m, before));
}
