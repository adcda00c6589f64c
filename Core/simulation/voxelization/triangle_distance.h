#pragma once
// The cells near one triangle and their exact squared distance to it: the
// measure shared by surface emission, mesh forces and the seeding of solids.
// Cell (x, y, z) is the point (x, y, z) of the triangle's domain-local space.
#include <cmath>
#include <cstdint>

#include "Core/math/types/geometry.h"
#include "Core/math/types/transform3f.h"
#include "Core/simulation/voxelization/voxelization_mesh.h"

namespace nbx {

// Calls near(x, y, z, dp, d2) for every cell of clamp within `band` of the
// triangle (band^2 >= d2), z outer, then y, then x; dp is the signed
// distance to the triangle's plane along its normal, d2 the squared
// distance to the triangle itself. Writes the unit normal of (b-a) x (c-a)
// into the triangle. Nothing happens for a triangle with an edge of squared
// length 1e-6 or less, nor, with skip_degenerate, for one whose doubled area
// squared is 1e-30 or less.
template <class Near>
void for_each_cell_near_triangle(VoxelizationTriangle& t, float band, const IntBox& clamp,
                                 bool skip_degenerate, Near&& near) {
    const Vec3f ab = t.b - t.a, bc = t.c - t.b, ca = t.a - t.c;
    const Vec3f area = cross(ab, t.c - t.a);
    const float area2 = dot(area, area);
    if (skip_degenerate && area2 <= 1e-30f) return;
    FloatBox box;
    box.extend(t.a);
    box.extend(t.b);
    box.extend(t.c);
    box.grow(band);
    const IntBox range = intersect_boxes(inner_cell_range(box), clamp);
    if (range.empty()) return;
    const Vec3f n = area * (1.0f / std::sqrt(area2));
    t.normal = n;
    const float lab = dot(ab, ab), lbc = dot(bc, bc), lca = dot(ca, ca);
    if (lab <= 1e-6f || lbc <= 1e-6f || lca <= 1e-6f) return;
    // Per edge: the in-plane unit vector across it pointing into the
    // triangle (scaled by 1/|edge|) and the edge scaled for its parameter.
    const Vec3f in_ab = cross(n, ab) * (1.0f / std::sqrt(lab));
    const Vec3f in_bc = cross(n, bc) * (1.0f / std::sqrt(lbc));
    const Vec3f in_ca = cross(n, ca) * (1.0f / std::sqrt(lca));
    const Vec3f u_ab = ab * (1.0f / lab), u_bc = bc * (1.0f / lbc), u_ca = ca * (1.0f / lca);
    const float band2 = band * band;
    for (int z = range.min.z; z <= range.max.z; ++z)
        for (int y = range.min.y; y <= range.max.y; ++y)
            for (int x = range.min.x; x <= range.max.x; ++x) {
                const Vec3f P{float(x), float(y), float(z)};
                const Vec3f pa = P - t.a, pb = P - t.b, pc = P - t.c;
                const float dp = dot(n, pa);
                if (std::fabs(dp) > band) continue;
                const float e_ab = dot(pa, in_ab), e_bc = dot(pb, in_bc), e_ca = dot(pc, in_ca);
                float d2 = dp * dp;
                if (e_ab < 0.0f || e_bc < 0.0f || e_ca < 0.0f) {
                    const float p_ab = dot(pa, u_ab), p_bc = dot(pb, u_bc), p_ca = dot(pc, u_ca);
                    if (e_ca < 0.0f && p_ca >= 0.0f && p_ca <= 1.0f)
                        d2 = dp * dp + e_ca * e_ca;
                    else if (e_bc < 0.0f && p_bc >= 0.0f && p_bc <= 1.0f)
                        d2 = dp * dp + e_bc * e_bc;
                    else if (e_ab < 0.0f && p_ab >= 0.0f && p_ab <= 1.0f)
                        d2 = dp * dp + e_ab * e_ab;
                    else if (p_ab < 0.0f && p_ca > 1.0f)
                        d2 = dot(pa, pa);
                    else if (p_ca < 0.0f && p_bc > 1.0f)
                        d2 = dot(pc, pc);
                    else if (p_bc < 0.0f && p_ab > 1.0f)
                        d2 = dot(pb, pb);
                }
                if (band2 >= d2) near(x, y, z, dp, d2);
            }
}

}  // namespace nbx
