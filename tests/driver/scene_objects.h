#pragma once
// The driver's scene objects: emitters and obstacles described by plain
// values and functions of the scene time, turned into simulation objects
// the way a host turns its tagged objects into them.
//
//   SceneEmitter smoke;
//   smoke.channelValues["density"] = {1.0, false};
//   smoke.thickness = 2.0;                          // cells
//   smoke.particles.push_back({[](double t) { return std::vector<SceneParticle>{...}; }});
//   driver.scene.makeGroups = scene_groups({smoke});
//
// Times are scene seconds (the manager's current time): objects read the
// previous sample in update and the current one in updateTransform. Each
// emitter becomes one group per object update, as a host rebuilds its
// groups from the emitter tags every sub-step.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Core/math/types/geometry.h"
#include "Core/math/rational_spline.h"
#include "Core/simulation/objects/simulation_object.h"
#include "Core/simulation/objects/simulation_object_group.h"
#include "Core/simulation/pipeline/simulation_pipeline_manager.h"

namespace nbx::driver {

// A mesh: object-space points and polygons, placed in the world at scene
// time t by placement(t) (the identity when empty); deform(t, points), when
// set, moves the points themselves.
struct SceneMesh {
    std::vector<Vec3f> points;
    std::vector<MeshQuad> polygons;  // a triangle repeats its third index
    std::vector<float> weights;      // one per point, or none
    std::function<Transform3d(double)> placement;
    std::function<void(double, std::vector<Vec3f>&)> deform;
};

// One particle in world units.
struct SceneParticle {
    Vec3f position{0.0f, 0.0f, 0.0f};
    Vec3f velocity{0.0f, 0.0f, 0.0f};
    float age = 0.0f, size = 1.0f, mass = 1.0f;
    bool active = true;
};

// Every attribute of the particles ("active", "position.x" ... "mass"), and
// the bounds of the live ones now and dt seconds back.
void fill_particle_system(ParticleSystem& system, const std::vector<SceneParticle>& particles,
                          float dt);

// A particle source: its particles at scene time t.
struct SceneParticles {
    std::function<std::vector<SceneParticle>(double)> at;
};

// What an emitter tag holds: its objects and its settings.
struct SceneEmitter {
    std::vector<SceneMesh> meshes;
    std::vector<SceneParticles> particles;
    // Amounts per frame (made per sample by the group, see perFrame).
    std::map<std::string, EmitterValue> channelValues;
    double forceStrength = 0.0;
    // Cells.
    double thickness = 1.0;
    double particleVelocityStrength = 0.0;
    bool fill = false;
    bool solid = false;
    Vec3d velocity{0.0, 0.0, 0.0};
    int32_t falloffMode = 0;
    RationalSpline falloffCurve;
    bool useShader = false;
    bool useVertexWeights = false;
    std::shared_ptr<VolumeTexture> volumeTexture;
    // Channel amounts and the force are given per frame: each sample gets
    // the sub-step's share of the frame divided by the motion samples.
    bool perFrame = true;
};

class SceneMeshObject : public TriangleSimulationObject {
public:
    explicit SceneMeshObject(std::shared_ptr<const SceneMesh> mesh) : mesh_(std::move(mesh)) {}
    void update() override;
    void updateTransform() override;
    int motionSamples() override { return motionSamplesOf(points_); }
    void reserveMesh(MeshOffsets& offsets, VoxelizationMesh& mesh, float fraction) override;
    void appendMesh(const MeshOffsets& offsets, VoxelizationMesh& mesh, float fraction) override;
    void forEachTriangle(TriangleCallback callback, float fraction) override;

    // The current points (object space).
    const std::vector<Vec3f>& points() const { return points_; }

private:
    // Points and placement at the manager's current time.
    Transform3f sample();
    MeshGeometry geometry() const;

    std::shared_ptr<const SceneMesh> mesh_;
    std::vector<Vec3f> points_;
};

class SceneParticleObject : public ParticleSimulationObject {
public:
    explicit SceneParticleObject(std::shared_ptr<const SceneParticles> source)
        : source_(std::move(source)) {}
    // Gathers the particles of the current time, then the base transform.
    void updateTransform() override;

private:
    std::shared_ptr<const SceneParticles> source_;
};

class SceneGroup : public SimulationObjectGroup {
public:
    SceneGroup(SimObjGroupSet* owner, std::shared_ptr<const SceneEmitter> emitter);
    // The emitter's settings, the objects' samples, then per-sample amounts.
    void updateTransforms() override;
    void domainChanged() override {}

private:
    std::shared_ptr<const SceneEmitter> emitter_;
};

class SceneGroupSet : public SimObjGroupSet {
public:
    SceneGroupSet(SimulationPipelineManager* owner, std::vector<SceneEmitter> emitters);
    void rebuild() override;

    std::vector<std::shared_ptr<const SceneEmitter>> emitters;
};

// A Scene::makeGroups that makes a SceneGroupSet of these emitters.
std::function<std::shared_ptr<SimObjGroupSet>(SimulationPipelineManager&)> scene_groups(
    std::vector<SceneEmitter> emitters);

// An axis-aligned box mesh from lo to hi: six quads wound as a host winds
// them, so that the triangles the pipeline sees face outwards.
SceneMesh box_mesh(const Vec3f& lo, const Vec3f& hi);

}  // namespace nbx::driver
