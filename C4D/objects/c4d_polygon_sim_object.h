#pragma once
// A host polygon object that an emitter tag covers, as a simulation mesh:
// it reads the object's points, polygons, vertex weights and corner UVWs
// before and after the host evaluates the scene for a sub-step, and the
// core's mesh routines derive its motion and hand its triangles on. The
// selection variant takes part only with the polygons of a selection tag.
#include <optional>
#include <span>
#include <vector>

#include "Core/simulation/objects/simulation_object.h"
#include "c4d.h"

namespace nbx {

class C4DSimulationObjectGroup;

class C4DPolygonSimObject : public TriangleSimulationObject {
public:
    C4DPolygonSimObject(C4DSimulationObjectGroup* group, PolygonObject* object);

    void update() override;
    void updateTransform() override;
    int motionSamples() override { return motionSamplesOf(points); }
    void reserveMesh(MeshOffsets& offsets, VoxelizationMesh& mesh, float fraction) override;
    void appendMesh(const MeshOffsets& offsets, VoxelizationMesh& mesh, float fraction) override;
    void forEachTriangle(TriangleCallback callback, float fraction) override;

    // The host's unique number of the object, or of its cache parent when
    // its own is not positive: how the object is found again after the host
    // rebuilt a cache.
    Int32 uniqueId = 0;
    PolygonObject* object;
    // The outermost generator whose cache holds the object; null outside caches.
    BaseObject* topCacheParent = nullptr;
    BaseTag* textureTag = nullptr;
    std::vector<Vec3f> points;
    std::vector<Vec3f> cornerUvws;  // four per polygon, while the filter asks for texture
    std::vector<float> weights;     // one per point, while the filter asks for the vertex map
    std::vector<MeshQuad> polygons;

protected:
    MeshGeometry geometry() const;
    // The triangles of the polygons (all when `selection` is none) with the
    // texture tag's shader: on several threads only without a texture,
    // since host shaders may not allow that.
    void visitTriangles(const TriangleCallback& callback, float fraction,
                        std::optional<std::span<const int32_t>> selection);
};

class C4DPolygonSelectionSimObject : public C4DPolygonSimObject {
public:
    C4DPolygonSelectionSimObject(C4DSimulationObjectGroup* group, PolygonObject* object,
                                 const BaseSelect* selection)
        : C4DPolygonSimObject(group, object), selection(selection) {}
    // Only the selected polygons, range by range.
    void forEachTriangle(TriangleCallback callback, float fraction) override;

    const BaseSelect* selection;
};

}  // namespace nbx
