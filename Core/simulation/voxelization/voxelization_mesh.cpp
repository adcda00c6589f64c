#include "Core/simulation/voxelization/voxelization_mesh.h"

namespace nbx {

void VoxelizationMesh::reserve(int64_t nv, int64_t nq, MeshOffsets& offsets) {
    offsets.vertex = vertexCount;
    offsets.quad = quadCount;
    if (nv > 0) vertices.grow_to(vertexCount + nv);
    if (nq > 0) quads.grow_to(quadCount + nq);
    vertexCount += nv > 0 ? nv : 0;
    quadCount += nq > 0 ? nq : 0;
}

void VoxelizationMesh::merge_bounds(const FloatBox& box) {
    if (box.empty()) return;
    int32_t expected = 0;
    while (!boundsLock.compare_exchange_weak(expected, 1, std::memory_order_acquire)) expected = 0;
    bounds.extend(box);
    boundsLock.store(0, std::memory_order_release);
}

}  // namespace nbx
