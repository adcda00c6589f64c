// The GPU multigrid solver against its CPU twin on the emulated device: the
// same hierarchy, the same cycle counts, stops and log lines, and solutions
// that agree within float rounding (the device relaxes in float).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <cuda_emulation.h>

#include "Core/math/cuda_field.h"
#include "Core/math/cuda_multigrid_solver3d.h"
#include "Core/math/field.h"
#include "Core/math/multigrid_solver3d.h"
#include "Core/util/common/exception.h"
#include "tests/support/cuda_test_env.h"
#include "tests/support/log_capture.h"

using namespace nbx;

namespace {

using Modes = std::array<int, 6>;

// Fills the cells inside the outer shell with uniform values from -1 to 1 and leaves the shell at
// zero. The seed and the loop order fix the field, so one call gives a source that both solvers
// can share. Each dimension must be at least 3, because the mean divides by the number of inner
// cells: a 15 x 12 x 9 grid has 13 * 10 * 7 = 910 of them.
FieldT<float> random_interior(Int3 n, unsigned seed, bool zero_mean) {
    FieldT<float> f(n);
    f.fill(0.0f);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    double sum = 0.0;
    for (int k = 1; k < n.z - 1; ++k)
        for (int j = 1; j < n.y - 1; ++j)
            for (int i = 1; i < n.x - 1; ++i) sum += f(i, j, k) = d(rng);
    const float mean = static_cast<float>(sum / ((n.x - 2) * (n.y - 2) * (n.z - 2)));
    // Taking the mean off makes the source sum to zero up to float rounding, which a box closed on
    // all six sides needs to have a solution.
    if (zero_mean)
        for (int k = 1; k < n.z - 1; ++k)
            for (int j = 1; j < n.y - 1; ++j)
                for (int i = 1; i < n.x - 1; ++i) f(i, j, k) -= mean;
    return f;
}

// What one solve leaves behind, held on the host for either solver so the tests can compare field
// by field. The -1 is no valid cycle count and shows up if a solver never writes one.
struct Outcome {
    float norm = 0.0f;
    int cycles = -1;
    FieldT<float> x;
    std::vector<std::string> log;
};

Outcome solve_cpu(const FieldT<float>& b, const Modes& modes, int max_cycles, float tolerance) {
    const Int3 n = b.dims();
    MultigridSolver3D solver(true);
    // The modes are set before the levels are allocated and the solve runs, in the same order as
    // in solve_gpu.
    std::copy(modes.begin(), modes.end(), solver.boundary_mode);
    FieldT<float> x(n), rhs(n), work(n), buffer;
    x.fill(0.0f);
    // The solver works on its own copy, so the caller's b stays the same for the other solver.
    rhs.copy_from(b);
    solver.allocateLevels(n.x, n.y, n.z, work, buffer);
    Outcome o;
    // Opened only after allocateLevels, so the captured lines are those of the solve alone.
    test::LogCapture log;
    o.norm = solver.solve(x, rhs, &o.cycles, max_cycles, tolerance, {});
    o.log = log.lines();
    o.x = std::move(x);
    return o;
}

Outcome solve_gpu(const FieldT<float>& b, const Modes& modes, int max_cycles, float tolerance) {
    const Int3 n = b.dims();
    CUDAMultigridSolver3D solver(true);
    std::copy(modes.begin(), modes.end(), solver.boundary_mode);
    CUDAField x, rhs, work;
    x.resize(n);
    // Both solvers must start from the same zero guess, or their results after a few cycles could
    // not be compared.
    x.zero();
    rhs.upload(b);
    work.resize(n);
    solver.allocateLevels(n.x, n.y, n.z, work);
    Outcome o;
    test::LogCapture log;
    o.norm = solver.solve(x, rhs, &o.cycles, max_cycles, tolerance, {});
    o.log = log.lines();
    // The solution comes back to a host field, where largest_difference can read it cell by cell.
    x.download(o.x);
    return o;
}

// Gives the largest absolute difference over all cells, shell included, and in scale the largest
// magnitude in a, which turns a relative tolerance into an absolute one. Both fields must have the
// same dimensions, as only those of a are read.
float largest_difference(const FieldT<float>& a, const FieldT<float>& b, float* scale) {
    float d = 0.0f, m = 0.0f;
    for (int k = 0; k < a.nz(); ++k)
        for (int j = 0; j < a.ny(); ++j)
            for (int i = 0; i < a.nx(); ++i) {
                d = std::max(d, std::fabs(a(i, j, k) - b(i, j, k)));
                m = std::max(m, std::fabs(a(i, j, k)));
            }
    *scale = m;
    return d;
}

// The words of a log line without its numbers: the convergence lines of the
// two sides differ only in the float digits.
std::string shape_of(const std::string& line) {
    std::string out;
    for (char c : line) {
        // The e of an exponent counts as part of a number, so 1.5e-05 becomes a single #. The
        // letter e in words is replaced too: "cycle 12" gives "cycl# #". That does no harm while
        // both lines go through this function.
        const bool digit = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == '-' || c == '+';
        if (!digit) out += c;
        else if (out.empty() || out.back() != '#') out += '#';
    }
    return out;
}

class CudaMultigrid : public test::EmulatedDevices {};

}  // namespace

TEST_F(CudaMultigrid, LevelsAreTheCpuSolversAndANewGridFreesTheOldOnes) {
    // The small grids test the ends of the coarsening: 3 x 3 x 3 has a single inner cell and 2 x 9
    // x 9 has none.
    for (Int3 n : {Int3{100, 50, 30}, Int3{66, 66, 66}, Int3{3, 3, 3}, Int3{2, 9, 9}}) {
        MultigridSolver3D cpu(false);
        FieldT<float> work(n), buffer;
        cpu.allocateLevels(n.x, n.y, n.z, work, buffer);
        CUDAMultigridSolver3D gpu(false);
        CUDAField gwork;
        gwork.resize(n);
        gpu.allocateLevels(n.x, n.y, n.z, gwork);
        ASSERT_EQ(gpu.level_count(), cpu.level_count());
        for (int k = 0; k < cpu.level_count(); ++k) {
            EXPECT_EQ(gpu.level_dims(k), cpu.level_dims(k)) << k;
            EXPECT_EQ(gpu.level_spacing(k), cpu.level_spacing(k)) << k;
        }
        // Three fields per coarse level and the scratch of the norm.
        EXPECT_EQ(cudaemu::live_allocations(), 3u * (cpu.level_count() - 1) + 1u);
        // Five levels are expected for 20 cells a side, so four coarse ones with three fields
        // each, plus gwork, make 13. Levels kept from the first grid would raise the count.
        gpu.allocateLevels(20, 20, 20, gwork);
        EXPECT_EQ(cudaemu::live_allocations(), 3u * 4u + 1u) << "the old levels are gone";
        // The one allocation that remains is gwork, which belongs to the test and not to the
        // solver.
        gpu.freeLevels();
        EXPECT_EQ(cudaemu::live_allocations(), 1u);
    }
}

struct SolveCase {
    Int3 grid;
    Modes modes;
};

class CudaMultigridSolve : public CudaMultigrid, public ::testing::WithParamInterface<SolveCase> {};

// Cycle for cycle the same stop, and a solution within float rounding of
// the CPU's.
TEST_P(CudaMultigridSolve, AgreesWithTheCpuSolver) {
    const SolveCase& c = GetParam();
    // Only a box with mode 1 on all six sides gets a zero-mean source; one side of another mode,
    // as in {1, 1, 1, 1, 1, 0}, keeps the random mean.
    const bool closed = std::all_of(c.modes.begin(), c.modes.end(), [](int m) { return m == 1; });
    const FieldT<float> b = random_interior(c.grid, 5, closed);
    for (int max_cycles : {1, 3, 30}) {
        const Outcome cpu = solve_cpu(b, c.modes, max_cycles, 1e-4f);
        const Outcome gpu = solve_gpu(b, c.modes, max_cycles, 1e-4f);
        EXPECT_EQ(gpu.cycles, cpu.cycles) << max_cycles;
        // With a single cycle no norm is taken and FLT_MAX stands in its place, so a relative
        // tolerance would mean nothing here.
        if (max_cycles == 1) EXPECT_EQ(gpu.norm, FLT_MAX);
        else EXPECT_NEAR(gpu.norm, cpu.norm, 1e-3f * cpu.norm + 1e-7f) << max_cycles;
        float scale = 0.0f;
        const float d = largest_difference(gpu.x, cpu.x, &scale);
        // Two all-zero solutions would pass the next check with a limit of zero, so a real
        // solution is required first.
        EXPECT_GT(scale, 0.0f);
        EXPECT_LE(d, 2e-5f * scale) << max_cycles;
        EXPECT_EQ(gpu.log, cpu.log) << max_cycles;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Grids, CudaMultigridSolve,
    ::testing::Values(SolveCase{{18, 16, 12}, {0, 0, 0, 0, 0, 0}},
                      SolveCase{{17, 13, 11}, {0, 0, 0, 0, 0, 0}},
                      SolveCase{{17, 14, 11}, {1, 1, 1, 1, 1, 0}},
                      SolveCase{{15, 12, 9}, {1, 1, 1, 1, 1, 1}},
                      SolveCase{{3, 9, 4}, {0, 1, 0, 1, 0, 1}}));

// An all-closed box with a constant source cannot be solved: both sides
// give up at the same cycle with the same lines.
TEST_F(CudaMultigrid, IncompatibleClosedBoxGivesUpLikeTheCpu) {
    FieldT<float> b(14, 12, 10);
    b.fill(1.0f);
    const Modes closed{1, 1, 1, 1, 1, 1};
    const Outcome cpu = solve_cpu(b, closed, 40, 1e-6f);
    const Outcome gpu = solve_gpu(b, closed, 40, 1e-6f);
    EXPECT_EQ(gpu.cycles, cpu.cycles);
    // The sizes must match and the log must hold a line before back() and the indexed loop below
    // may run, hence the asserts.
    ASSERT_EQ(gpu.log.size(), cpu.log.size());
    ASSERT_FALSE(cpu.log.empty());
    EXPECT_EQ(gpu.log.back(), "MS: bad convergence, aborting");
    for (size_t l = 0; l < cpu.log.size(); ++l) EXPECT_EQ(shape_of(gpu.log[l]), shape_of(cpu.log[l]));
}

TEST_F(CudaMultigrid, OneCycleTakesNoNorm) {
    const Int3 n{12, 10, 9};
    const FieldT<float> b = random_interior(n, 9, false);
    CUDAMultigridSolver3D solver(true);
    CUDAField x, rhs, work;
    x.resize(n);
    x.zero();
    rhs.upload(b);
    work.resize(n);
    solver.allocateLevels(n.x, n.y, n.z, work);
    // Reset after the upload and the allocation, so that only copies made by the solve are
    // counted.
    cudaemu::reset_counters();
    int cycles = 0;
    EXPECT_EQ(solver.solve(x, rhs, &cycles, 1, 1e-3f, {}), FLT_MAX);
    EXPECT_EQ(cycles, 1);
    EXPECT_EQ(cudaemu::call_count("cudaMemcpy"), 0u) << "no reduction read back";
}

TEST_F(CudaMultigrid, AbortAndDimensionFailures) {
    const Int3 n{12, 10, 9};
    CUDAMultigridSolver3D solver(true);
    CUDAField x, rhs, work, other;
    x.resize(n);
    x.zero();
    rhs.resize(n);
    rhs.zero();
    work.resize(n);
    // Differs from the solver's grid in z alone, so a check of x and y would not catch it.
    other.resize(12, 10, 8);
    int cycles = 0;
    // No levels yet.
    EXPECT_THROW(solver.solve(x, rhs, &cycles, 2, 0.0f, {}), FieldDimensionMismatchException);
    solver.allocateLevels(n.x, n.y, n.z, work);
    try {
        solver.solve(x, other, &cycles, 2, 0.0f, {});
        ADD_FAILURE() << "no exception";
    } catch (const FieldDimensionMismatchException& e) {
        // The message carries the source position of the throw, which tells this check from others
        // of the same type. Moving that line in the solver means changing the number here.
        EXPECT_NE(std::string(e.what()).find("cuda_multigrid_solver3d.cpp:143"), std::string::npos)
            << e.what();
    }
    try {
        // The callback asks for an abort whenever it is called, so the solve must end in the
        // exception.
        solver.solve(x, rhs, &cycles, 2, 0.0f, [] { return true; });
        ADD_FAILURE() << "no exception";
    } catch (const AbortException& e) {
        EXPECT_NE(std::string(e.what()).find("cuda_multigrid_solver3d.cpp:216"), std::string::npos)
            << e.what();
    }
    // Checked after the throw, so the callback must be dropped on the exception path as well.
    EXPECT_FALSE(solver.abort_callback) << "the callback belongs to the call";
}
