#pragma once
// Closed test meshes in domain-local cell space.
#include <cmath>
#include <vector>

#include "Core/math/types/transform3f.h"
#include "Core/simulation/voxelization/voxelization_mesh.h"

namespace nbx::test {

// A cube of half-size h around centre c, turned by the axes of r, each face
// a fan of four triangles around its centre vertex, so that rays through a
// face's centre meet a vertex shared by four triangles and rays along the
// fans' diagonals meet shared edges.
inline void fan_cube(VoxelizationMesh& mesh, const Vec3f& c, float h, const Transform3f& r) {
    auto place = [&](Vec3f local) { return matrix3_mul_vector(r, local) + c; };
    std::vector<Vec3f> v;
    std::vector<MeshTriangle> t;
    for (int axis = 0; axis < 3; ++axis)
        for (float side : {-1.0f, 1.0f}) {
            const int u = (axis + 1) % 3, w = (axis + 2) % 3;
            Vec3f centre{0, 0, 0};
            centre[axis] = side * h;
            const int32_t first = int32_t(v.size());
            v.push_back(place(centre));
            const float corners[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
            for (const auto& k : corners) {
                Vec3f p = centre;
                p[u] = k[0] * h;
                p[w] = k[1] * h;
                v.push_back(place(p));
            }
            for (int k = 0; k < 4; ++k) {
                const int32_t a = first + 1 + k, b = first + 1 + (k + 1) % 4;
                // Outward winding.
                t.push_back(side > 0 ? MeshTriangle{first, a, b} : MeshTriangle{first, b, a});
            }
        }
    mesh.vertices.resize(int64_t(v.size()));
    mesh.triangles.resize(int64_t(t.size()));
    std::copy(v.begin(), v.end(), mesh.vertices.begin());
    std::copy(t.begin(), t.end(), mesh.triangles.begin());
    mesh.vertexCount = int64_t(v.size());
    mesh.triangleCount = int64_t(t.size());
    mesh.bounds = FloatBox{};
    for (const Vec3f& p : v) mesh.bounds.extend(p);
}

// The rotation by angle a about the unit axis n.
inline Transform3f rotation(Vec3f n, float a) {
    const float c = std::cos(a), s = std::sin(a), k = 1.0f - c;
    Transform3f r = affine_identity();
    r.axis[0] = Vec3f{c + n[0] * n[0] * k, n[1] * n[0] * k + n[2] * s, n[2] * n[0] * k - n[1] * s};
    r.axis[1] = Vec3f{n[0] * n[1] * k - n[2] * s, c + n[1] * n[1] * k, n[2] * n[1] * k + n[0] * s};
    r.axis[2] = Vec3f{n[0] * n[2] * k + n[1] * s, n[1] * n[2] * k - n[0] * s, c + n[2] * n[2] * k};
    return r;
}

// Signed distance from p to the turned cube (negative inside).
inline float cube_distance(const Vec3f& p, const Vec3f& c, float h, const Transform3f& r) {
    // r is a rotation: its inverse is its transpose.
    const Vec3f d = p - c;
    const Vec3f local{dot(r.axis[0], d), dot(r.axis[1], d), dot(r.axis[2], d)};
    float outside2 = 0.0f, inside = -1e30f;
    for (int k = 0; k < 3; ++k) {
        const float e = std::fabs(local[k]) - h;
        if (e > 0.0f) outside2 += e * e;
        inside = std::max(inside, e);
    }
    return outside2 > 0.0f ? std::sqrt(outside2) : inside;
}

}  // namespace nbx::test
