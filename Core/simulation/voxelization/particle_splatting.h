#pragma once
// Particle splats: each particle of a group is drawn into the emission mask
// (splat_particles) or, with its velocity, into the force field
// (splat_particle_velocity) as a sphere of the group's emission thickness,
// or, when it moved during the sub-step, as the capsule that sphere sweeps
// along its path, so that fast particles leave continuous trails. The weight
// of a cell comes from SurfaceSettings::weight.
//
// Writes go through the larger-magnitude rule (write_larger_magnitude), so
// overlapping particles keep the larger weight, not their sum, whatever the
// order the threads reach them in.
#include <memory>

#include "Core/math/field.h"
#include "Core/math/types/geometry.h"
#include "Core/math/types/transform3f.h"

namespace nbx {

class SimulationObjectGroup;
class SimulationPipelineManager;
struct ParticleSystem;
struct SurfaceSettings;

// The emission mask of one group and the cells it may touch.
struct MaskSplatContext {
    FieldT<float>* mask = nullptr;
    std::shared_ptr<SurfaceSettings> surface;
    IntBox clamp;
};

// The force field components (u: nx+1 x ny x nz, v, w likewise), the weight
// of the velocity transfer and the cells the particles may touch (faces of
// cell x are x and x+1).
struct VelocitySplatContext {
    FieldT<float>* u = nullptr;
    FieldT<float>* v = nullptr;
    FieldT<float>* w = nullptr;
    float strength = 0.0f;
    std::shared_ptr<SurfaceSettings> surface;
    IntBox clamp;
};

// How particles reach domain cells: world to domain-local space, and the
// scene seconds one sub-step covers (the particles' velocity times it is
// their path over the sub-step).
struct SplatFrame {
    Transform3f worldToDomain = affine_identity();
    float sceneSecondsPerSubstep = 0.0f;
};

// The frame of the manager's current sub-step.
SplatFrame splat_frame(SimulationPipelineManager& manager);

// With the frame of the group's manager (the identity frame, no trails,
// for a group outside a run).
void splat_particles(const MaskSplatContext& context, const ParticleSystem& system,
                     const SimulationObjectGroup& group);
void splat_particle_velocity(const VelocitySplatContext& context, const ParticleSystem& system,
                             const SimulationObjectGroup& group);

void splat_particles(const MaskSplatContext& context, const ParticleSystem& system,
                     const SimulationObjectGroup& group, const SplatFrame& frame);
void splat_particle_velocity(const VelocitySplatContext& context, const ParticleSystem& system,
                             const SimulationObjectGroup& group, const SplatFrame& frame);

}  // namespace nbx
