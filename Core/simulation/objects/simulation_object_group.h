#pragma once
// Groups of simulation objects: the objects one emitter tag marks, with the
// emission settings they share, and the set of all groups of a run.
//
// Calling order within one sub-step: SimObjGroupSet::rebuild, prepare (the
// previous sample), the host's time advance, finishUpdate (the current
// sample and the settings); then the emission phase calls fitDomain and
// reads boxes, transforms and the objects' callbacks; the solids phase calls
// anyActive, the meshes' forEachTriangle, reserveMesh and appendMesh, and
// vertexMotion.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Core/math/types/dyn_array.h"
#include "Core/math/types/geometry.h"
#include "Core/math/rational_spline.h"
#include "Core/math/types/transform3f.h"
#include "Core/simulation/objects/simulation_object.h"

namespace nbx {

class SimObjGroupSet;
class SimulationPipelineManager;
struct SurfaceSettings;

// A group's emitter value for one channel, per sample.
struct EmitterValue {
    double amount = 0.0;
    // Add to the channel rather than take the maximum with it.
    bool accumulate = false;
};

class SimulationObjectGroup {
public:
    // owner: the set that holds the group (not owned).
    explicit SimulationObjectGroup(SimObjGroupSet* owner = nullptr) : owner(owner) {}
    virtual ~SimulationObjectGroup() = default;
    SimulationObjectGroup(const SimulationObjectGroup&) = delete;
    SimulationObjectGroup& operator=(const SimulationObjectGroup&) = delete;

    // The manager's worldToGrid, the inverse of the container's transform,
    // then every object's update.
    virtual void update();
    // Every object's updateTransform and motionSamples; motionSamples
    // becomes the largest, at least 1. Host overrides refresh the settings
    // from their tag first and make them per-sample amounts afterwards.
    virtual void updateTransforms();
    // The domain box may have changed: refresh whatever is kept in grid
    // terms.
    virtual void domainChanged() = 0;
    // Union of the objects' boxes (grid space).
    virtual FloatBox boundingBox();

    // Whether the group emits: some velocity component or channel value is
    // not zero (NaN counts as not zero).
    bool isEmitter() const;
    // The run's manager; null outside a set.
    SimulationPipelineManager* manager() const;

    std::vector<std::shared_ptr<SimulationObject>> objects;
    std::vector<std::shared_ptr<ParticleSimulationObject>> particleObjects;
    std::vector<std::shared_ptr<TriangleSimulationObject>> triangleObjects;
    SimObjGroupSet* owner = nullptr;
    // What the user calls the emitter (the tagged object's name), for
    // messages; may be empty.
    std::string name;
    // Emission sub-samples per sub-step: the largest of the objects', >= 1.
    int32_t motionSamples = 1;
    // Per channel name (and "divergence").
    std::map<std::string, EmitterValue> channelValues;
    // Mesh force along the triangle normals, per sample; not 0 also grows
    // the objects' boxes.
    double forceStrength = 0.0;
    // Emission radius in cells: particle splat radius, mesh shell thickness.
    double thickness = 0.01;
    // Weight of the particle velocity transfer (times timeScale).
    double particleVelocityStrength = 0.0;
    // Emit into the interior of closed meshes.
    bool fill = false;
    // The objects are solid obstacles.
    bool solid = false;
    // Constant emitted velocity, grid orientation.
    Vec3d velocity{0.0, 0.0, 0.0};
    Transform3d worldToGrid = transform_identity();
    // Inverse of the container's grid transform.
    Transform3d worldToContainer = transform_identity();
    // Current simulation time in seconds, and the run's time scale.
    double time = 0.0;
    double timeScale = 1.0;
    // Particle falloff: 0 none, 1 age, 2 size, 3 mass, 4 speed.
    int32_t falloffMode = 0;
    RationalSpline falloffCurve;
    std::shared_ptr<SurfaceSettings> surface;
    std::shared_ptr<VolumeTexture> volumeTexture;
};

class SimObjGroupSet {
public:
    // owner: the run's manager (not owned).
    explicit SimObjGroupSet(SimulationPipelineManager* owner = nullptr) : owner(owner) {}
    virtual ~SimObjGroupSet() = default;
    SimObjGroupSet(const SimObjGroupSet&) = delete;
    SimObjGroupSet& operator=(const SimObjGroupSet&) = delete;

    // Replaces groups by one freshly built group per emitter of the scene.
    virtual void rebuild() = 0;
    // Whether the scene holds an emitter at all, one that takes part now or
    // one that may later (switched on as the scene plays): without one,
    // nothing ever emits into the container or stands in it.
    virtual bool sceneHasEmitters() { return true; }

    // Every group's update, in order.
    void prepare();
    // totalVertices := 0, then every group's updateTransforms, in order.
    void finishUpdate();
    // The container cells inside the union of the groups' boxes: what the
    // emission asks the domain to hold.
    IntBox cells();
    // Grows the domain to cells() (SimulationPipelineManager::includeBox,
    // also with an empty box), then every group's domainChanged.
    void fitDomain();
    // Whether some group is solid.
    bool anyActive() const;
    // One velocity record per vertex of the solid meshes: out is resized to
    // totalVertices (new records the identity) and every solid mesh writes
    // its range.
    void vertexMotion(DynArray<Transform3f>& out);

    // Vertices of solid meshes numbered so far in this sub-step.
    std::atomic<int32_t> totalVertices{0};
    std::vector<std::shared_ptr<SimulationObjectGroup>> groups;
    SimulationPipelineManager* owner = nullptr;
};

}  // namespace nbx
