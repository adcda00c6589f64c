#pragma once
// The cell weighting shared by particle splats and mesh surface emission,
// and the update rule by which parallel splats write cells.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>

#include "Core/math/field.h"
#include "Core/math/types/geometry.h"
#include "Core/math/types/vector.h"
#include "Core/simulation/voxelization/voxelization_mesh.h"

namespace nbx {

class VolumeTexture;

struct SurfaceSettings {
    // Shell thickness (emission radius) in cells, and its reciprocal.
    double thickness = 0.0;
    double inverseThickness = 0.0;
    // Modulates the weight when set (the emission phase switches it).
    std::shared_ptr<VolumeTexture> texture;
    // Sample the triangles' surface shader.
    bool useShader = false;
    // Weight by the per-vertex weights.
    bool useVertexWeights = false;

    // The weight of cell (x, y, z) at `distance` cells from the emitter:
    // max(0, 1 - distance/thickness) x value, then (for a positive weight)
    // times the texture at the cell, the shader at the cell's barycentric
    // point on the triangle, and the interpolated vertex weight, as the
    // flags ask. A triangle without geometry (a particle's) has the
    // barycentric weights (1, 0, 0).
    float weight(const VoxelizationTriangle& triangle, int32_t x, int32_t y, int32_t z,
                 double distance, double value) const;

    // A fresh record for a group's thickness in cells.
    static std::shared_ptr<SurfaceSettings> for_thickness(double thickness);
};

// Barycentric weights (w0, w1, w2) of the point where the line through p
// along d meets the plane of the triangle a, b, c; no range test. With d
// parallel to the plane w1 = w2 = 0 and w0 is left as it was.
void ray_triangle_intersect(const Vec3f& d, const Vec3f& a, const Vec3f& b, const Vec3f& c,
                            const Vec3f& p, float& w0, float& w1, float& w2);

// The larger-magnitude update of parallel splats and fills: the cell keeps
// whichever of its value and v has the larger magnitude (v on a tie), by a
// compare-and-exchange loop, so concurrent writers need no lock and the
// result does not depend on their order.
inline void write_larger_magnitude(float& cell, float v) {
    std::atomic_ref<float> ref(cell);
    float current = ref.load(std::memory_order_relaxed);
    const float mv = std::fabs(v);
    if (current == v) return;  // nothing to change; spares the cache line
    while (!(std::fabs(current) > mv)) {
        if (ref.compare_exchange_weak(current, v, std::memory_order_relaxed)) return;
    }
}

// A cell's vector onto the faces of the cell: each component that is not
// zero (a NaN counts as not zero) goes onto the cell's low and high face of
// its axis (u at x and x+1, v at y and y+1, w at z and z+1), each face by
// the larger-magnitude rule.
inline void write_cell_faces(FieldT<float>& u, FieldT<float>& v, FieldT<float>& w, int x, int y,
                             int z, const Vec3f& f) {
    if (!(f[0] == 0.0f)) {
        write_larger_magnitude(u(x, y, z), f[0]);
        write_larger_magnitude(u(x + 1, y, z), f[0]);
    }
    if (!(f[1] == 0.0f)) {
        write_larger_magnitude(v(x, y, z), f[1]);
        write_larger_magnitude(v(x, y + 1, z), f[1]);
    }
    if (!(f[2] == 0.0f)) {
        write_larger_magnitude(w(x, y, z), f[2]);
        write_larger_magnitude(w(x, y, z + 1), f[2]);
    }
}

// The cells whose two faces on every axis lie inside the components u, v, w.
inline IntBox cells_with_faces(const FieldT<float>& u, const FieldT<float>& v,
                               const FieldT<float>& w) {
    return IntBox{{0, 0, 0},
                  {std::min({u.nx() - 2, v.nx() - 1, w.nx() - 1}),
                   std::min({u.ny() - 1, v.ny() - 2, w.ny() - 1}),
                   std::min({u.nz() - 1, v.nz() - 1, w.nz() - 2})}};
}

}  // namespace nbx
