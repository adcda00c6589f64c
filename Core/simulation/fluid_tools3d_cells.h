#pragma once
// Per-cell formulas of the fluid operators on the staggered grid, written
// once: the CPU loops of fluid_tools3d and the fluid-tool kernels call these
// functions, so both sides compute the same values.
//
// Fields are reached through their kernel views (CUDAFieldPtr: data, sizes,
// row pitch in floats). For a grid of nx x ny x nz cells, u is
// (nx+1) x ny x nz, v nx x (ny+1) x nz, w nx x ny x (nz+1), and face
// u(i, j, k) lies between cells i-1 and i (v along y, w along z). A solid
// field is <= 0 inside solids and > 0 in fluid. Arithmetic is float unless a
// formula says otherwise.
#include <cstddef>
#include <math.h>

#include "Core/math/cuda_field.h"
#include "Core/math/grid/field_formulas.h"
#include "Core/util/host_device.h"

namespace nbx::fluid_cell {

NBX_HD_INLINE float& at(const CUDAFieldPtr& f, int i, int j, int k) {
    return f.data[(static_cast<ptrdiff_t>(k) * f.ny + j) * f.pitch + i];
}

// ---- projection ----------------------------------------------------------------

// scale * ((u_low - u_high) + (v_low - v_high) + (w_low - w_high)) for the
// six faces of a cell, summed in double: the difference of two floats is
// exact there.
NBX_HD_INLINE float neg_divergence_of(float u_low, float u_high, float v_low, float v_high,
                                      float w_low, float w_high, double scale) {
    const double d = (static_cast<double>(u_low) - u_high) + (static_cast<double>(v_low) - v_high) +
                     (static_cast<double>(w_low) - w_high);
    return static_cast<float>(d * scale);
}

// A face after the pressure gradient across it is subtracted.
NBX_HD_INLINE float face_minus_gradient(float face, float p_high, float p_low, float scale) {
    return face - scale * (p_high - p_low);
}

NBX_HD_INLINE float neg_divergence(const CUDAFieldPtr& u, const CUDAFieldPtr& v,
                                   const CUDAFieldPtr& w, int i, int j, int k, double scale) {
    return neg_divergence_of(at(u, i, j, k), at(u, i + 1, j, k), at(v, i, j, k), at(v, i, j + 1, k),
                             at(w, i, j, k), at(w, i, j, k + 1), scale);
}

// The same in fluid cells, 0 in solid cells.
NBX_HD_INLINE float neg_divergence_fluid(const CUDAFieldPtr& u, const CUDAFieldPtr& v,
                                         const CUDAFieldPtr& w, const CUDAFieldPtr& solid, int i,
                                         int j, int k, double scale) {
    if (at(solid, i, j, k) <= 0.0f) return 0.0f;
    return neg_divergence(u, v, w, i, j, k, scale);
}

// The three low faces of cell (i, j, k) lose scale times the pressure
// difference across them.
NBX_HD_INLINE void subtract_pressure_gradient(const CUDAFieldPtr& u, const CUDAFieldPtr& v,
                                              const CUDAFieldPtr& w, const CUDAFieldPtr& p, int i,
                                              int j, int k, float scale) {
    const float c = at(p, i, j, k);
    at(u, i, j, k) = face_minus_gradient(at(u, i, j, k), c, at(p, i - 1, j, k), scale);
    at(v, i, j, k) = face_minus_gradient(at(v, i, j, k), c, at(p, i, j - 1, k), scale);
    at(w, i, j, k) = face_minus_gradient(at(w, i, j, k), c, at(p, i, j, k - 1), scale);
}

// The same for the low faces between two fluid cells only.
NBX_HD_INLINE void subtract_pressure_gradient_fluid(const CUDAFieldPtr& u, const CUDAFieldPtr& v,
                                                    const CUDAFieldPtr& w, const CUDAFieldPtr& p,
                                                    const CUDAFieldPtr& solid, int i, int j, int k,
                                                    float scale) {
    if (!(at(solid, i, j, k) > 0.0f)) return;
    const float c = at(p, i, j, k);
    if (at(solid, i - 1, j, k) > 0.0f)
        at(u, i, j, k) = face_minus_gradient(at(u, i, j, k), c, at(p, i - 1, j, k), scale);
    if (at(solid, i, j - 1, k) > 0.0f)
        at(v, i, j, k) = face_minus_gradient(at(v, i, j, k), c, at(p, i, j - 1, k), scale);
    if (at(solid, i, j, k - 1) > 0.0f)
        at(w, i, j, k) = face_minus_gradient(at(w, i, j, k), c, at(p, i, j, k - 1), scale);
}

// A low face of cell (i, j, k) with a solid cell on either side takes the
// solid's velocity there.
NBX_HD_INLINE void constrain_boundary_velocity(const CUDAFieldPtr& solid, const CUDAFieldPtr& su,
                                               const CUDAFieldPtr& sv, const CUDAFieldPtr& sw,
                                               const CUDAFieldPtr& u, const CUDAFieldPtr& v,
                                               const CUDAFieldPtr& w, int i, int j, int k) {
    const bool here = at(solid, i, j, k) <= 0.0f;
    if (here || at(solid, i - 1, j, k) <= 0.0f) at(u, i, j, k) = at(su, i, j, k);
    if (here || at(solid, i, j - 1, k) <= 0.0f) at(v, i, j, k) = at(sv, i, j, k);
    if (here || at(solid, i, j, k - 1) <= 0.0f) at(w, i, j, k) = at(sw, i, j, k);
}

// ---- vorticity and forces ---------------------------------------------------------

struct Curl {
    float x, y, z, length;
};

// The factor of velocity_curl for voxel size h: 1/(4h).
NBX_HD_INLINE float curl_factor(double h) { return static_cast<float>(1.0 / (4.0 * h)); }

// The curl at an interior cell centre: central differences of the face
// pairs around the cell, with factor = 1/(4h) (the mean of two faces over
// twice the spacing).
NBX_HD_INLINE Curl velocity_curl(const CUDAFieldPtr& u, const CUDAFieldPtr& v,
                                 const CUDAFieldPtr& w, int i, int j, int k, float factor) {
    Curl c;
    c.x = factor * ((at(w, i, j + 1, k) + at(w, i, j + 1, k + 1)) -
                    (at(w, i, j - 1, k) + at(w, i, j - 1, k + 1)) -
                    (at(v, i, j, k + 1) + at(v, i, j + 1, k + 1)) +
                    (at(v, i, j, k - 1) + at(v, i, j + 1, k - 1)));
    c.y = factor * ((at(u, i, j, k + 1) + at(u, i + 1, j, k + 1)) -
                    (at(u, i, j, k - 1) + at(u, i + 1, j, k - 1)) -
                    (at(w, i + 1, j, k) + at(w, i + 1, j, k + 1)) +
                    (at(w, i - 1, j, k) + at(w, i - 1, j, k + 1)));
    c.z = factor * ((at(v, i + 1, j, k) + at(v, i + 1, j + 1, k)) -
                    (at(v, i - 1, j, k) + at(v, i - 1, j + 1, k)) -
                    (at(u, i, j + 1, k) + at(u, i + 1, j + 1, k)) +
                    (at(u, i, j - 1, k) + at(u, i + 1, j - 1, k)));
    c.length = sqrtf(c.x * c.x + c.y * c.y + c.z * c.z);
    return c;
}

// Replaces the curl (fx, fy, fz) of an interior cell by scale * (N x curl),
// N the normalised undivided central difference of the curl length (0 where
// that is shorter than 1e-20). Reads the neighbours of the length only, so
// every cell may be replaced in place.
NBX_HD_INLINE void vorticity_confinement_force(const CUDAFieldPtr& fx, const CUDAFieldPtr& fy,
                                               const CUDAFieldPtr& fz, const CUDAFieldPtr& length,
                                               int i, int j, int k, float scale) {
    const float gx = at(length, i + 1, j, k) - at(length, i - 1, j, k);
    const float gy = at(length, i, j + 1, k) - at(length, i, j - 1, k);
    const float gz = at(length, i, j, k + 1) - at(length, i, j, k - 1);
    const float g = sqrtf(gx * gx + gy * gy + gz * gz);
    float nx = 0.0f, ny = 0.0f, nz = 0.0f;
    if (!(g < 1e-20f)) {
        nx = gx / g;
        ny = gy / g;
        nz = gz / g;
    }
    const float wx = at(fx, i, j, k), wy = at(fy, i, j, k), wz = at(fz, i, j, k);
    at(fx, i, j, k) = scale * (ny * wz - nz * wy);
    at(fy, i, j, k) = scale * (nz * wx - nx * wz);
    at(fz, i, j, k) = scale * (nx * wy - ny * wx);
}

// Cell forces reach the faces through formula::add_center_force_to_faces
// (Core/math/grid/field_formulas.h), which the spline-weighted transfer of the
// field kernels shares; the callers fold the 1/2 of the mean into the weight.

// A directional force acts on the sum of a face's two cells with half the
// direction, so that the face gains the direction times their mean.
NBX_HD_INLINE float half_direction(float d) { return 0.5f * d; }

// Where a component of the half direction (dx, dy, dz) is not 0, the low
// face on that axis gains it times the sum of s over the face's two cells,
// when that sum is positive (buoyancy acts only where the scalar is).
NBX_HD_INLINE void add_scaled_force(const CUDAFieldPtr& u, const CUDAFieldPtr& v,
                                    const CUDAFieldPtr& w, const CUDAFieldPtr& s, int i, int j,
                                    int k, float dx, float dy, float dz) {
    const float c = at(s, i, j, k);
    if (dx != 0.0f) {
        const float t = at(s, i - 1, j, k) + c;
        if (t > 0.0f) at(u, i, j, k) += dx * t;
    }
    if (dy != 0.0f) {
        const float t = at(s, i, j - 1, k) + c;
        if (t > 0.0f) at(v, i, j, k) += dy * t;
    }
    if (dz != 0.0f) {
        const float t = at(s, i, j, k - 1) + c;
        if (t > 0.0f) at(w, i, j, k) += dz * t;
    }
}

// ---- solids --------------------------------------------------------------------------

// Trilinear sample of channel at (px, py, pz) in the cell whose low corner is
// (bx, by, bz), from the corners in fluid only (solid > 0), renormalised by
// their weights; fallback when none of them has weight.
NBX_HD_INLINE float sample_fluid_masked(const CUDAFieldPtr& channel, float px, float py, float pz,
                                        int bx, int by, int bz, const CUDAFieldPtr& solid,
                                        float fallback) {
    const float a = px - static_cast<float>(bx);
    const float b = py - static_cast<float>(by);
    const float c = pz - static_cast<float>(bz);
    float sum = 0.0f, weight = 0.0f;
    for (int dz = 0; dz < 2; ++dz) {
        const float wz = dz ? c : 1.0f - c;
        for (int dy = 0; dy < 2; ++dy) {
            const float wy = dy ? b : 1.0f - b;
            for (int dx = 0; dx < 2; ++dx) {
                const int x = bx + dx, y = by + dy, z = bz + dz;
                if (!(at(solid, x, y, z) > 0.0f)) continue;
                const float wt = (dx ? a : 1.0f - a) * wy * wz;
                sum += wt * at(channel, x, y, z);
                weight += wt;
            }
        }
    }
    return weight > 0.0f ? sum / weight : fallback;
}

// The value a solid cell (solid <= 0) of a channel takes: `value`, or with
// extrapolation, unless the cell lies deeper than sqrt(12) cells, the
// channel's fluid-only sample at the nearest surface point, found by stepping
// sqrt(|solid|) cells against the gradient of sqrt(|solid|). Where that
// gradient vanishes there is no direction to step, and the sample at the
// cell itself (whose only weighted corner is solid) gives `value`.
//
// The sample reads fluid cells only and the fill writes solid cells only, so
// filling in place reads exactly what an unchanged copy of the channel holds.
NBX_HD_INLINE float channel_inside_solid(const CUDAFieldPtr& channel, const CUDAFieldPtr& solid,
                                         int i, int j, int k, bool extrapolate, float value) {
    const float s = at(solid, i, j, k);
    if (!extrapolate || s <= -12.0f) return value;
    const float gx = sqrtf(fabsf(at(solid, i + 1, j, k))) - sqrtf(fabsf(at(solid, i - 1, j, k)));
    const float gy = sqrtf(fabsf(at(solid, i, j + 1, k))) - sqrtf(fabsf(at(solid, i, j - 1, k)));
    const float gz = sqrtf(fabsf(at(solid, i, j, k + 1))) - sqrtf(fabsf(at(solid, i, j, k - 1)));
    const float g = sqrtf(gx * gx + gy * gy + gz * gz);
    float nx = 0.0f, ny = 0.0f, nz = 0.0f;
    if (g >= 1e-20f) {
        const float inv = 1.0f / g;
        nx = gx * inv;
        ny = gy * inv;
        nz = gz * inv;
    }
    const float d = sqrtf(fabsf(s));
    const int n[3] = {channel.nx, channel.ny, channel.nz};
    float p[3] = {static_cast<float>(i) - nx * d, static_cast<float>(j) - ny * d,
                  static_cast<float>(k) - nz * d};
    int base[3];
    for (int a = 0; a < 3; ++a) {
        const float hi = static_cast<float>(n[a] - 1);
        p[a] = p[a] > 0.0f ? (p[a] < hi ? p[a] : hi) : 0.0f;
        const int f = static_cast<int>(floorf(p[a]));
        base[a] = f < n[a] - 2 ? f : n[a] - 2;
        if (base[a] < 0) base[a] = 0;
    }
    return sample_fluid_masked(channel, p[0], p[1], p[2], base[0], base[1], base[2], solid, value);
}

// ---- queries --------------------------------------------------------------------------

// Where a face at coordinate `face` (cell coordinates, so the face between
// cells x-1 and x sits at x - 0.5) moves in dt with velocity `velocity`.
NBX_HD_INLINE float face_destination(int face, float dt, float velocity) {
    return (static_cast<float>(face) - 0.5f) + dt * velocity;
}

}  // namespace nbx::fluid_cell
