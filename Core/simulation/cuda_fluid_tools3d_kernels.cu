// Fluid-tool kernel unit: the kernels of the fluid operator launchers
// (divergence, pressure gradient, solids, curl, confinement, forces, curl
// noise) and
// those launchers (declared in cuda_fluid_tools3d_kernels.h). Every kernel
// evaluates its CPU twin's per-cell formula (fluid_tools3d_cells.h) on the
// cells the twin's loop visits.
#include "Core/simulation/cuda_fluid_tools3d_kernels.h"

#include <algorithm>
#include <optional>

#include "Core/math/cuda_field.h"
#include "Core/math/cuda_field_kernels.h"
#include "Core/math/grid/cuda_field_texture.h"
#include "Core/math/grid/cuda_launch_config.h"
#include "Core/math/grid/cuda_thread_cells.h"
#include "Core/math/field.h"
#include "Core/math/grid/rational_spline_eval.h"
#include "Core/simulation/modules/curl_noise_cells.h"
#include "Core/simulation/modules/curl_noise_field.h"
#include "Core/simulation/fluid_tools3d_cells.h"
#include "Core/util/cuda_host_util.h"
#include "Core/util/common/exception.h"
#include "Core/util/kernel_containers.h"

namespace nbx {

namespace {

constexpr const char* kSource = __FILE__;
constexpr int kLineDivergence = 80;
constexpr int kLineGradient = 143;
constexpr int kLineConstraint = 191;

}  // namespace

// =====================================================================================
// Device code (one cell per thread)
// =====================================================================================

// Interior cells; the scale arrives in double, as the CPU twin multiplies in
// double.
__global__ void cuda_neg_divergence_d(CUDAFieldPtr div, CUDAFieldPtr u, CUDAFieldPtr v,
                                      CUDAFieldPtr w, double scale) {
    int i, j, k;
    if (!thread_cell(div, i, j, k) || !cell_between(div, i, j, k, 1, 1)) return;
    div(i, j, k) = fluid_cell::neg_divergence(u, v, w, i, j, k, scale);
}

__global__ void cuda_neg_divergence_solid_d(CUDAFieldPtr div, CUDAFieldPtr u, CUDAFieldPtr v,
                                            CUDAFieldPtr w, CUDAFieldPtr solid, double scale) {
    int i, j, k;
    if (!thread_cell(div, i, j, k) || !cell_between(div, i, j, k, 1, 1)) return;
    div(i, j, k) = fluid_cell::neg_divergence_fluid(u, v, w, solid, i, j, k, scale);
}

// Cells with each index in 1 .. n-1 of the pressure: their three low faces.
__global__ void cuda_subtract_pressure_gradient_d(CUDAFieldPtr u, CUDAFieldPtr v, CUDAFieldPtr w,
                                                  CUDAFieldPtr pressure, float h) {
    int i, j, k;
    if (!thread_cell(pressure, i, j, k) || !cell_between(pressure, i, j, k, 1, 0)) return;
    fluid_cell::subtract_pressure_gradient(u, v, w, pressure, i, j, k, h);
}

__global__ void cuda_subtract_pressure_gradient_solid_d(CUDAFieldPtr u, CUDAFieldPtr v,
                                                        CUDAFieldPtr w, CUDAFieldPtr pressure,
                                                        CUDAFieldPtr solid, float h) {
    int i, j, k;
    if (!thread_cell(pressure, i, j, k) || !cell_between(pressure, i, j, k, 1, 0)) return;
    fluid_cell::subtract_pressure_gradient_fluid(u, v, w, pressure, solid, i, j, k, h);
}

__global__ void constrain_boundary_velocity_d(CUDAFieldPtr solid_u, CUDAFieldPtr solid_v,
                                              CUDAFieldPtr solid_w, CUDAFieldPtr u,
                                              CUDAFieldPtr v, CUDAFieldPtr w, CUDAFieldPtr solid) {
    int i, j, k;
    if (!thread_cell(solid, i, j, k) || !cell_between(solid, i, j, k, 1, 0)) return;
    fluid_cell::constrain_boundary_velocity(solid, solid_u, solid_v, solid_w, u, v, w, i, j, k);
}

__global__ void velocity_curl_d(CUDAFieldPtr curl_x, CUDAFieldPtr curl_y, CUDAFieldPtr curl_z,
                                CUDAFieldPtr curl_length, CUDAFieldPtr u, CUDAFieldPtr v,
                                CUDAFieldPtr w, float factor) {
    int i, j, k;
    if (!thread_cell(curl_x, i, j, k) || !cell_between(curl_x, i, j, k, 1, 1)) return;
    const fluid_cell::Curl c = fluid_cell::velocity_curl(u, v, w, i, j, k, factor);
    curl_x(i, j, k) = c.x;
    curl_y(i, j, k) = c.y;
    curl_z(i, j, k) = c.z;
    curl_length(i, j, k) = c.length;
}

// Each thread replaces the curl of its own cell only; the neighbours it
// reads are of the curl length, which no thread writes.
__global__ void vorticity_confinement_force_d(CUDAFieldPtr x, CUDAFieldPtr y, CUDAFieldPtr z,
                                              CUDAFieldPtr curl_length, float scale) {
    int i, j, k;
    if (!thread_cell(x, i, j, k) || !cell_between(x, i, j, k, 1, 1)) return;
    fluid_cell::vorticity_confinement_force(x, y, z, curl_length, i, j, k, scale);
}

// Cells with each index in 2 .. n-3 of the forces.
__global__ void add_center_force_to_mac_d(CUDAFieldPtr u, CUDAFieldPtr v, CUDAFieldPtr w,
                                          CUDAFieldPtr fx, CUDAFieldPtr fy, CUDAFieldPtr fz,
                                          float scale) {
    int i, j, k;
    if (!thread_cell(fx, i, j, k) || !cell_between(fx, i, j, k, 2, 2)) return;
    formula::add_center_force_to_faces(u, v, w, fx, fy, fz, scale, i, j, k);
}

__global__ void add_scaled_force_to_mac_d(CUDAFieldPtr u, CUDAFieldPtr v, CUDAFieldPtr w,
                                          CUDAFieldPtr s, Vec3f half_direction) {
    int i, j, k;
    if (!thread_cell(s, i, j, k) || !cell_between(s, i, j, k, 1, 1)) return;
    fluid_cell::add_scaled_force(u, v, w, s, i, j, k, half_direction.v[0], half_direction.v[1],
                                 half_direction.v[2]);
}

// In place: a filled cell is a solid cell and every sample reads fluid cells
// only, so no thread reads a cell another one writes.
template <bool Extrapolate>
__global__ void set_channel_inside_solid_d(CUDAFieldPtr solid, CUDAFieldPtr channel, float value) {
    int i, j, k;
    if (!thread_cell(solid, i, j, k) || !cell_between(solid, i, j, k, 1, 1)) return;
    if (solid(i, j, k) <= 0.0f)
        channel(i, j, k) =
            fluid_cell::channel_inside_solid(channel, solid, i, j, k, Extrapolate, value);
}

// ---- curl noise ---------------------------------------------------------------------

namespace {

// The noise tile, read through a texture over its linear memory.
struct TextureTile {
    cudaTextureObject_t texture;
    int pitch;  // floats per row
    int rows;   // rows per slice
    __device__ float operator()(int x, int y, int z) const {
        return tex1Dfetch<float>(texture, (z * rows + y) * pitch + x);
    }
};

}  // namespace

// Every cell, border included, at its index plus (ox, oy, oz). The tile's
// view gives its edge and layout; a channel view without data means no
// channel.
__global__ void curl_noise_d(CUDAFieldPtr x, CUDAFieldPtr y, CUDAFieldPtr z, CUDAFieldPtr tile,
                             cudaTextureObject_t tile_texture, CUDAFieldPtr channel,
                             SplineTables spline, float ox, float oy, float oz, float frequency,
                             float octaves, float amplitude, float ratio) {
    int i, j, k;
    if (!thread_cell(x, i, j, k)) return;
    const float a = channel.data ? amplitude * spline(channel(i, j, k)) : amplitude;
    const int edge = tile.nx == tile.ny && tile.ny == tile.nz ? tile.nx : 0;
    const curl_noise_cell::Velocity c = curl_noise_cell::curl_noise_of_cell(
        TextureTile{tile_texture, tile.pitch, tile.ny}, edge, i, j, k, ox, oy, oz, a, frequency,
        octaves, ratio);
    x(i, j, k) = c.x;
    y(i, j, k) = c.y;
    z(i, j, k) = c.z;
}

// =====================================================================================
// Launchers
// =====================================================================================

namespace {

constexpr Int3 kOnePerThread{1, 1, 1};

// u, v, w are the MAC components of a grid of `cells`.
bool mac_shapes(Int3 cells, const CUDAField& u, const CUDAField& v, const CUDAField& w) {
    return u.dims() == Int3{cells.x + 1, cells.y, cells.z} &&
           v.dims() == Int3{cells.x, cells.y + 1, cells.z} &&
           w.dims() == Int3{cells.x, cells.y, cells.z + 1};
}

void require(bool ok, int line) {
    if (!ok) throw FieldDimensionMismatchException(kSource, line);
}

}  // namespace

void cuda_neg_divergence(CUDAField& div, CUDAField& u, CUDAField& v, CUDAField& w,
                         CUDAField* solid, double scale) {
    const Int3 n = div.dims();
    require(mac_shapes(n, u, v, w) && (!solid || solid->dims() == n), kLineDivergence);
    if (solid)
        launch_over<cuda_neg_divergence_solid_d>(n, kOnePerThread, div, u, v, w, *solid, scale);
    else
        launch_over<cuda_neg_divergence_d>(n, kOnePerThread, div, u, v, w, scale);
    cuda_set_border_layers(div, 0.0f, 0);
}

void cuda_subtract_pressure_gradient(CUDAField& u, CUDAField& v, CUDAField& w,
                                     CUDAField& pressure, float h, CUDAField* solid) {
    const Int3 n = pressure.dims();
    require(mac_shapes(n, u, v, w) && (!solid || solid->dims() == n), kLineGradient);
    if (solid)
        launch_over<cuda_subtract_pressure_gradient_solid_d>(n, kOnePerThread, u, v, w, pressure,
                                                             *solid, h);
    else
        launch_over<cuda_subtract_pressure_gradient_d>(n, kOnePerThread, u, v, w, pressure, h);
}

void cuda_constrain_boundary_velocity(CUDAField& solid, CUDAField& solid_u, CUDAField& solid_v,
                                      CUDAField& solid_w, CUDAField& u, CUDAField& v,
                                      CUDAField& w) {
    const Int3 n = solid.dims();
    require(mac_shapes(n, u, v, w) && mac_shapes(n, solid_u, solid_v, solid_w), kLineConstraint);
    launch_over<constrain_boundary_velocity_d>(n, kOnePerThread, solid_u, solid_v, solid_w, u, v,
                                               w, solid);
}

void cuda_velocity_curl(CUDAField& curl_x, CUDAField& curl_y, CUDAField& curl_z,
                        CUDAField& curl_length, double h, CUDAField& u, CUDAField& v,
                        CUDAField& w) {
    const Int3 n = curl_x.dims();
    require(mac_shapes(n, u, v, w) && curl_y.dims() == n && curl_z.dims() == n &&
                curl_length.dims() == n,
            __LINE__);
    // As on the CPU: without interior cells the curl is 0 everywhere.
    if (std::min({n.x, n.y, n.z}) < 3) {
        for (CUDAField* f : {&curl_x, &curl_y, &curl_z, &curl_length}) cuda_set(*f, 0.0f);
        return;
    }
    launch_over<velocity_curl_d>(n, kOnePerThread, curl_x, curl_y, curl_z, curl_length, u, v, w,
                                 fluid_cell::curl_factor(h));
    for (CUDAField* f : {&curl_x, &curl_y, &curl_z, &curl_length}) cuda_clamp_borders(*f);
}

void cuda_vorticity_confinement_force(CUDAField& x, CUDAField& y, CUDAField& z,
                                      CUDAField& curl_length, double scale) {
    const Int3 n = x.dims();
    require(y.dims() == n && z.dims() == n && curl_length.dims() == n, __LINE__);
    launch_over<vorticity_confinement_force_d>(n, kOnePerThread, x, y, z, curl_length,
                                               static_cast<float>(scale));
    for (int layer = 0; layer < 2; ++layer)
        for (CUDAField* f : {&x, &y, &z}) cuda_set_border_layers(*f, 0.0f, layer);
}

void cuda_add_center_force_to_mac(CUDAField& u, CUDAField& v, CUDAField& w, CUDAField& fx,
                                  CUDAField& fy, CUDAField& fz, float scale) {
    const Int3 n = fx.dims();
    require(mac_shapes(n, u, v, w) && fy.dims() == n && fz.dims() == n, __LINE__);
    launch_over<add_center_force_to_mac_d>(n, kOnePerThread, u, v, w, fx, fy, fz, scale);
}

void cuda_add_scaled_force_to_mac(CUDAField& u, CUDAField& v, CUDAField& w, CUDAField& s,
                                  const Vec3f& direction) {
    const Int3 n = s.dims();
    require(mac_shapes(n, u, v, w), __LINE__);
    const Vec3f half{{fluid_cell::half_direction(direction[0]),
                      fluid_cell::half_direction(direction[1]),
                      fluid_cell::half_direction(direction[2])}};
    launch_over<add_scaled_force_to_mac_d>(n, kOnePerThread, u, v, w, s, half);
}

void cuda_set_channel_inside_solid(CUDAField& solid, CUDAField& channel, bool extrapolate,
                                   float value) {
    const Int3 n = solid.dims();
    require(channel.dims() == n, __LINE__);
    if (extrapolate)
        launch_over<set_channel_inside_solid_d<true>>(n, kOnePerThread, solid, channel, value);
    else
        launch_over<set_channel_inside_solid_d<false>>(n, kOnePerThread, solid, channel, value);
}

void cuda_curl_noise(CUDAField& x, CUDAField& y, CUDAField& z, CUDAField* channel,
                     const RationalSpline& spline, const NoiseGenerator& generator) {
    const Int3 n = x.dims();
    require(y.dims() == n && z.dims() == n && (!channel || channel->dims() == n), __LINE__);
    // The tile is uploaded for every call: the animation changes it between
    // calls. A tile without cells gives no noise and needs no texture.
    CUDAField tile;
    const FieldT<float>& host_tile = generator.noise.tile;
    tile.resize(host_tile.dims());
    std::optional<LinearFieldTexture> texture;
    if (tile.cell_count() != 0) {
        tile.upload(host_tile);
        texture.emplace(tile);
    }
    const CUDAFieldPtr q = channel ? channel->device_ptr() : CUDAFieldPtr{nullptr, 0, 0, 0, 0};
    const CUDAFieldPtr t = tile.cell_count() != 0 ? tile.device_ptr() : CUDAFieldPtr{nullptr, 0, 0, 0, 0};
    if (n.x <= 0 || n.y <= 0 || n.z <= 0) return;
    const CUDARationalSpline held(spline);
    launch_over<curl_noise_d>(n, kOnePerThread, x, y, z, t, texture ? texture->get() : 0, q,
                              held.tables(), generator.offset[0], generator.offset[1],
                              generator.offset[2], generator.frequency, generator.octaves,
                              generator.amplitude, generator.octave_ratio);
}

// =====================================================================================
// Registration
// =====================================================================================

const KernelContainer& fluid_tools3d_kernels_container() {
    static const KernelContainer container{
        6,
        "Core/simulation/cuda_fluid_tools3d_kernels",
        {
            kernel_entry("nbx::cuda_neg_divergence_d", cuda_neg_divergence_d),
            kernel_entry("nbx::cuda_neg_divergence_solid_d", cuda_neg_divergence_solid_d),
            kernel_entry("nbx::cuda_subtract_pressure_gradient_d",
                         cuda_subtract_pressure_gradient_d),
            kernel_entry("nbx::cuda_subtract_pressure_gradient_solid_d",
                         cuda_subtract_pressure_gradient_solid_d),
            kernel_entry("nbx::velocity_curl_d", velocity_curl_d),
            kernel_entry("nbx::vorticity_confinement_force_d", vorticity_confinement_force_d),
            kernel_entry("nbx::add_center_force_to_mac_d", add_center_force_to_mac_d),
            kernel_entry("nbx::add_scaled_force_to_mac_d", add_scaled_force_to_mac_d),
            kernel_entry("nbx::constrain_boundary_velocity_d", constrain_boundary_velocity_d),
            kernel_entry("nbx::set_channel_inside_solid_d<true>", set_channel_inside_solid_d<true>),
            kernel_entry("nbx::set_channel_inside_solid_d<false>",
                         set_channel_inside_solid_d<false>),
            kernel_entry("nbx::curl_noise_d", curl_noise_d),
        }};
    return container;
}

}  // namespace nbx
