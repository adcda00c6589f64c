#pragma once
// Geometric multigrid for the pressure Poisson equation on a CUDA device:
// the device twin of MultigridSolver3D (Core/math/multigrid_solver3d.h),
// with the same level hierarchy, spacings, boundary modes, V(2,2) cycle,
// stopping rule and log lines. Every level lives in CUDAFields on the calling
// thread's current device and every grid pass is a kernel of
// Core/math/cuda_multigrid_kernels. The relaxation runs in float (the CPU
// solver's in double), so results agree with the CPU's within float
// rounding.
//
// Used by one thread at a time (the simulation thread); no lock.
#include <array>
#include <functional>
#include <memory>
#include <vector>

#include "Core/math/cuda_field.h"
#include "Core/math/types/geometry.h"

class CUDAMultigridSolver3D {
public:
    // x-low, x-high, y-low, y-high, z-low, z-high: 1 = zero normal gradient,
    // anything else = the border layer is 0 (as MultigridSolver3D).
    int boundary_mode[6] = {0, 0, 0, 0, 0, 0};
    // Installed only for the duration of solve(); true requests an abort.
    std::function<bool()> abort_callback;
    // Cycles completed in the current solve.
    int cycle_count = 0;

    explicit CUDAMultigridSolver3D(bool log_convergence);
    ~CUDAMultigridSolver3D();
    CUDAMultigridSolver3D(const CUDAMultigridSolver3D&) = delete;
    CUDAMultigridSolver3D& operator=(const CUDAMultigridSolver3D&) = delete;

    // Builds the level hierarchy for a grid of nx*ny*nz cells (border
    // included) after freeing the old one. `work` is the level-0 residual
    // field (the caller's, of those dimensions); the coarse levels are
    // device fields of the solver's own, allocated here. A zero size only
    // frees. A CUDA failure (out of memory) frees what was made and raises.
    void allocateLevels(int nx, int ny, int nz, nbx::CUDAField& work);
    // Deletes the coarse levels (their device memory goes) and forgets the
    // level-0 work field.
    void freeLevels();

    // As MultigridSolver3D::solve, on device fields of the grid's size:
    // V(2,2) cycles on x for the right-hand side b until the residual's
    // infinity norm is at most `tolerance` or max_cycles ran. Raises
    // FieldDimensionMismatchException when the sizes differ or no levels
    // are built, AbortException when the callback asks during a cycle.
    float solve(nbx::CUDAField& x, nbx::CUDAField& b, int* cycles, int max_cycles, float tolerance,
                std::function<bool()> abort);

    // Inspection of the hierarchy.
    int level_count() const { return static_cast<int>(r_.size()); }
    nbx::Int3 level_dims(int level) const { return r_[level]->dims(); }
    const std::array<double, 3>& level_spacing(int level) const { return spacing_[level]; }

private:
    bool log_convergence_;
    nbx::CUDAField scratch_;  // the partials of the residual norm
    std::vector<nbx::CUDAField*> x_, b_, r_;
    std::vector<std::array<double, 3>> spacing_;
    std::vector<std::unique_ptr<nbx::CUDAField>> owned_;  // levels >= 1
    nbx::Int3 grid_{0, 0, 0};

    void cycle(int level, int visits, int pre, int post);
    void smooth(int level, int sweeps);
    void residual(int level);
    void apply_border_conditions(nbx::CUDAField& field) const;
};
