#include <gtest/gtest.h>

#include <omp.h>

#include <array>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/math/field.h"
#include "Core/math/multigrid_solver3d.h"
#include "Core/util/common/exception.h"
#include "Core/util/system/log.h"
#include "tests/support/grouping_locale.h"
#include "tests/support/multigrid_residual.h"
#include "tests/support/test_env.h"

using namespace nbx;

namespace {

constexpr int kOpen = 0;
constexpr int kClosed = 1;

// A solver with its level-0 fields for one grid.
struct Problem {
    MultigridSolver3D solver;
    FieldT<float> x, b, work, buffer;

    Problem(Int3 n, std::array<int, 6> modes, bool log = true) : solver(log) {
        for (int f = 0; f < 6; ++f) solver.boundary_mode[f] = modes[f];
        x.resize(n);
        b.resize(n);
        work.resize(n);
        x.fill(0.0f);
        b.fill(0.0f);
        solver.allocateLevels(n.x, n.y, n.z, work, buffer);
    }

    float solve(int max_cycles, float tol, int* cycles = nullptr,
                std::function<bool()> abort = {}) {
        int c = -1;
        return solver.solve(x, b, cycles ? cycles : &c, max_cycles, tol, std::move(abort));
    }

    // Runs one V-cycle from the current x and returns the residual's
    // infinity norm after it.
    float one_cycle() {
        solve(1, 1e-30f);
        return test::multigrid_residual_norm(x, b);
    }
};

template <class F>
void for_interior(const FieldT<float>& f, F fn) {
    for (int k = 1; k < f.nz() - 1; ++k)
        for (int j = 1; j < f.ny() - 1; ++j)
            for (int i = 1; i < f.nx() - 1; ++i) fn(i, j, k);
}

void fill_random_interior(FieldT<float>& f, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    f.fill(0.0f);
    for_interior(f, [&](int i, int j, int k) { f(i, j, k) = d(rng); });
}

float interior_infnorm(const FieldT<float>& f) {
    float m = 0.0f;
    for_interior(f, [&](int i, int j, int k) { m = std::max(m, std::fabs(f(i, j, k))); });
    return m;
}

// Lines appended to the log since `offset`, without their time stamps.
std::vector<std::string> log_lines_since(size_t offset) {
    const std::string all = test::read_file(log_file_path());
    std::vector<std::string> out;
    std::istringstream in(all.size() > offset ? all.substr(offset) : std::string());
    for (std::string l; std::getline(in, l);) {
        const size_t p = l.find("] ");
        if (!l.empty() && l[0] == '[' && p != std::string::npos) out.push_back(l.substr(p + 2));
    }
    return out;
}

size_t log_size() {
    log_message("-- mark --", 0);  // opens the log, so its header is not counted
    return test::read_file(log_file_path()).size();
}

bool bitwise_equal(const FieldT<float>& a, const FieldT<float>& b) {
    for (int k = 0; k < a.nz(); ++k)
        for (int j = 0; j < a.ny(); ++j)
            if (std::memcmp(a.row(j, k), b.row(j, k), sizeof(float) * a.nx()) != 0) return false;
    return true;
}

}  // namespace

// ---- level hierarchy ---------------------------------------------------------------

struct LevelCase {
    Int3 grid;
    std::vector<Int3> dims;
    std::vector<std::array<double, 3>> spacing;
};

class MultigridLevels : public ::testing::TestWithParam<LevelCase> {};

TEST_P(MultigridLevels, SizesAndSpacings) {
    const LevelCase& c = GetParam();
    MultigridSolver3D s(false);
    FieldT<float> work(c.grid), buffer;
    s.allocateLevels(c.grid.x, c.grid.y, c.grid.z, work, buffer);
    ASSERT_EQ(s.level_count(), static_cast<int>(c.dims.size()));
    for (int k = 0; k < s.level_count(); ++k) {
        EXPECT_EQ(s.level_dims(k), c.dims[k]) << "level " << k;
        EXPECT_EQ(s.level_spacing(k), c.spacing[k]) << "level " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Grids, MultigridLevels,
    ::testing::Values(
        LevelCase{{66, 66, 66},
                  {{66, 66, 66}, {34, 34, 34}, {18, 18, 18}, {10, 10, 10}, {6, 6, 6}, {4, 4, 4},
                   {3, 3, 3}},
                  std::vector<std::array<double, 3>>(7, {1, 1, 1})},
        LevelCase{{100, 50, 30},
                  {{100, 50, 30}, {51, 26, 16}, {26, 14, 9}, {14, 8, 5}, {8, 5, 3}, {5, 3, 3},
                   {3, 3, 3}},
                  {{1, 1, 1}, {1, 1, 1}, {3, 1, 1}, {3, 1, 5}, {3, 1, 13}, {3, 17, 13},
                   {35, 17, 13}}},
        LevelCase{{3, 3, 3}, {{3, 3, 3}}, {{1, 1, 1}}},
        // Without interior cells there is nothing to coarsen.
        LevelCase{{2, 9, 9}, {{2, 9, 9}}, {{1, 1, 1}}}));

TEST(MultigridLevelsBuffer, CoarseLevelsShareOneBufferThatIsReused) {
    MultigridSolver3D s(false);
    FieldT<float> work(67, 45, 33), buffer;
    s.allocateLevels(67, 45, 33, work, buffer);
    ASSERT_GT(s.level_count(), 2);
    const float* storage = buffer.data();
    ASSERT_NE(storage, nullptr);

    // Rebuilding for the same or a smaller grid allocates nothing.
    s.allocateLevels(67, 45, 33, work, buffer);
    EXPECT_EQ(buffer.data(), storage);
    work.resize(40, 40, 20);
    s.allocateLevels(40, 40, 20, work, buffer);
    EXPECT_EQ(buffer.data(), storage);

    // Zero size releases the levels: a solve then has nothing to run on.
    s.allocateLevels(0, 40, 20, work, buffer);
    EXPECT_EQ(s.level_count(), 0);
    FieldT<float> x(40, 40, 20), b(40, 40, 20);
    int cycles = 0;
    EXPECT_THROW(s.solve(x, b, &cycles, 3, 0.0f, {}), FieldDimensionMismatchException);
}

TEST(MultigridLevelsBuffer, HierarchyBeyondOneFieldIsRefused) {
    // The coarse levels of this grid need more floats than one field can
    // index; nothing is allocated and the levels are released.
    MultigridSolver3D s(false);
    FieldT<float> work, buffer;
    try {
        s.allocateLevels(2000, 2000, 2000, work, buffer);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "MG buf too small for [2000,2000,2000] l 1 [999,999,999] (is [0,0,0] and "
                     "[0,0,0])");
    }
    EXPECT_EQ(s.level_count(), 0);
    EXPECT_EQ(buffer.capacity(), 0);
    // The level lock was released: the solver takes a new grid.
    work.resize(10, 10, 10);
    s.allocateLevels(10, 10, 10, work, buffer);
    EXPECT_EQ(s.level_count(), 4);
}

// ---- stencil records ---------------------------------------------------------------

TEST(MultigridStencil, WeightsOfTheLastCellAndKernelPacking) {
    // h = 2, s = (3, 2, 6): x and z non-uniform, y uniform.
    const RBGSStencil s(2.0, 3.0, 2.0, 6.0);
    EXPECT_DOUBLE_EQ(s.wx_far, 2.0 / 15.0);
    EXPECT_DOUBLE_EQ(s.wx_near, 0.2);
    EXPECT_DOUBLE_EQ(s.wy_far, 0.25);  // s = h: both weights are 1/h^2
    EXPECT_DOUBLE_EQ(s.wy_near, 0.25);
    EXPECT_DOUBLE_EQ(s.diag_y, 1.5);   // 6/h^2
    EXPECT_DOUBLE_EQ(s.diag_xyz, 2.0 / 15.0 + 0.2 + 0.5 + 2.0 / 48.0 + 2.0 / 16.0);
    EXPECT_DOUBLE_EQ(s.diag_xz * s.inv_diag_xz, 1.0);

    const RBGSCoeffs relax = RBGSCoeffs::relaxation(s);
    const RBGSCoeffs resid = RBGSCoeffs::residual(s);
    float a[16], r[16];
    std::memcpy(a, &relax, sizeof a);
    std::memcpy(r, &resid, sizeof r);
    const double weights[6] = {s.wx_far, s.wx_near, s.wy_far, s.wy_near, s.wz_far, s.wz_near};
    const double diags[7] = {s.diag_x, s.diag_y, s.diag_z, s.diag_yz, s.diag_xz, s.diag_xy,
                             s.diag_xyz};
    EXPECT_FLOAT_EQ(a[0], 1.0f / 6.0f);
    EXPECT_FLOAT_EQ(r[0], 6.0f);
    EXPECT_FLOAT_EQ(a[1], 0.25f);
    EXPECT_FLOAT_EQ(r[1], 4.0f);
    EXPECT_FLOAT_EQ(a[2], 0.25f);
    EXPECT_FLOAT_EQ(r[2], 0.25f);
    for (int i = 0; i < 6; ++i) {
        EXPECT_FLOAT_EQ(a[3 + i], static_cast<float>(weights[i])) << i;
        EXPECT_FLOAT_EQ(r[3 + i], static_cast<float>(weights[i])) << i;
    }
    for (int i = 0; i < 7; ++i) {
        EXPECT_FLOAT_EQ(a[9 + i], static_cast<float>(1.0 / diags[i])) << i;
        EXPECT_FLOAT_EQ(r[9 + i], static_cast<float>(diags[i])) << i;
    }
}

// ---- border step -----------------------------------------------------------------------

TEST(MultigridBorder, ClosedFacesCopyOpenFacesClearInFaceOrder) {
    MultigridSolver3D s(false);
    const int modes[6] = {kClosed, kOpen, kClosed, kClosed, kClosed, 7};  // 7 counts as open
    std::memcpy(s.boundary_mode, modes, sizeof modes);
    FieldT<float> f(5, 6, 7);
    auto value = [](int i, int j, int k) { return 1.0f + i + 10.0f * j + 100.0f * k; };
    for (int k = 0; k < 7; ++k)
        for (int j = 0; j < 6; ++j)
            for (int i = 0; i < 5; ++i) f(i, j, k) = value(i, j, k);
    f.apply_border_conditions(s);

    for_interior(f, [&](int i, int j, int k) { EXPECT_EQ(f(i, j, k), value(i, j, k)); });
    for (int k = 0; k < 7; ++k)
        for (int j = 0; j < 6; ++j) EXPECT_EQ(f(4, j, k), 0.0f) << j << "," << k;  // open x-high
    for (int j = 0; j < 6; ++j)
        for (int i = 0; i < 5; ++i) EXPECT_EQ(f(i, j, 6), 0.0f);  // open z-high
    // Closed faces copy the inner plane; later faces copy what earlier faces wrote.
    EXPECT_EQ(f(0, 3, 3), value(1, 3, 3));
    EXPECT_EQ(f(2, 0, 3), value(2, 1, 3));
    EXPECT_EQ(f(2, 5, 3), value(2, 4, 3));
    EXPECT_EQ(f(2, 3, 0), value(2, 3, 1));
    EXPECT_EQ(f(0, 0, 0), value(1, 1, 1));
    EXPECT_EQ(f(0, 5, 2), value(1, 4, 2));

    // A one-cell axis has no plane to copy from and is left alone.
    FieldT<float> thin(1, 4, 4);
    thin.fill(3.0f);
    for (int& m : s.boundary_mode) m = kClosed;
    thin.apply_border_conditions(s);
    EXPECT_EQ(thin(0, 1, 1), 3.0f);
}

// ---- relaxation ------------------------------------------------------------------------

TEST(MultigridRelaxation, SingleCellGridRelaxesOnlyTheCentreOncePerCycle) {
    struct Case {
        int mode;
        float start, expected;  // x(1,1,1) = (b + sum of the six border copies) / 6
    };
    for (const Case c : {Case{kOpen, 5.0f, 1.0f}, Case{kClosed, 2.0f, 3.0f}}) {
        Problem p({3, 3, 3}, {c.mode, c.mode, c.mode, c.mode, c.mode, c.mode});
        ASSERT_EQ(p.solver.level_count(), 1);
        p.x.fill(0.0f);
        p.x(1, 1, 1) = c.start;
        p.b(1, 1, 1) = 6.0f;
        int cycles = 0;
        EXPECT_EQ(p.solve(1, 0.0f, &cycles), FLT_MAX);
        EXPECT_EQ(cycles, 1);
        EXPECT_FLOAT_EQ(p.x(1, 1, 1), c.expected) << "mode " << c.mode;
    }
}

// ---- convergence -----------------------------------------------------------------------

struct ConvergenceCase {
    Int3 grid;
    std::array<int, 6> modes;
    float per_cycle;  // the residual must shrink by at least this factor
};

class MultigridConvergence : public ::testing::TestWithParam<ConvergenceCase> {};

TEST_P(MultigridConvergence, ResidualShrinksEveryCycle) {
    const ConvergenceCase& c = GetParam();
    Problem p(c.grid, c.modes);
    fill_random_interior(p.b, 11);
    if (c.modes[5] == kClosed) {
        // All faces closed: only a right-hand side with zero sum has a solution.
        double sum = 0.0;
        int64_t n = 0;
        for_interior(p.b, [&](int i, int j, int k) { sum += p.b(i, j, k), ++n; });
        for_interior(p.b, [&](int i, int j, int k) { p.b(i, j, k) -= float(sum / n); });
    }
    float previous = interior_infnorm(p.b);
    for (int cycle = 1; cycle <= 4; ++cycle) {
        const float r = p.one_cycle();
        EXPECT_LE(r, previous * c.per_cycle) << "cycle " << cycle << " from " << previous;
        previous = r;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Grids, MultigridConvergence,
    ::testing::Values(
        ConvergenceCase{{66, 66, 66}, {0, 0, 0, 0, 0, 0}, 0.1f},
        ConvergenceCase{{67, 45, 33}, {0, 0, 0, 0, 0, 0}, 0.1f},
        // A smoke box: closed walls, open top.
        ConvergenceCase{{66, 66, 66}, {1, 1, 1, 1, 1, 0}, 1.0f},
        ConvergenceCase{{67, 45, 33}, {1, 1, 1, 1, 1, 0}, 1.0f},
        ConvergenceCase{{67, 45, 33}, {1, 1, 1, 1, 1, 1}, 1.0f}));

// The discrete Poisson problem of a known smooth pressure, its right-hand
// side built with the level-0 operator: the solve must give the pressure back.
class MultigridPoisson : public ::testing::TestWithParam<std::array<int, 6>> {};

TEST_P(MultigridPoisson, RecoversAKnownPressure) {
    const std::array<int, 6> modes = GetParam();
    const Int3 n{41, 36, 29};
    Problem p(n, modes);
    FieldT<float> pressure(n);
    pressure.fill(0.0f);
    const double pi = 3.141592653589793;
    for_interior(pressure, [&](int i, int j, int k) {
        pressure(i, j, k) = static_cast<float>(std::sin(pi * i / (n.x - 1)) *
                                                   std::cos(2.0 * pi * j / (n.y - 1)) +
                                               0.5 * std::sin(pi * k / (n.z - 1)));
    });
    pressure.apply_border_conditions(p.solver);
    for_interior(p.b, [&](int i, int j, int k) {
        const double sum = double(pressure(i - 1, j, k)) + pressure(i + 1, j, k) +
                           pressure(i, j - 1, k) + pressure(i, j + 1, k) +
                           pressure(i, j, k - 1) + pressure(i, j, k + 1);
        p.b(i, j, k) = static_cast<float>(6.0 * pressure(i, j, k) - sum);
    });

    const float tol = 1e-5f;
    int cycles = 0;
    const float r = p.solve(40, tol, &cycles);
    EXPECT_LE(r, tol);
    EXPECT_LT(cycles, 40);
    float err = 0.0f;
    for_interior(p.x, [&](int i, int j, int k) {
        err = std::max(err, std::fabs(p.x(i, j, k) - pressure(i, j, k)));
    });
    EXPECT_LT(err, 2e-3f);
}

INSTANTIATE_TEST_SUITE_P(Boundaries, MultigridPoisson,
                         ::testing::Values(std::array<int, 6>{0, 0, 0, 0, 0, 0},
                                           std::array<int, 6>{1, 1, 0, 0, 1, 0},
                                           std::array<int, 6>{0, 1, 1, 0, 0, 1}));

// Three cycles on a grid with mixed faces and uneven sizes.
FieldT<float> three_cycles(Int3 n) {
    Problem p(n, {1, 0, 0, 1, 1, 0});
    fill_random_interior(p.b, 5);
    p.solve(3, 0.0f);
    FieldT<float> out;
    out.copy_from(p.x);
    return out;
}

TEST(MultigridDeterminism, ResultsDoNotDependOnTheThreadCount) {
    // A cycle's team works the finest level and leaves the coarser ones to
    // one thread, or the two finest; it has a thread for every 13 planes of
    // the finest level (31 planes: 2 threads, 56: 4, 68: 5, 104: 8; the flat
    // grid, which coarsens in x and y only, has one). The finest level's
    // shares are deep enough for a smoothing in two phases; the second
    // level's are too shallow on 5 threads (34 planes) and on 8 (52).
    for (Int3 n : {Int3{67, 45, 33}, Int3{100, 90, 70}, Int3{300, 300, 3}, Int3{40, 40, 58},
                   Int3{100, 50, 106}}) {
        SCOPED_TRACE(testing::PrintToString(n));
        const int before = omp_get_max_threads();
        omp_set_num_threads(1);
        const FieldT<float> one = three_cycles(n);
        for (int threads : {3, 8}) {
            omp_set_num_threads(threads);
            const FieldT<float> many = three_cycles(n);
            EXPECT_TRUE(bitwise_equal(one, many)) << threads;
        }
        omp_set_num_threads(before);
    }
}

TEST(MultigridDeterminism, InstructionSetsAgreeBitForBit) {
    // Rows longer than one block of the vector loops, and short odd rows.
    for (const Int3 n : {Int3{300, 7, 6}, Int3{67, 45, 33}}) {
        std::vector<FieldT<float>> results;
        for (int wanted = 0; wanted <= 2 && multigrid_instruction_set(wanted) == wanted; ++wanted)
            results.push_back(three_cycles(n));
        multigrid_instruction_set(-1);
        for (size_t i = 1; i < results.size(); ++i)
            EXPECT_TRUE(bitwise_equal(results[0], results[i])) << "instruction set " << i;
    }
}

// ---- solve contract --------------------------------------------------------------------

TEST(MultigridSolve, CycleLimitAndToleranceRules) {
    struct Case {
        int max_cycles;
        float tolerance;
        int cycles;
        bool zeroed;  // x cleared, no cycle run
    };
    const Case cases[] = {
        {1, 0.0f, 1, false},
        {0, 0.0f, 0, true},
        {-2, 0.0f, 0, true},
        {5, FLT_MAX, 0, true},
        {5, std::numeric_limits<float>::infinity(), 0, true},
        {5, std::numeric_limits<float>::quiet_NaN(), 0, true},
    };
    for (const Case& c : cases) {
        Problem p({18, 12, 10}, {0, 0, 0, 0, 0, 0});
        fill_random_interior(p.b, 3);
        p.x.fill(0.5f);
        int cycles = -1;
        int calls = 0;
        const float r = p.solve(c.max_cycles, c.tolerance, &cycles, [&] { return ++calls, false; });
        EXPECT_EQ(r, FLT_MAX) << c.max_cycles;
        EXPECT_EQ(cycles, c.cycles) << c.max_cycles;
        EXPECT_EQ(p.x.infnorm() == 0.0f, c.zeroed) << c.max_cycles;
        EXPECT_EQ(calls > 0, !c.zeroed);
        EXPECT_FALSE(p.solver.abort_callback);
    }
}

TEST(MultigridSolve, StopsAtTheToleranceAndReturnsTheLastNorm) {
    int cycles = 0;
    {
        Problem p({34, 34, 18}, {0, 0, 0, 0, 0, 0});
        fill_random_interior(p.b, 9);
        const float r = p.solve(50, 1e-3f, &cycles);
        EXPECT_LE(r, 1e-3f);
        EXPECT_GT(cycles, 1);
        EXPECT_LT(cycles, 50);
        EXPECT_EQ(r, test::multigrid_residual_norm(p.x, p.b));
        EXPECT_TRUE(p.solver.solution_finite());
    }
    // The norm a team takes while it computes the residual is the
    // residual's, NaN cells left out, on any number of threads; a NaN in
    // the right-hand side spreads into the solution, which the team notes.
    const int before = omp_get_max_threads();
    for (const bool with_nan : {false, true})
        for (const int threads : {1, 3, 8}) {
            SCOPED_TRACE(std::to_string(threads) + (with_nan ? " threads, a NaN" : " threads"));
            omp_set_num_threads(threads);
            Problem p({60, 50, 40}, {1, 0, 0, 1, 1, 0});
            fill_random_interior(p.b, 4);
            if (with_nan) p.b(30, 20, 10) = std::numeric_limits<float>::quiet_NaN();
            const float r = p.solve(50, 1e-3f, &cycles);
            EXPECT_EQ(r, test::multigrid_residual_norm(p.x, p.b));
            EXPECT_EQ(p.solver.solution_finite(), !with_nan);
            if (!with_nan) {
                EXPECT_GT(r, 0.0f);
            }
        }
    omp_set_num_threads(before);

    // The norm is not recomputed after the last permitted cycle.
    Problem q({34, 34, 18}, {0, 0, 0, 0, 0, 0});
    fill_random_interior(q.b, 9);
    const float after_two = q.solve(3, 0.0f, &cycles);
    EXPECT_EQ(cycles, 3);
    EXPECT_GT(after_two, test::multigrid_residual_norm(q.x, q.b));
}

TEST(MultigridSolve, AbortInsideACycleThrowsAndCleansUp) {
    // A grid worked by one thread, and one whose two finest levels a team
    // works: the request comes at a team's level or at one its first
    // thread works alone, and every thread must leave the cycle.
    const struct {
        Int3 n;
        int abort_at;
    } cases[] = {{{34, 34, 34}, 3}, {{100, 90, 70}, 2}, {{100, 90, 70}, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.n) + " call " + std::to_string(c.abort_at));
        Problem p(c.n, {0, 0, 0, 0, 0, 0});
        fill_random_interior(p.b, 2);
        int calls = 0;
        try {
            p.solve(10, 0.0f, nullptr, [&] { return ++calls == c.abort_at; });
            ADD_FAILURE() << "no exception";
        } catch (const AbortException& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find("AbortException in Core/math/multigrid_solver3d.cpp:281"),
                      std::string::npos)
                << what;
        }
        EXPECT_EQ(calls, c.abort_at);
        EXPECT_FALSE(p.solver.abort_callback);
        // The solver stays usable.
        int cycles = 0;
        EXPECT_LT(p.solve(3, 0.0f, &cycles), FLT_MAX);
        EXPECT_EQ(cycles, 3);
    }
}

TEST(MultigridSolve, AbortAfterTheFirstCycleDiscardsIt) {
    Problem p({34, 34, 34}, {0, 0, 0, 0, 0, 0});
    fill_random_interior(p.b, 2);
    p.x.fill(1.0f);
    const int per_cycle = p.solver.level_count();  // one check at every level
    int calls = 0;
    const size_t mark = log_size();
    int cycles = -1;
    const float r = p.solve(10, 0.0f, &cycles, [&] { return ++calls > per_cycle; });
    EXPECT_EQ(calls, per_cycle + 1);
    EXPECT_EQ(cycles, 0);
    EXPECT_EQ(r, FLT_MAX);
    EXPECT_EQ(p.x.infnorm(), 0.0f);
    EXPECT_EQ(log_lines_since(mark), std::vector<std::string>{"Solver aborted!"});
}

TEST(MultigridSolve, IncompatibleClosedBoxEndsAfterThreeRises) {
    // A host's digit-grouping locale must not reach the residual lines.
    const test::GlobalGroupingLocale grouping;
    for (bool log : {true, false}) {
        Problem p({18, 18, 18}, {1, 1, 1, 1, 1, 1}, log);
        p.b.fill(10.0f);  // residuals above ten, where a grouping locale would show
        const size_t mark = log_size();
        int cycles = 0;
        p.solve(12, 1e-6f, &cycles);
        const std::vector<std::string> lines = log_lines_since(mark);
        if (!log) {
            EXPECT_EQ(cycles, 12);
            EXPECT_TRUE(lines.empty());
            continue;
        }
        EXPECT_EQ(cycles, 4);
        ASSERT_EQ(lines.size(), 4u);
        for (int n = 0; n < 3; ++n) {
            const std::string head = "MS #" + std::to_string(n + 2) + " new = ";
            EXPECT_EQ(lines[n].rfind(head, 0), 0u) << lines[n];
            // The risen residual comes first, the one before it second.
            std::istringstream in(lines[n].substr(head.size()));
            in.imbue(std::locale::classic());
            EXPECT_EQ(lines[n].find(','), std::string::npos) << lines[n];
            float now = 0, before = 0;
            std::string prev_word, eq;
            in >> now >> prev_word >> eq >> before;
            EXPECT_EQ(prev_word, "prev");
            EXPECT_GT(now, before) << lines[n];
        }
        EXPECT_EQ(lines[3], "MS: bad convergence, aborting");
    }
}

TEST(MultigridSolve, DimensionChecks) {
    Problem p({20, 16, 12}, {0, 0, 0, 0, 0, 0});
    FieldT<float> other(20, 16, 13);
    int cycles = 0;
    try {
        p.solver.solve(p.x, other, &cycles, 2, 0.0f, {});
        FAIL() << "no exception";
    } catch (const FieldDimensionMismatchException& e) {
        EXPECT_NE(std::string(e.what()).find("multigrid_solver3d.cpp:162"), std::string::npos);
    }
    EXPECT_THROW(p.solver.solve(other, other, &cycles, 2, 0.0f, {}),
                 FieldDimensionMismatchException);

    // Levels built for another grid than the work field's would not match x.
    MultigridSolver3D s(false);
    FieldT<float> work(20, 16, 12), buffer, x(20, 16, 12), b(20, 16, 12);
    s.allocateLevels(16, 16, 12, work, buffer);
    EXPECT_THROW(s.solve(x, b, &cycles, 2, 0.0f, {}), FieldDimensionMismatchException);
}

TEST(MultigridSolve, GridWithoutInteriorHasNothingToSolve) {
    Problem p({9, 9, 2}, {1, 1, 1, 1, 1, 1});
    p.b.fill(1.0f);
    int cycles = 0;
    EXPECT_EQ(p.solve(3, 0.0f, &cycles), 0.0f);
    EXPECT_EQ(cycles, 1);
}
