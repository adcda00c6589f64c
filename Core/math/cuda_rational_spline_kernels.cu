// Rational-spline kernel unit: emission, decay and the curve-weighted force
// transfer, and their launchers (declared in cuda_rational_spline_kernels.h).
#include "Core/math/cuda_rational_spline_kernels.h"

#include "Core/math/cuda_field.h"
#include "Core/math/grid/cuda_launch_config.h"
#include "Core/math/grid/cuda_thread_cells.h"
#include "Core/math/grid/field_formulas.h"
#include "Core/math/grid/rational_spline_eval.h"
#include "Core/util/cuda_host_util.h"
#include "Core/util/common/exception.h"
#include "Core/util/kernel_containers.h"

namespace nbx {

// ---- kernels (one cell per thread) ----------------------------------------------------

__global__ void decay_exponential_d(CUDAFieldPtr out, CUDAFieldPtr value, CUDAFieldPtr control,
                                    float k, SplineTables spline) {
    int x, y, z;
    if (!thread_cell(out, x, y, z)) return;
    out(x, y, z) = formula::decay_exponential(value(x, y, z), spline.limit(control(x, y, z)), k);
}

__global__ void decay_linear_d(CUDAFieldPtr out, CUDAFieldPtr value, CUDAFieldPtr control, float k,
                               SplineTables spline) {
    int x, y, z;
    if (!thread_cell(out, x, y, z)) return;
    out(x, y, z) = formula::decay_linear(value(x, y, z), spline.limit(control(x, y, z)), k);
}

__global__ void emit_exponential_d(CUDAFieldPtr out, CUDAFieldPtr value, CUDAFieldPtr control,
                                   float k, SplineTables spline) {
    int x, y, z;
    if (!thread_cell(out, x, y, z)) return;
    out(x, y, z) = formula::emit_exponential(value(x, y, z), spline.limit(control(x, y, z)), k);
}

__global__ void emit_linear_d(CUDAFieldPtr out, CUDAFieldPtr value, CUDAFieldPtr control, float k,
                              SplineTables spline) {
    int x, y, z;
    if (!thread_cell(out, x, y, z)) return;
    out(x, y, z) = formula::emit_linear(value(x, y, z), spline.limit(control(x, y, z)), k);
}

__global__ void add_scaled_center_force_to_mac_d(CUDAFieldPtr u, CUDAFieldPtr v, CUDAFieldPtr w,
                                                 CUDAFieldPtr fx, CUDAFieldPtr fy, CUDAFieldPtr fz,
                                                 float scale, CUDAFieldPtr control,
                                                 SplineTables spline) {
    int x, y, z;
    if (!thread_cell(fx, x, y, z)) return;
    if (x < 2 || x > fx.nx - 3 || y < 2 || y > fx.ny - 3 || z < 2 || z > fx.nz - 3) return;
    const float weight = scale * spline(control(x, y, z));
    formula::add_center_force_to_faces(u, v, w, fx, fy, fz, weight, x, y, z);
}

// ---- launchers -------------------------------------------------------------------------

namespace {

constexpr Int3 kOnePerThread{1, 1, 1};

void require_same(const CUDAField& a, const CUDAField& b, int line) {
    if (a.dims() != b.dims()) throw FieldDimensionMismatchException(__FILE__, line);
}

// The shared steps of emission and decay. The launch holds its own copy of
// the curve, so the tables stay while the kernel may read them.
template <auto Kernel>
void launch_curve(CUDAField& out, CUDAField& value, CUDAField& control, float k,
                  const CUDARationalSpline& spline, int line) {
    require_same(out, value, line);
    require_same(out, control, line);
    if (out.cell_count() == 0) return;
    const CUDARationalSpline held(spline);
    launch_over<Kernel>(out.dims(), kOnePerThread, out, value, control, k, held.tables());
}

}  // namespace

void cuda_decay_exponential(CUDAField& out, CUDAField& value, CUDAField& control, float k,
                            const CUDARationalSpline& spline) {
    launch_curve<decay_exponential_d>(out, value, control, k, spline, __LINE__);
}

void cuda_decay_linear(CUDAField& out, CUDAField& value, CUDAField& control, float k,
                       const CUDARationalSpline& spline) {
    launch_curve<decay_linear_d>(out, value, control, k, spline, __LINE__);
}

void cuda_emit_exponential(CUDAField& out, CUDAField& value, CUDAField& control, float k,
                           const CUDARationalSpline& spline) {
    launch_curve<emit_exponential_d>(out, value, control, k, spline, __LINE__);
}

void cuda_emit_linear(CUDAField& out, CUDAField& value, CUDAField& control, float k,
                      const CUDARationalSpline& spline) {
    launch_curve<emit_linear_d>(out, value, control, k, spline, __LINE__);
}

void cuda_add_scaled_center_force_to_mac(CUDAField& u, CUDAField& v, CUDAField& w, CUDAField& fx,
                                         CUDAField& fy, CUDAField& fz, float scale,
                                         CUDAField& control, const CUDARationalSpline& spline) {
    const Int3 n = fx.dims();
    if (u.dims() != Int3{n.x + 1, n.y, n.z})
        throw FieldDimensionMismatchException(__FILE__, __LINE__);
    if (v.dims() != Int3{n.x, n.y + 1, n.z})
        throw FieldDimensionMismatchException(__FILE__, __LINE__);
    if (w.dims() != Int3{n.x, n.y, n.z + 1})
        throw FieldDimensionMismatchException(__FILE__, __LINE__);
    require_same(fx, fy, __LINE__);
    require_same(fx, fz, __LINE__);
    require_same(fx, control, __LINE__);
    if (fx.cell_count() == 0) return;
    const CUDARationalSpline held(spline);
    launch_over<add_scaled_center_force_to_mac_d>(n, kOnePerThread, u, v, w, fx, fy, fz, scale,
                                                  control, held.tables());
}

// ---- registration ----------------------------------------------------------------------

const KernelContainer& rational_spline_kernels_container() {
    static const KernelContainer container{
        3,
        "Core/math/cuda_rational_spline_kernels",
        {
            kernel_entry("nbx::emit_exponential_d", emit_exponential_d),
            kernel_entry("nbx::decay_exponential_d", decay_exponential_d),
            kernel_entry("nbx::emit_linear_d", emit_linear_d),
            kernel_entry("nbx::decay_linear_d", decay_linear_d),
            kernel_entry("nbx::add_scaled_center_force_to_mac_d", add_scaled_center_force_to_mac_d),
        }};
    return container;
}

}  // namespace nbx
