#pragma once
// The simulation objects: everything that emits fluid or blocks it reaches
// the pipeline through these classes, never as host objects. A host derives
// its meshes, particle sources and textures from them and fills them from
// its scene; the core implements what is the same for every host (bounds,
// the motion of a mesh within a sub-step, motion records of solid meshes).
//
// Spaces: world (the host scene), grid (container cells, one unit per cell,
// SimulationPipelineManager::worldToGrid) and domain-local (grid shifted so
// that the current domain box's minimum corner is the origin; it indexes the
// domain's fields, cell (x, y, z) centred at (x, y, z)).
//
// Objects live for one sub-step: the host rebuilds them at every object
// update (SimObjGroupSet, Core/simulation/objects/simulation_object_group.h).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Core/math/types/dyn_array.h"
#include "Core/math/mfield.h"
#include "Core/math/types/transform3f.h"
#include "Core/simulation/voxelization/voxelization_mesh.h"

namespace nbx {

class SimulationObjectGroup;
class SimulationPipelineManager;

// A three-dimensional texture that modulates a group's emission.
class VolumeTexture {
public:
    virtual ~VolumeTexture() = default;
    // The texture at a point in domain-local space.
    virtual float sample(const Vec3f& p) = 0;
    // Whether sample may be called from several threads at once.
    virtual bool parallelSafe() = 0;
};

class SimulationObject {
public:
    virtual ~SimulationObject() = default;
    // The previous sample: called while the host scene still shows it.
    virtual void update() {}
    // The current sample: called after the host scene was advanced.
    virtual void updateTransform() {}
    // How many time sub-samples emission needs in this sub-step (at least 1
    // after the group's maximum).
    virtual int motionSamples() { return 1; }
    // Grid-space bounds of what the object contributes; empty for nothing.
    virtual FloatBox boundingBox() { return FloatBox::empty_box(); }

    // The group that holds the object (not owned).
    SimulationObjectGroup* group = nullptr;

protected:
    // The run's manager through the group and its set; null while the
    // object is not in a set.
    SimulationPipelineManager* manager() const;
};

// What a host mesh hands the shared mesh routines of TriangleSimulationObject.
struct MeshGeometry {
    // Current positions in object space.
    std::span<const Vec3f> points;
    // Indices into points; a triangle repeats its third index.
    std::span<const MeshQuad> polygons;
    // One weight per point, or none.
    std::span<const float> weights;
    // Four texture coordinates per polygon (corners a, b, c, d), or none.
    std::span<const Vec3f> cornerUvws;
    // The surface shader the triangles carry; may be empty.
    std::function<float(const Vec3f&, const Vec3f&, const Vec3f&)> shader;
};

// A polygon mesh.
class TriangleSimulationObject : public SimulationObject {
public:
    ~TriangleSimulationObject() override = default;
    void update() override = 0;
    void updateTransform() override = 0;
    int motionSamples() override { return 1; }
    FloatBox boundingBox() override;
    // Reserves room for the object's vertices and polygons in a combined
    // mesh (called serially for the meshes of a group).
    virtual void reserveMesh(MeshOffsets&, VoxelizationMesh&, float /*fraction*/) {}
    // Fills the reserved ranges (called in parallel after all reservations).
    virtual void appendMesh(const MeshOffsets&, VoxelizationMesh&, float /*fraction*/) {}
    // Calls the callback once per triangle, vertices at the fraction of the
    // sub-step; calls may come from several threads at once.
    virtual void forEachTriangle(TriangleCallback callback, float fraction);
    // Writes the velocity record of every vertex of a solid mesh into
    // records firstVertex ... firstVertex + count - 1 of out.
    virtual void vertexMotion(DynArray<Transform3f>& out);

    // Object to domain-local space at a fraction of the sub-step: -1 the
    // previous sample, 0 the current one.
    Transform3f transformAt(float fraction) const;
    // Vertex i's motion over the sub-step in grid orientation; an index
    // outside vertexSteps is logged and gives zero.
    Vec3f get_vertex_step(uint32_t i) const;

    // Per vertex, its motion from the previous to the current sample in
    // object space (before updateTransform: the previous positions).
    DynArray<Vec3f> vertexSteps;
    // The object's first record in the set's vertex-motion array; -1 none.
    int32_t firstVertex = -1;
    Transform3f objectToWorldPrevious = affine_identity();
    Transform3f objectToWorld = affine_identity();
    Transform3f objectToGridPrevious = affine_identity();
    Transform3f objectToGrid = affine_identity();
    // objectToGrid - objectToGridPrevious.
    Transform3f gridMotion = affine_identity();
    // Grid-space bounds of the vertices at the two samples.
    FloatBox boundsPrevious;
    FloatBox boundsCurrent;

protected:
    // ---- the shared mesh routines: a host's overrides read its scene and
    // ---- call these with its geometry.

    // update: the previous sample. With a sub-step of length zero no motion
    // is kept (vertexSteps freed).
    void recordPreviousSample(const Transform3f& toWorld, std::span<const Vec3f> points);
    // updateTransform: the current sample. vertexSteps become current minus
    // previous positions; when the vertex count changed they are zero and
    // the previous sample is replaced by the current one. Solid groups
    // number the vertices (firstVertex).
    void recordCurrentSample(const Transform3f& toWorld, std::span<const Vec3f> points);
    // updateTransform when the host object is gone: nothing to contribute.
    void recordNoSample();
    // The integer part of the largest component of the longest vertex
    // displacement in cells, 1 below 2; 0 without vertex steps.
    int motionSamplesOf(std::span<const Vec3f> points) const;
    void reserveMeshOf(MeshOffsets& offsets, VoxelizationMesh& mesh, float fraction,
                       const MeshGeometry& geometry);
    void appendMeshOf(const MeshOffsets& offsets, VoxelizationMesh& mesh, float fraction,
                      const MeshGeometry& geometry);
    // Visits the polygons (all, or those listed in selection) with a dynamic
    // schedule, in parallel when allowed and not nested.
    void forEachTriangleOf(const TriangleCallback& callback, float fraction,
                           const MeshGeometry& geometry, bool allowParallel,
                           std::optional<std::span<const int32_t>> selection = std::nullopt);

private:
    // Vertex i at the fraction: T(point) plus fraction x its step.
    Vec3f vertexAt(const Transform3f& t, float fraction, const Vec3f& point, uint32_t i) const;
    bool degenerateAt(const Transform3f& t) const;
    // Object-space box of the previous points, kept until the current sample.
    FloatBox localPrevious_;
};

// The particles of one particle object: named attributes of one common
// length ("active": a flag in the first byte of each element; "position.x"
// ... world coordinates; "velocity.x" ... world units per second; "age",
// "size", "mass"), each an MField of count x 1 x 1.
struct ParticleSystem {
    NamedFieldMap attributes;
    // World-space bounds of the positions one time step back (position
    // minus velocity times the host's step) and now.
    FloatBox boundsPrevious;
    FloatBox boundsCurrent;
    Transform3f worldToGridPrevious = affine_identity();
    Transform3f worldToGridCurrent = affine_identity();
    // The velocity of the live particle with the largest speed (zero when
    // there is none), kept by hosts that gather it.
    Vec3f largestVelocity{0.0f, 0.0f, 0.0f};

    uint64_t count() const { return attributes.length(); }
    // A new count resizes every attribute (contents undefined).
    void setCount(uint64_t n) { attributes.resize(n); }
    // The attribute of that name, or null; never creates one.
    MField* find(const std::string& name) const;
};

class ParticleSimulationObject : public SimulationObject {
public:
    using Visitor = std::function<void(ParticleSystem&, SimulationObjectGroup&)>;

    ~ParticleSimulationObject() override = default;
    // worldToGridPrevious := the group's worldToGrid.
    void update() override;
    // worldToGridCurrent := the group's worldToGrid. Host overrides gather
    // their particles first and then call this.
    void updateTransform() override;
    int motionSamples() override { return 1; }
    FloatBox boundingBox() override;
    // Calls the visitor once with the particles and the group.
    virtual void forEachParticleSystem(Visitor visitor);

    ParticleSystem particles;
};

}  // namespace nbx
