/*
 * Turns a cell's distance from an emitter into its emission weight. The linear falloff comes
 * first, then the optional texture, shader and vertex factors, the last two sharing one
 * barycentric projection along the triangle's normal.
 */
#include "Core/simulation/voxelization/surface_settings.h"

#include <algorithm>

#include "Core/simulation/objects/simulation_object.h"

namespace nbx {

float SurfaceSettings::weight(const VoxelizationTriangle& t, int32_t x, int32_t y, int32_t z,
                              double distance, double value) const {
    // With thickness 4, distance 1 and value 2 this gives 0.75 * 2 = 1.5; from distance 4 on it is
    // 0.
    double w = std::max(0.0, 1.0 - distance * inverseThickness) * value;
    // Zero, negative and NaN weights leave here, before any texture or shader is sampled.
    if (!(w > 0.0)) return static_cast<float>(w);
    const Vec3f p{static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)};
    if (texture) w *= texture->sample(p);
    const bool shade = useShader && bool(t.shader);
    if (useVertexWeights || shade) {
        float ba = 1.0f, bb = 0.0f, bc = 0.0f;
        ray_triangle_intersect(t.normal, t.a, t.b, t.c, p, ba, bb, bc);
        ba = 1.0f - bb - bc;
        if (shade) {
            const Vec3f uvw = t.uvwA * ba + t.uvwB * bb + t.uvwC * bc;
            w *= t.shader(uvw, p, Vec3f{ba, bb, bc});
        }
        if (useVertexWeights) w *= ba * t.weightA + bb * t.weightB + bc * t.weightC;
    }
    return static_cast<float>(w);
}

std::shared_ptr<SurfaceSettings> SurfaceSettings::for_thickness(double thickness) {
    auto s = std::make_shared<SurfaceSettings>();
    s->thickness = thickness;
    s->inverseThickness = 1.0 / thickness;
    return s;
}

void ray_triangle_intersect(const Vec3f& d, const Vec3f& a, const Vec3f& b, const Vec3f& c,
                            const Vec3f& p, float& w0, float& w1, float& w2) {
    const Vec3f e1 = b - a, e2 = c - a;
    const Vec3f pv = cross(d, e2);
    const float det = dot(e1, pv);
    // Also zero for a triangle without area; the exact test only prevents dividing by zero.
    if (det == 0.0f) {
        w1 = w2 = 0.0f;
        return;
    }
    const Vec3f tv = p - a;
    const float u = dot(tv, pv) / det;
    const Vec3f q = cross(tv, e1);
    const float v = dot(d, q) / det;
    w0 = 1.0f - u - v;
    w1 = u;
    w2 = v;
}

}  // namespace nbx
