/*
 * Turns emitter descriptions into the simulation objects and groups the pipeline works on. A
 * rebuild of the set makes a group for each stored emitter, and the group makes an object for each
 * of its meshes and particle sources. Scene time comes from the manager: a mesh object resamples
 * its points and placement in both update calls, recording the first sample as previous and the
 * second as current. The group copies the emitter's settings, lets the base class update the
 * objects, then scales amounts given per frame. Objects share ownership of the emitter, so the
 * descriptions outlive a rebuild.
 */
#include "tests/driver/scene_objects.h"

#include <cstring>

#include "Core/simulation/pipeline/fluid_container.h"
#include "Core/simulation/pipeline/simulation_parameters.h"
#include "Core/simulation/voxelization/surface_settings.h"

namespace nbx::driver {

namespace {

double scene_seconds(const SimulationPipelineManager* m) {
    return m ? m->params.current_time.seconds() : 0.0;
}

}  // namespace

// ---- meshes ---------------------------------------------------------------------------

Transform3f SceneMeshObject::sample() {
    const double t = scene_seconds(manager());
    // Starts again from the undeformed points each time; deforming the last result would add up
    // over the samples.
    points_ = mesh_->points;
    if (mesh_->deform) mesh_->deform(t, points_);
    return matrix34_to_float(mesh_->placement ? mesh_->placement(t) : transform_identity());
}

MeshGeometry SceneMeshObject::geometry() const {
    MeshGeometry g;
    g.points = points_;
    g.polygons = mesh_->polygons;
    // Weights are handed on only when there is one per point; with any other count the mesh goes
    // on without weights.
    if (mesh_->weights.size() == points_.size()) g.weights = mesh_->weights;
    return g;
}

void SceneMeshObject::update() {
    const Transform3f toWorld = sample();
    recordPreviousSample(toWorld, points_);
}

// Leaves points_ at the current time, so geometry() afterwards describes the current sample, not
// the one update took.
void SceneMeshObject::updateTransform() {
    const Transform3f toWorld = sample();
    recordCurrentSample(toWorld, points_);
}

void SceneMeshObject::reserveMesh(MeshOffsets& offsets, VoxelizationMesh& mesh, float fraction) {
    reserveMeshOf(offsets, mesh, fraction, geometry());
}

void SceneMeshObject::appendMesh(const MeshOffsets& offsets, VoxelizationMesh& mesh,
                                 float fraction) {
    appendMeshOf(offsets, mesh, fraction, geometry());
}

void SceneMeshObject::forEachTriangle(TriangleCallback callback, float fraction) {
    const bool texture = group && group->volumeTexture;
    forEachTriangleOf(callback, fraction, geometry(), !texture);
    callback = nullptr;
}

// ---- particles --------------------------------------------------------------------------

void fill_particle_system(ParticleSystem& ps, const std::vector<SceneParticle>& list, float dt) {
    const char* names[] = {"active",     "position.x", "position.y", "position.z", "velocity.x",
                           "velocity.y", "velocity.z", "age",        "size",       "mass"};
    float* a[10];
    // Ask for all ten attributes before the count is set, and take the data pointers only after
    // it, so that none dates from before the resize.
    for (int k = 0; k < 10; ++k) ps.attributes.get(names[k]);
    ps.setCount(list.size());
    for (int k = 0; k < 10; ++k) a[k] = ps.attributes.get(names[k])->cpu().data();
    ps.boundsPrevious = FloatBox::empty_box();
    ps.boundsCurrent = FloatBox::empty_box();
    ps.largestVelocity = Vec3f{0.0f, 0.0f, 0.0f};
    for (size_t i = 0; i < list.size(); ++i) {
        const SceneParticle& p = list[i];
        const uint32_t active = p.active ? 1u : 0u;
        // Stores the bits of the integer 1 or 0 in a float array. The slot does not hold 1.0f, so
        // a reader has to take it as an integer again.
        std::memcpy(&a[0][i], &active, sizeof(float));
        for (int k = 0; k < 3; ++k) {
            a[1 + k][i] = p.position[k];
            a[4 + k][i] = p.velocity[k];
        }
        a[7][i] = p.age;
        a[8][i] = p.size;
        a[9][i] = p.mass;
        // Inactive particles keep their slot in the arrays but count for neither the bounds nor
        // the largest velocity. With no live particle both boxes stay empty.
        if (!p.active) continue;
        ps.boundsCurrent.extend(p.position);
        // Steps back along the velocity: x = 1 with velocity 0.5 and dt = 0.1 was at 0.95.
        ps.boundsPrevious.extend(p.position - p.velocity * dt);
        if (dot(p.velocity, p.velocity) > dot(ps.largestVelocity, ps.largestVelocity))
            ps.largestVelocity = p.velocity;
    }
}

void SceneParticleObject::updateTransform() {
    SimulationPipelineManager* m = manager();
    const std::vector<SceneParticle> list =
        source_->at ? source_->at(scene_seconds(m)) : std::vector<SceneParticle>{};
    // Without a manager dt is zero, which makes the previous bounds equal the current ones.
    const float dt = m ? static_cast<float>(scene_seconds_per_substep(m->params)) : 0.0f;
    fill_particle_system(particles, list, dt);
    // Comes last so that the base class works on the particles just filled in.
    ParticleSimulationObject::updateTransform();
}

// ---- groups -------------------------------------------------------------------------------

SceneGroup::SceneGroup(SimObjGroupSet* owner, std::shared_ptr<const SceneEmitter> emitter)
    : SimulationObjectGroup(owner), emitter_(std::move(emitter)) {
    for (const SceneMesh& mesh : emitter_->meshes) {
        // This pointer shares ownership of the whole emitter but points at one mesh inside it. The
        // emitter is const, so its vector cannot grow through it and move the mesh.
        auto object =
            std::make_shared<SceneMeshObject>(std::shared_ptr<const SceneMesh>(emitter_, &mesh));
        object->group = this;
        objects.push_back(object);
        triangleObjects.push_back(object);
    }
    for (const SceneParticles& source : emitter_->particles) {
        auto object = std::make_shared<SceneParticleObject>(
            std::shared_ptr<const SceneParticles>(emitter_, &source));
        object->group = this;
        objects.push_back(object);
        particleObjects.push_back(object);
    }
}

void SceneGroup::updateTransforms() {
    const SceneEmitter& e = *emitter_;
    SimulationPipelineManager* m = manager();
    // Without a manager the transforms, time and time scale keep the values they had.
    if (m) {
        worldToGrid = m->worldToGrid();
        worldToContainer = transform_inverse(m->fluidContainer().gridTransform());
        time = m->params.current_time.seconds();
        timeScale = m->params.time_scale;
    }
    // Copied afresh on each call, so the scaling further down starts from the emitter's amounts
    // and does not compound.
    channelValues = e.channelValues;
    forceStrength = e.forceStrength;
    // Negative values become zero, and so does NaN, since it fails the comparison.
    thickness = e.thickness > 0.0 ? e.thickness : 0.0;
    particleVelocityStrength = e.particleVelocityStrength;
    fill = e.fill;
    solid = e.solid;
    falloffMode = e.falloffMode;
    falloffCurve = e.falloffCurve;
    surface = SurfaceSettings::for_thickness(thickness);
    surface->useShader = e.useShader;
    surface->useVertexWeights = e.useVertexWeights;
    volumeTexture = e.volumeTexture;
    SimulationObjectGroup::updateTransforms();
    // A sub-step of 1/48 in a frame of 1/24 has a share of 0.5; with two motion samples the scale
    // is 0.25, and an amount of 3 becomes 0.75 per sample. A frame step of zero gives a share of
    // zero, which clears the amounts and the force.
    if (e.perFrame && m) {
        const double share =
            m->params.frame_step > 0.0 ? m->params.time_step / m->params.frame_step : 0.0;
        const double scale = share / motionSamples;
        for (auto& entry : channelValues) entry.second.amount *= scale;
        forceStrength *= scale;
    }
    velocity = e.velocity;
}

SceneGroupSet::SceneGroupSet(SimulationPipelineManager* owner, std::vector<SceneEmitter> list)
    : SimObjGroupSet(owner) {
    for (SceneEmitter& e : list)
        emitters.push_back(std::make_shared<const SceneEmitter>(std::move(e)));
}

void SceneGroupSet::rebuild() {
    // The objects go with their groups, so nothing sampled before a rebuild carries over; only the
    // emitters are kept.
    groups.clear();
    for (const auto& e : emitters) groups.push_back(std::make_shared<SceneGroup>(this, e));
}

std::function<std::shared_ptr<SimObjGroupSet>(SimulationPipelineManager&)> scene_groups(
    std::vector<SceneEmitter> emitters) {
    // The captured list is copied into each set, so the function can be called for more than one
    // run.
    return [emitters = std::move(emitters)](SimulationPipelineManager& m) {
        return std::make_shared<SceneGroupSet>(&m, emitters);
    };
}

SceneMesh box_mesh(const Vec3f& lo, const Vec3f& hi) {
    SceneMesh m;
    // The bits of k choose the corner: bit 0 for x, bit 1 for y, bit 2 for z. Corner 5 is (hi, lo,
    // hi), and the polygon indices rely on this numbering.
    for (int k = 0; k < 8; ++k)
        m.points.push_back(
            Vec3f{(k & 1) ? hi[0] : lo[0], (k & 2) ? hi[1] : lo[1], (k & 4) ? hi[2] : lo[2]});
    // Corners clockwise seen from outside, as a host winds its polygons:
    // the triangles (a, c, b), (a, d, c) handed on then face outwards.
    m.polygons = {{0, 2, 6, 4}, {1, 5, 7, 3}, {0, 4, 5, 1},
                  {2, 3, 7, 6}, {0, 1, 3, 2}, {4, 6, 7, 5}};
    return m;
}

}  // namespace nbx::driver
