#pragma once
// The module that owns the fluid velocity of a run: three staggered (MAC)
// components u (nx+1, ny, nz), v (nx, ny+1, nz) and w (nx, ny, nz+1) over
// the current domain, shown to the rest of the system as "velocity.u",
// "velocity.v" and "velocity.w". The frame loop has it advect itself, damp,
// take the forces of every emitter and be projected, and asks it for the
// largest speed for the time-step rule.
#include <string>

#include "Core/math/field_set.h"
#include "Core/math/mfield.h"
#include "Core/simulation/curl_noise_field.h"
#include "Core/simulation/simulation_module.h"

namespace nbx {

class SimulationPipelineManager;
class VelocityProjection;

class VelocityField : public SimulationModule, public PersistentModule, public FieldSet {
public:
    explicit VelocityField(SimulationPipelineManager* manager);

    // ---- module ------------------------------------------------------------
    void frameBegin() override;
    // Upres runs: the velocity of the sub-step from the source (upresVelocity).
    void substepBegin() override;

    // ---- persistence ---------------------------------------------------------
    void save(SimulationCacheFrame& frame, const SimulationParameters& params) override;
    void load(CacheFrameGuard& frame) override;

    // ---- field set: the three components; geometry and time are the
    // manager's -----------------------------------------------------------------
    MField get_field(const std::string& name) override;
    double voxel_size() override;
    IntBox bbox() override;
    double time_seconds() override;
    double frame_duration() override;
    FrameTime frame_time() override;

    // ---- called by the frame loop ------------------------------------------
    void selfAdvect();
    void dampVelocity();
    // Forces of every emitter through `emitter` (the manager), then the
    // pressure projection.
    void applyForcesAndProject(VelocityProjection& projection, VelocityEmitter& emitter);
    // Largest absolute face component, cached until the velocity changes.
    double maxSpeed();

    // ---- upres runs (upres_velocity.cpp) -----------------------------------
    // At the first sub-step of a frame: u, v, w become the source frame's
    // coarse velocity refined to the domain, with turbulence of the scales
    // the coarse grid could not hold. A missing source frame or velocity is
    // logged ("Missing velocity cache in upres mode") and the velocity stays.
    void upresVelocity();

    SimulationPipelineManager* manager;
    // u, v, w hold no motion: advection is skipped and there is no content.
    bool velocityIsZero = true;
    // maxSpeedCache must be recomputed before use.
    bool maxSpeedStale = false;
    double maxSpeedCache = 0.0;
    // Seconds spent in the current frame on the projection ("prj") and on
    // forces, clamping and damping ("vna"); zeroed at every frame begin.
    double projectionTime = 0.0;
    double otherVelocityTime = 0.0;
    MField u, v, w;

    // Upres turbulence: texture coordinates over the coarse cells (in coarse
    // container cells), the coarse box minimum they were last set for, and
    // the noise they are read through. Kept from frame to frame.
    MField textureX, textureY, textureZ;
    Int3 textureOrigin{0, 0, 0};
    NoiseGenerator noiseGenerator;
};

}  // namespace nbx
