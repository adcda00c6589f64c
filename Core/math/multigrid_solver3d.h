#pragma once
// Geometric multigrid for the pressure Poisson equation on a CPU voxel grid.
//
// Grid convention on every level: a one-cell border, interior indices
// 1 .. n-2 per axis. Index 1 sits h from the low border; the last interior
// cell n-2 sits s (the axis's spacing) from the high border, so grids of any
// size coarsen without padding. Right-hand sides are stored pre-multiplied by
// h^2; with s = h the operator is the 7-point Laplacian 6*x_c - sum(x_n).
#include <array>
#include <atomic>
#include <cfloat>
#include <functional>
#include <locale>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "Core/math/field.h"
#include "Core/math/types/geometry.h"
#include "Core/math/grid/multigrid_cells.h"
#include "Core/util/system/log.h"

// Weights of the non-uniform 7-point operator of one level: node spacing h,
// and per axis the distance s from the last interior cell to the high border.
// A neighbour across an axis on which the cell is last weighs
//   far  = 2/((h+s)*s)   (the border cell, s away)
//   near = 2/((h+s)*h)   (the interior cell, h away);
// the diagonals are named by the axes on which the cell is last.
struct RBGSStencil {
    double neighbours;      // 6
    double inv_neighbours;  // 1/6
    double h2;
    double inv_h2;
    double wx_far, wx_near;
    double wy_far, wy_near;
    double wz_far, wz_near;
    double diag_x, diag_y, diag_z;
    double diag_yz, diag_xz, diag_xy;
    double diag_xyz;
    double inv_diag_x, inv_diag_y, inv_diag_z;
    double inv_diag_yz, inv_diag_xz, inv_diag_xy;
    double inv_diag_xyz;

    RBGSStencil(double h, double sx, double sy, double sz);
};

namespace nbx {

class PartTeamBarrier;

// The float form of an RBGSStencil that the device relaxation and residual
// kernels take by value (64 bytes): centre, rhs_scale, neighbour_weight, the
// six near and far weights and the seven last_* entries (RBGSWeights).
struct RBGSCoeffs : RBGSWeights<float> {
    // centre 1/6, rhs_scale 1/h^2, last_* the reciprocal diagonals.
    static RBGSCoeffs relaxation(const RBGSStencil& s);
    // centre 6, rhs_scale h^2, last_* the diagonals.
    static RBGSCoeffs residual(const RBGSStencil& s);
};
// Both fillings of one stencil in a precision of choice (the CPU loops use
// double).
template <class T>
RBGSWeights<T> rbgs_weights(const RBGSStencil& s, bool relaxation);
extern template RBGSWeights<float> rbgs_weights<float>(const RBGSStencil&, bool);
extern template RBGSWeights<double> rbgs_weights<double>(const RBGSStencil&, bool);
static_assert(sizeof(RBGSCoeffs) == 64, "kernel argument layout");

// One level of the multigrid hierarchy: its field size (interior plus a
// one-cell border) and per axis the distance s from its last interior node
// to the high border, in finest cells.
struct MultigridLevel {
    Int3 dims;
    std::array<double, 3> spacing;
};
// The levels of both solvers for a grid of `cells` (border included): the
// interior halves per level, a size below 2 becoming 1, until it is 1 on
// every axis; level 0 has spacing (1, 1, 1), and level k+1 adds 2^k on the
// axes whose interior at level k is odd and not 1. A grid without interior
// cells has the one level.
std::vector<MultigridLevel> multigrid_levels(Int3 cells);

// The cycle loop of both solvers, so that they stop, log and count alike.
// `v_cycle` runs one V(2,2) cycle on level 0 and takes the level-0
// residual after it; `norm` gives its infinity norm; `zero_x`
// clears the solution. Cycles run until the norm is at most `tolerance` or
// max_cycles ran; the norm is taken only while another cycle may follow, so
// a last cycle costs no reduction. A third rise of the norm ("MS #" lines
// at level 0) gives up with "MS: bad convergence, aborting"; an abort
// request after a cycle ends the loop with "Solver aborted!". Without any
// cycle (or with a tolerance of FLT_MAX or NaN) the solution is 0. Returns
// the last norm taken, FLT_MAX when none was; cycle_count holds the cycles.
template <class VCycle, class Norm, class ZeroX>
float run_multigrid_cycles(bool log_convergence, int& cycle_count, int max_cycles, float tolerance,
                           const std::function<bool()>& abort, VCycle&& v_cycle, Norm&& norm,
                           ZeroX&& zero_x) {
    cycle_count = 0;
    float residual_norm = FLT_MAX;
    if (!(tolerance < FLT_MAX)) {
        zero_x();
        return residual_norm;
    }
    float previous = FLT_MAX;
    int rises = 0;
    while (cycle_count < max_cycles) {
        if (log_convergence && cycle_count > 0) {
            if (residual_norm > previous) {
                std::ostringstream line;
                line.imbue(std::locale::classic());  // a host locale must not group digits
                line << "MS #" << cycle_count << " new = " << residual_norm
                     << " prev = " << previous;
                log_message(line.str(), 0);
                if (rises == 2) {
                    log_message("MS: bad convergence, aborting", 0);
                    break;
                }
                ++rises;
            }
            previous = residual_norm;
        }
        v_cycle();
        if (abort && abort()) {
            log_message("Solver aborted!", 0);
            break;
        }
        if (cycle_count + 1 < max_cycles) residual_norm = norm();
        ++cycle_count;
        if (!(residual_norm > tolerance)) break;
    }
    if (cycle_count == 0) zero_x();
    return residual_norm;
}

// Chooses the instruction set of the relaxation and residual loops: 0 plain,
// 1 AVX2, 2 AVX-512, capped at what the processor has; a negative value
// returns to the automatic choice, the set that relaxes fastest on this
// processor (measured once per process on first use). Returns the set in
// use. All sets give the same bits; tests use this to check that.
int multigrid_instruction_set(int wanted);

}  // namespace nbx

class MultigridSolver3D {
public:
    // x-low, x-high, y-low, y-high, z-low, z-high: 1 = zero normal gradient
    // (the border plane copies the adjacent interior plane), anything else =
    // the border plane is 0. The owner sets them before each projection.
    int boundary_mode[6] = {0, 0, 0, 0, 0, 0};
    // Installed only for the duration of solve(); true requests an abort.
    std::function<bool()> abort_callback;
    // Cycles completed in the current solve.
    int cycle_count = 0;

    explicit MultigridSolver3D(bool log_convergence);
    ~MultigridSolver3D();
    MultigridSolver3D(const MultigridSolver3D&) = delete;
    MultigridSolver3D& operator=(const MultigridSolver3D&) = delete;

    // Builds the level hierarchy for a grid of nx*ny*nz cells (border
    // included). `work` is the level-0 work field (the residual that the
    // restriction reads, the correction that the prolongation spreads) and
    // must have those
    // dimensions; all coarse levels are views into `buffer`, which is grown
    // when too small and must outlive the levels. A zero size only releases
    // the old levels.
    void allocateLevels(int nx, int ny, int nz, nbx::FieldT<float>& work,
                        nbx::FieldT<float>& buffer);
    void freeLevels();

    // V(2,2) cycles on x (the initial guess) for the right-hand side b until
    // the residual's infinity norm is at most `tolerance` or max_cycles ran.
    // Writes the cycles run to *cycles; returns the last norm computed
    // (FLT_MAX when none was).
    float solve(nbx::FieldT<float>& x, nbx::FieldT<float>& b, int* cycles, int max_cycles,
                float tolerance, std::function<bool()> abort);

    // Whether every cell of the solution is finite after the last solve (a
    // NaN or an infinite pressure would carry into every face it touches):
    // taken while each cycle's residual is, so the caller needs no pass of
    // its own.
    bool solution_finite() const { return solution_finite_.load(std::memory_order_relaxed); }

    // Inspection of the hierarchy.
    int level_count() const { return static_cast<int>(r_.size()); }
    nbx::Int3 level_dims(int level) const;
    const std::array<double, 3>& level_spacing(int level) const { return spacing_[level]; }

private:
    std::mutex mutex_;
    bool log_convergence_;
    std::vector<nbx::FieldT<float>*> x_, b_, r_;
    std::vector<std::array<double, 3>> spacing_;
    std::vector<std::unique_ptr<nbx::FieldT<float>>> views_;  // levels >= 1
    nbx::Int3 grid_{0, 0, 0};

    // A thread's part of a team working one V-cycle (thread 0 of 1 alone).
    struct TeamPart {
        int thread;
        int threads;
        // The barrier of threads fewer than their team's (grid_loops.h).
        nbx::PartTeamBarrier* part;
        // The thread's contiguous share [begin, end) of count items.
        int begin(int count) const;
        int end(int count) const;
        // Waits for the team; nothing alone.
        void barrier() const;
    };
    // An abort request noted inside a V-cycle's team.
    std::atomic<bool> aborted_{false};
    // The bits of the level-0 residual's infinity norm, which the team
    // takes while it computes the residual that ends a cycle.
    std::atomic<uint32_t> norm_bits_{0};
    // Cleared by any thread that meets a cell of the solution that is not
    // finite while it takes the cycle's residual.
    std::atomic<bool> solution_finite_{true};
    void note_norm(float largest);
    float residual_norm() const;

    // The barriers of the levels worked by fewer threads than the level
    // above them, for the cycle running.
    nbx::PartTeamBarrier* level_barriers_ = nullptr;
    // The threads that work a level: one for every share of planes that
    // holds its deepest pass, one below kTeamLevelCells.
    int level_threads(int level) const;

    void release_levels();
    // One V(2,2) cycle on level 0, then the level-0 residual's infinity
    // norm and whether the solution is finite. The residual itself is not
    // kept: nothing reads it but its norm.
    void vCycle();
    void cycle(int level, const TeamPart& team);
    void visitLevel(int level, const TeamPart& team);
    // What a level's smoothing leaves done besides: the level's borders, or
    // the residual for the restriction (restricted, and the next level's
    // solution cleared), or the cycle's residual (level 0, with its norm).
    enum class After { borders, restriction, residual };
    // `sweeps` red-black sweeps of a level, then what `after` asks. The
    // residuals are done only where the team's shares allow them in the
    // smoothing's last pass: returns whether they were (residual() is then
    // not needed).
    // With prolongation_first the pass begins with the prolongation into
    // the level (split_pass_fits for two more half-sweeps).
    bool smooth(int level, int sweeps, const TeamPart& team, After after,
                bool prolongation_first = false);
    void clear_coarse_solution(int level, const TeamPart& team);
    void borderConditions(nbx::FieldT<float>& f, const TeamPart& team);
    void residual(int level, bool for_restriction, const TeamPart& team);
    void restrictPlane(int level, int z);
    void prolongateCorrection(int level, const TeamPart& team);
    // The prolongation of level + 1's solution into a level, plane by plane.
    struct Prolongation {
        const nbx::FieldT<float>& coarse;
        nbx::FieldT<float>& r;
        nbx::FieldT<float>& x;
        nbx::Int3 f;
        int nx, ny, nz, cnz;
        float wx, wy, wz;
        Prolongation(MultigridSolver3D& solver, int level);
        void landing_plane(int cz) const;
        void between_plane(int z) const;
        void plane_step(int step, int k) const;
    };
    // Whether a level's planes can be worked by the team in passes of
    // `levels` half-sweeps with one barrier.
    bool split_pass_fits(int level, int levels, const TeamPart& team) const;
    nbx::Int3 coarsening(int level) const;
};
