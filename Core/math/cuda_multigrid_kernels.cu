// Multigrid kernel unit: red-black relaxation, residual, restriction and
// prolongation of the GPU multigrid solver, and their launchers (declared in
// cuda_multigrid_kernels.h). The cells compute what the CPU solver's cells
// compute (Core/math/grid/multigrid_cells.h), in float.
#include "Core/math/cuda_multigrid_kernels.h"

#include "Core/math/cuda_field.h"
#include "Core/math/cuda_field_kernels.h"
#include "Core/math/grid/cuda_launch_config.h"
#include "Core/math/cuda_multigrid_solver3d.h"
#include "Core/math/grid/cuda_thread_cells.h"
#include "Core/math/grid/multigrid_cells.h"
#include "Core/math/multigrid_solver3d.h"
#include "Core/util/kernel_containers.h"

namespace nbx {

// =====================================================================================
// Device code
// =====================================================================================

// Kernel tags of the two stencil fillings: relaxation (phases 0 and 1, the
// two colours) and residual (phase 2).
struct LGSstencil {};
struct LRstencil {};

namespace {

// The value of a stencil phase at cell (i, j, k), for a cell that is last
// along the axes LX, LY, LZ.
template <int Phase, bool LX, bool LY, bool LZ>
__device__ inline float stencil_at(const CUDAFieldPtr& x, const CUDAFieldPtr& b, int i, int j,
                                   int k, const RBGSWeights<float>& w) {
    const multigrid_cell::Around<float> a{x(i - 1, j, k), x(i + 1, j, k), x(i, j - 1, k),
                                          x(i, j + 1, k), x(i, j, k - 1), x(i, j, k + 1)};
    if constexpr (Phase == 2)
        return multigrid_cell::residual<LX, LY, LZ>(x(i, j, k), b(i, j, k), a, w);
    else
        return multigrid_cell::relaxed<LX, LY, LZ>(b(i, j, k), a, w);
}

// The same with the last axes given at run time: bit 0 x, bit 1 y, bit 2 z.
template <int Phase>
__device__ inline float stencil_at(const CUDAFieldPtr& x, const CUDAFieldPtr& b, int i, int j,
                                   int k, const RBGSWeights<float>& w, int last) {
    switch (last) {
        case 0:
            return stencil_at<Phase, false, false, false>(x, b, i, j, k, w);
        case 1:
            return stencil_at<Phase, true, false, false>(x, b, i, j, k, w);
        case 2:
            return stencil_at<Phase, false, true, false>(x, b, i, j, k, w);
        case 3:
            return stencil_at<Phase, true, true, false>(x, b, i, j, k, w);
        case 4:
            return stencil_at<Phase, false, false, true>(x, b, i, j, k, w);
        case 5:
            return stencil_at<Phase, true, false, true>(x, b, i, j, k, w);
        case 6:
            return stencil_at<Phase, false, true, true>(x, b, i, j, k, w);
        default:
            return stencil_at<Phase, true, true, true>(x, b, i, j, k, w);
    }
}

}  // namespace

// Phases 0 and 1: a thread covers cells 2t and 2t + 1 of a row and relaxes
// the one of its colour ((i + j + k) % 2 == Phase) in place; a cell of one
// colour reads only cells of the other. Phase 2: the residual of every
// interior cell into dst.
template <class Stencil, int Phase>
__global__ void redblack_d(CUDAFieldPtr dst, CUDAFieldPtr x, CUDAFieldPtr b, RBGSCoeffs c) {
    int t, j, k;
    thread_index(t, j, k);
    if (j < 1 || j > x.ny - 2 || k < 1 || k > x.nz - 2) return;
    const int i = Phase == 2 ? t : 2 * t + ((Phase + j + k) & 1);
    if (i < 1 || i > x.nx - 2) return;
    const int last = (i == x.nx - 2 ? 1 : 0) | (j == x.ny - 2 ? 2 : 0) | (k == x.nz - 2 ? 4 : 0);
    dst(i, j, k) = stencil_at<Phase>(x, b, i, j, k, c, last);
}

__global__ void restrict_d(CUDAFieldPtr coarse, CUDAFieldPtr fine, uint3 coarsened) {
    int i, j, k;
    if (!thread_cell(coarse, i, j, k) || !cell_between(coarse, i, j, k, 1, 1)) return;
    coarse(i, j, k) = multigrid_cell::restricted(
        fine(i << coarsened.x, j << coarsened.y, k << coarsened.z));
}

// The X pass over the fine rows and planes that coarse rows and planes land
// on: a thread takes fine node i of one such row. With C (x was halved) even
// nodes take coarse node i/2, the high border node the coarse border, odd
// nodes the mean of their coarse neighbours, and with W the last interior
// node (odd when the fine interior is) the point weights.x of the way to the
// border. Without C the row is copied.
template <bool C, bool W>
__global__ void prolongateX_d(CUDAFieldPtr fine, CUDAFieldPtr coarse, uint3 coarsened,
                              float3 weights) {
    int i, ty, tz;
    thread_index(i, ty, tz);
    const int y = ty << coarsened.y, z = tz << coarsened.z;
    if (i >= fine.nx || y >= fine.ny || z >= fine.nz) return;
    const int cy = y >> coarsened.y, cz = z >> coarsened.z;
    float value;
    if (!C) {
        value = coarse(i, cy, cz);
    } else if ((i & 1) == 0) {
        value = coarse(i >> 1, cy, cz);
    } else if (i == fine.nx - 1) {
        value = coarse(coarse.nx - 1, cy, cz);
    } else {
        const float lo = coarse(i >> 1, cy, cz), hi = coarse((i >> 1) + 1, cy, cz);
        value = W && i == fine.nx - 2 ? multigrid_cell::between(lo, hi, weights.x)
                                      : multigrid_cell::midway(lo, hi);
    }
    fine(i, y, z) = value;
}

// The Y pass, in place, on the planes coarse planes land on: odd rows
// between two rows of the X pass.
template <bool W>
__global__ void prolongateY_d(CUDAFieldPtr fine, uint3 coarsened, float3 weights) {
    int i, ty, tz;
    thread_index(i, ty, tz);
    const int y = 2 * ty + 1, z = tz << coarsened.z;
    if (i >= fine.nx || z >= fine.nz || y > fine.ny - 2) return;
    const float lo = fine(i, y - 1, z), hi = fine(i, y + 1, z);
    if (y <= fine.ny - 3) fine(i, y, z) = multigrid_cell::midway(lo, hi);
    else if (W) fine(i, y, z) = multigrid_cell::between(lo, hi, weights.y);
}

// The Z pass, in place: odd planes between two planes of the passes before.
template <bool W>
__global__ void prolongateZ_d(CUDAFieldPtr fine, uint3 coarsened, float3 weights) {
    (void)coarsened;
    int i, j, tz;
    thread_index(i, j, tz);
    const int z = 2 * tz + 1;
    if (i >= fine.nx || j >= fine.ny || z > fine.nz - 2) return;
    const float lo = fine(i, j, z - 1), hi = fine(i, j, z + 1);
    if (z <= fine.nz - 3) fine(i, j, z) = multigrid_cell::midway(lo, hi);
    else if (W) fine(i, j, z) = multigrid_cell::between(lo, hi, weights.z);
}

// =====================================================================================
// Launchers
// =====================================================================================

namespace {

constexpr Int3 kOnePerThread{1, 1, 1};

// 1 on the axes where the coarse field is smaller than the fine one.
uint3 coarsened_axes(const CUDAField& fine, const CUDAField& coarse) {
    return make_uint3(fine.nx() != coarse.nx() ? 1u : 0u, fine.ny() != coarse.ny() ? 1u : 0u,
                      fine.nz() != coarse.nz() ? 1u : 0u);
}

}  // namespace

void cuda_mg_redblack_lgs(int sweeps, CUDAField& x, CUDAField& b, double h, double sx, double sy,
                          double sz, const CUDAMultigridSolver3D& solver) {
    const RBGSCoeffs c = RBGSCoeffs::relaxation(RBGSStencil(h, sx, sy, sz));
    const int* mode = solver.boundary_mode;
    for (int n = 0; n < sweeps; ++n) {
        x.apply_border_conditions(mode[0], mode[1], mode[2], mode[3], mode[4], mode[5]);
        launch_over<redblack_d<LGSstencil, 0>>(x.dims(), {2, 1, 1}, x, x, b, c);
        launch_over<redblack_d<LGSstencil, 1>>(x.dims(), {2, 1, 1}, x, x, b, c);
    }
}

void cuda_mg_redblack_lr(CUDAField& r, CUDAField& x, CUDAField& b, double h, double sx, double sy,
                         double sz) {
    const RBGSCoeffs c = RBGSCoeffs::residual(RBGSStencil(h, sx, sy, sz));
    launch_over<redblack_d<LRstencil, 2>>(x.dims(), kOnePerThread, r, x, b, c);
}

void cuda_mg_restrict(CUDAField& coarse_b, CUDAField& fine_r) {
    launch_over<restrict_d>(coarse_b.dims(), kOnePerThread, coarse_b, fine_r,
                            coarsened_axes(fine_r, coarse_b));
}

void cuda_mg_prolongate(CUDAField& fine_r, CUDAField& coarse_x, double wx, double wy, double wz) {
    const uint3 c = coarsened_axes(fine_r, coarse_x);
    const float3 w = make_float3(static_cast<float>(wx), static_cast<float>(wy),
                                 static_cast<float>(wz));
    const Int3 n = fine_r.dims();
    const Int3 rows{1, 1 + static_cast<int>(c.y), 1 + static_cast<int>(c.z)};
    const bool cx = c.x != 0, xw = w.x > 0.0f;
    if (cx && xw) launch_over<prolongateX_d<true, true>>(n, rows, fine_r, coarse_x, c, w);
    else if (cx) launch_over<prolongateX_d<true, false>>(n, rows, fine_r, coarse_x, c, w);
    else if (xw) launch_over<prolongateX_d<false, true>>(n, rows, fine_r, coarse_x, c, w);
    else launch_over<prolongateX_d<false, false>>(n, rows, fine_r, coarse_x, c, w);
    if (c.y) {
        if (w.y > 0.0f) launch_over<prolongateY_d<true>>(n, rows, fine_r, c, w);
        else launch_over<prolongateY_d<false>>(n, rows, fine_r, c, w);
    }
    if (c.z) {
        if (w.z > 0.0f) launch_over<prolongateZ_d<true>>(n, {1, 1, 2}, fine_r, c, w);
        else launch_over<prolongateZ_d<false>>(n, {1, 1, 2}, fine_r, c, w);
    }
}

// =====================================================================================
// Registration
// =====================================================================================

const KernelContainer& multigrid_kernels_container() {
    static const KernelContainer container{
        1,
        "Core/math/cuda_multigrid_kernels",
        {
            kernel_entry("nbx::redblack_d<nbx::LGSstencil, 0>", redblack_d<LGSstencil, 0>),
            kernel_entry("nbx::redblack_d<nbx::LGSstencil, 1>", redblack_d<LGSstencil, 1>),
            kernel_entry("nbx::redblack_d<nbx::LRstencil, 2>", redblack_d<LRstencil, 2>),
            kernel_entry("nbx::restrict_d", restrict_d),
            kernel_entry("nbx::prolongateX_d<false, false>", prolongateX_d<false, false>),
            kernel_entry("nbx::prolongateX_d<false, true>", prolongateX_d<false, true>),
            kernel_entry("nbx::prolongateX_d<true, false>", prolongateX_d<true, false>),
            kernel_entry("nbx::prolongateX_d<true, true>", prolongateX_d<true, true>),
            kernel_entry("nbx::prolongateY_d<false>", prolongateY_d<false>),
            kernel_entry("nbx::prolongateY_d<true>", prolongateY_d<true>),
            kernel_entry("nbx::prolongateZ_d<false>", prolongateZ_d<false>),
            kernel_entry("nbx::prolongateZ_d<true>", prolongateZ_d<true>),
        }};
    return container;
}

}  // namespace nbx
