/*
 * Solves a Poisson system on device fields by repeated multigrid cycles. allocateLevels must run
 * first: it builds the coarse fields and borrows the caller's work field as the level-0 residual,
 * while solve lends x and b to level 0 for one call. Each cycle smooths, restricts the residual
 * into the next level's right-hand side, recurses, then adds the interpolated correction and
 * smooths again. The residual field of a level doubles as the buffer for that correction, so its
 * contents last only until prolongation.
 */
#include "Core/math/cuda_multigrid_solver3d.h"

#include <cstdint>
#include <utility>

#include "Core/math/cuda_field_kernels.h"
#include "Core/math/cuda_multigrid_kernels.h"
#include "Core/math/multigrid_solver3d.h"
#include "Core/util/common/exception.h"

using nbx::CUDAField;

namespace {

constexpr const char* kSource = __FILE__;
constexpr int kLineSolve = 143;
constexpr int kLineAbort = 216;
constexpr int kScratchFloats = 1024;  // one partial per block of the norm

}  // namespace

CUDAMultigridSolver3D::CUDAMultigridSolver3D(bool log_convergence)
    : log_convergence_(log_convergence) {}

CUDAMultigridSolver3D::~CUDAMultigridSolver3D() { freeLevels(); }

void CUDAMultigridSolver3D::freeLevels() {
    // These lists only point at fields, so clearing them leaves the caller's work field intact;
    // owned_ alone deletes the coarse ones.
    x_.clear();
    b_.clear();
    r_.clear();
    spacing_.clear();
    owned_.clear();
    grid_ = {0, 0, 0};
}

void CUDAMultigridSolver3D::allocateLevels(int nx, int ny, int nz, CUDAField& work) {
    freeLevels();
    if (nx <= 0 || ny <= 0 || nz <= 0) return;
    scratch_.resize(kScratchFloats, 1, 1);
    const std::vector<nbx::MultigridLevel> levels = nbx::multigrid_levels(nbx::Int3{nx, ny, nz});
    const size_t count = levels.size();
    x_.assign(count, nullptr);
    b_.assign(count, nullptr);
    r_.assign(count, nullptr);
    spacing_.resize(count);
    r_[0] = &work;
    try {
        for (size_t k = 0; k < count; ++k) {
            spacing_[k] = levels[k].spacing;
            if (k == 0) continue;
            CUDAField** lists[3] = {&x_[k], &b_[k], &r_[k]};
            for (CUDAField** slot : lists) {
                // Growing owned_ moves only the unique_ptrs, so addresses already stored in the
                // lists stay valid.
                owned_.push_back(std::make_unique<CUDAField>());
                owned_.back()->resize(levels[k].dims);
                owned_.back()->pitched_ptr();  // the memory now, not in the first cycle
                *slot = owned_.back().get();
            }
        }
        scratch_.pitched_ptr();
    } catch (...) {
        freeLevels();
        throw;
    }
    grid_ = {nx, ny, nz};
}

void CUDAMultigridSolver3D::apply_border_conditions(CUDAField& field) const {
    const int* m = boundary_mode;
    field.apply_border_conditions(m[0], m[1], m[2], m[3], m[4], m[5]);
}

float CUDAMultigridSolver3D::solve(CUDAField& x, CUDAField& b, int* cycles, int max_cycles,
                                   float tolerance, std::function<bool()> abort) {
    // The empty test comes first because r_[0] is dereferenced after it.
    if (r_.empty() || x.dims() != b.dims() || x.dims() != r_[0]->dims() || x.dims() != grid_)
        throw nbx::FieldDimensionMismatchException(kSource, kLineSolve);

    // The level-0 entries and the callback belong to this call only, also
    // when a cycle throws.
    struct Scope {
        CUDAMultigridSolver3D& s;
        ~Scope() {
            s.x_[0] = nullptr;
            s.b_[0] = nullptr;
            s.abort_callback = nullptr;
        }
    } scope{*this};
    abort_callback = std::move(abort);
    x_[0] = &x;
    b_[0] = &b;
    const float residual_norm = nbx::run_multigrid_cycles(
        log_convergence_, cycle_count, max_cycles, tolerance, abort_callback,
        [&] {
            cycle(0, 1, 2, 2);
            residual(0);
            // The residual kernel writes interior cells only, while the norm reads the whole
            // field; border values left by prolongation would otherwise count.
            nbx::cuda_set_border_layers(*r_[0], 0.0f, 0);
        },
        [&] { return nbx::cuda_reduce_infnorm(*r_[0], &scratch_); }, [&] { x.zero(); });
    if (cycles) *cycles = cycle_count;
    return residual_norm;
}

void CUDAMultigridSolver3D::cycle(int level, int visits, int pre, int post) {
    if (abort_callback && abort_callback()) throw nbx::AbortException(kSource, kLineAbort);
    if (level >= level_count() - 1) {
        smooth(level, 1);
        return;
    }
    smooth(level, pre);
    residual(level);
    nbx::cuda_mg_restrict(*b_[level + 1], *r_[level]);
    // The coarse unknown is a correction to the fine x, so it starts from zero and not from the
    // previous cycle's result.
    x_[level + 1]->zero();
    for (int v = 0; v < visits; ++v) cycle(level + 1, visits, pre, post);
    // The last sweep set the borders before relaxing, so they are renewed from the final interior
    // before interpolation reads them.
    apply_border_conditions(*x_[level + 1]);
    const std::array<double, 3>& sf = spacing_[level];
    const std::array<double, 3>& sc = spacing_[level + 1];
    // With distances to the high border of 1 (fine) and 2 (coarse), the weight is 1 - 1/2 = 0.5;
    // equal distances give 0.
    nbx::cuda_mg_prolongate(*r_[level], *x_[level + 1], 1.0 - sf[0] / sc[0], 1.0 - sf[1] / sc[1],
                            1.0 - sf[2] / sc[2]);
    nbx::cuda_axpy(*x_[level], 1.0f, *r_[level], *x_[level]);
    smooth(level, post);
}

void CUDAMultigridSolver3D::smooth(int level, int sweeps) {
    const std::array<double, 3>& s = spacing_[level];
    // Node spacing doubles per level: level 3 gives h = 8.
    nbx::cuda_mg_redblack_lgs(sweeps, *x_[level], *b_[level],
                              static_cast<double>(int64_t(1) << level), s[0], s[1], s[2], *this);
}

void CUDAMultigridSolver3D::residual(int level) {
    const std::array<double, 3>& s = spacing_[level];
    apply_border_conditions(*x_[level]);
    nbx::cuda_mg_redblack_lr(*r_[level], *x_[level], *b_[level],
                             static_cast<double>(int64_t(1) << level), s[0], s[1], s[2]);
}
