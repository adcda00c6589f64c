#pragma once
// What mesh objects hand to voxelisation: the combined mesh of a group in
// domain-local cell space (for ray-cast filling) and the single-triangle
// record (for the per-triangle rasterisers: surface emission, forces, solid
// seeding). Cell (x, y, z) of the domain has its centre at (x, y, z).
#include <atomic>
#include <cstdint>
#include <functional>

#include "Core/math/types/dyn_array.h"
#include "Core/math/types/transform3f.h"
#include "Core/math/types/vector.h"

namespace nbx {

using MeshTriangle = VectorT<int32_t, 3>;
// A quad whose third and fourth index are equal is a triangle.
using MeshQuad = VectorT<int32_t, 4>;

// Where one object's vertices and polygons go in a combined mesh: entry 0
// the first vertex, entry 2 the first quad (entry 1 is not used).
struct MeshOffsets {
    int64_t vertex = 0;
    int64_t unused = 0;
    int64_t quad = 0;
};

// All meshes of a group at one time, in domain-local space. The counts are
// the used lengths; the arrays may be longer. Writers reserve their ranges
// one after the other (reserve) and then fill them in parallel; each merges
// the bounds of its own vertices (merge_bounds).
struct VoxelizationMesh {
    int64_t vertexCount = 0;
    DynArray<Vec3f> vertices;
    int64_t triangleCount = 0;
    DynArray<MeshTriangle> triangles;
    int64_t quadCount = 0;
    DynArray<MeshQuad> quads;
    FloatBox bounds;
    // 0 free, 1 held: guards bounds while parallel writers merge into it.
    std::atomic<int32_t> boundsLock{0};

    VoxelizationMesh() = default;
    VoxelizationMesh(const VoxelizationMesh&) = delete;
    VoxelizationMesh& operator=(const VoxelizationMesh&) = delete;

    // Raises the vertex and quad counts by the object's numbers (arrays grow
    // to the larger of the new count and twice their length, keeping their
    // contents) and records where the object's ranges start. Serial.
    void reserve(int64_t vertices, int64_t quads, MeshOffsets& offsets);
    // Widens bounds by a writer's box under the spin lock; an empty box is
    // not merged. Safe from many threads.
    void merge_bounds(const FloatBox& box);
    // Triangles and quads together, in polygon numbering order.
    int64_t polygon_count() const { return triangleCount + quadCount; }
};

// One triangle for a per-triangle rasteriser. A host polygon (i0, i1, i2, i3)
// becomes the triangle (i0, i2, i1) and, when i3 differs from i2, also
// (i0, i3, i2); texture coordinates, weights and labels follow the vertices.
struct VoxelizationTriangle {
    // Vertices in domain-local space.
    Vec3f a{0.0f, 0.0f, 0.0f}, b{0.0f, 0.0f, 0.0f}, c{0.0f, 0.0f, 0.0f};
    // Texture coordinates of the vertices, when the object has them.
    Vec3f uvwA{0.0f, 0.0f, 0.0f}, uvwB{0.0f, 0.0f, 0.0f}, uvwC{0.0f, 0.0f, 0.0f};
    // Unit normal; written by the per-triangle rasterisers.
    Vec3f normal{0.0f, 0.0f, 0.0f};
    float weightA = 1.0f, weightB = 1.0f, weightC = 1.0f;
    // Per vertex: its record in the set's vertex-motion array, -1 for none.
    int32_t labelA = -1, labelB = -1, labelC = -1;
    // Take the label of the vertex nearest to a cell; otherwise labelA.
    bool nearestLabel = true;
    // The object's surface shader (texture coordinate, position,
    // barycentric weights); may be empty.
    std::function<float(const Vec3f&, const Vec3f&, const Vec3f&)> shader;
};

using TriangleCallback = std::function<void(VoxelizationTriangle&)>;

}  // namespace nbx
