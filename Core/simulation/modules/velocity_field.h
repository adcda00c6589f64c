#pragma once
// The module that owns the fluid velocity of a run: three staggered (MAC)
// components u (nx+1, ny, nz), v (nx, ny+1, nz) and w (nx, ny, nz+1) over
// the current domain, in world units per second, shown to the rest of the
// system as "velocity.u", "velocity.v" and "velocity.w". Face i of u lies
// between cells i-1 and i.
//
// Within a sub-step the frame loop has it take up a change of the boundary
// wind, advect every scalar channel and then itself, damp, take the forces
// of every emitter and be projected. It answers the largest speed for the
// time-step rule and the boxes of moving cells for the adaptive domain, and
// it saves and restores itself with a cache frame.
//
// While velocityIsZero is set the velocity holds no motion: advection of the
// channels and of the velocity costs nothing and nothing counts as content.
#include <string>

#include "Core/math/field_set.h"
#include "Core/math/mfield.h"
#include "Core/math/types/vector.h"
#include "Core/simulation/advection.h"
#include "Core/simulation/modules/curl_noise_field.h"
#include "Core/simulation/pipeline/simulation_module.h"

namespace nbx {

class SimulationPipelineManager;
class VelocityProjection;

// The box of cells that the faces of u, v, w inside `box` (domain cells,
// clamped to the grid first) reach when they move for sigma = time step /
// cell size: on each axis the faces of that axis' component between the
// box's minimum and its maximum + 1 move from i - 0.5 to i - 0.5 + sigma *
// value, and the result runs from floor(lowest + 0.5) to ceil(highest -
// 0.5). On the CPU only faces whose other two indices lie in the box count;
// the device counts the whole slab. An empty box gives the empty box.
// u, v, w must have the MAC shapes of one cell grid, else
// FieldDimensionMismatchException.
IntBox mfield_advection_margin_box(const float& sigma, IntBox box, MField& u, MField& v, MField& w);

class VelocityField : public SimulationModule, public PersistentModule, public FieldSet {
public:
    explicit VelocityField(SimulationPipelineManager* manager);

    // ---- module ------------------------------------------------------------
    // Re-grids u, v, w to the new domain; cells new to the domain, and the
    // old boundary layer, take the wind velocity.
    void domainChanged(Int3 offset) override;
    void frameBegin() override;
    void frameEnd() override;
    // Takes up a change of the boundary wind; in upres runs the velocity of
    // the sub-step comes from the source instead (upresVelocity).
    void substepBegin() override;
    // Prepares the record through which the channels advect.
    void beforeAdvection() override;
    void afterAdvection() override;
    // The container-cell box of the cells whose faces move faster than the
    // velocity content threshold.
    void contentBox(IntBox& box) override;
    // Zero velocity, no wind, nothing derived.
    void reset() override;

    // ---- persistence ---------------------------------------------------------
    // Also stores the wind the velocity holds (kWindRecord) where the
    // parameters' cached channel names ask for it, as the restart state's
    // do: a continue takes up the next change of the wind from there.
    void save(SimulationCacheFrame& frame, const SimulationParameters& params) override;
    void load(CacheFrameGuard& frame) override;
    // A record without cells (kHeldWindChannel, a channel that carries a
    // value): its matrix's rows are the cells' as for every channel, its
    // translation row is lastWind, the doubles as they are. Its name comes
    // before the velocity's components, which a frame writes last (by
    // name): a restart state cut between two records lacks one of them,
    // and is known to be cut.
    static const char* const kWindRecord;

    // ---- field set: the three components; geometry and time are the
    // manager's -----------------------------------------------------------------
    MField get_field(const std::string& name) override;
    // The component of that name at the cells (nx, ny, nz): each cell the
    // mean of its two faces, as the tracers read the velocity at a cell's
    // centre; empty for any other name or a velocity without cells.
    MField componentAtCells(const std::string& name);
    double voxel_size() override;
    IntBox bbox() override;
    double time_seconds() override;
    double frame_duration() override;
    FrameTime frame_time() override;

    // ---- called by the frame loop and the channels ----------------------------
    // Advects a cell field of the domain in place through the velocity.
    void advectScalar(MField& field);
    // Advects u, v, w through the velocity as it was before the call.
    void selfAdvect();
    // Multiplies the velocity by (1 - damping) per frame, whichever way
    // the time runs (step_decay::exponential_remaining).
    void dampVelocity();
    // Forces of every emitter through `emitter` (the manager), the optional
    // clamp, then the projection with the divergence sources.
    void applyForcesAndProject(VelocityProjection& projection, VelocityEmitter& emitter);
    // Largest absolute face component, cached until the velocity changes.
    double maxSpeed();
    // Grows `box` (container cells, inclusive) by the cells that the
    // velocity can carry its content into within time_step.
    void advectionBox(double time_step, IntBox& box);
    // The re-gridding of domainChanged on the given components.
    void applyBoundaryVelocity(MField& u, MField& v, MField& w, Int3 offset);
    // Empties the six back-trace buffers.
    void clearBuffers();
    // The velocity of a domain without cells: zero, its largest speed 0.
    void forgetVelocity();
    // Whether advections of the current sub-step trace into buffers.
    bool tracesBuffered() const;

    // ---- upres runs (upres_velocity.cpp) -----------------------------------
    // At the first sub-step of a frame: u, v, w become the source frame's
    // coarse velocity refined to the domain, with turbulence of the scales
    // the coarse grid could not hold. A missing source frame or velocity is
    // logged ("Missing velocity cache in upres mode") and the velocity stays;
    // so it does for a source frame whose file cannot be read whole, said
    // with the file and why, and counted for the run's end.
    void upresVelocity();

    SimulationPipelineManager* manager;
    // The wind velocity (speed times direction) last taken into the
    // velocity: the next change of the wind is taken up from it.
    Vec3d lastWind{0.0, 0.0, 0.0};
    // u, v, w hold no motion.
    bool velocityIsZero = true;
    // maxSpeedCache must be recomputed before use.
    bool maxSpeedStale = false;
    double maxSpeedCache = 0.0;
    // Seconds spent in the current frame on the projection ("prj") and on
    // forces, clamping and damping ("vna"); zeroed at every frame begin.
    double projectionTime = 0.0;
    double otherVelocityTime = 0.0;
    // Back-trace buffers: the departure points (traced back) and the forward
    // points. Unless the run saves memory (the low-memory flag) or runs on a
    // device, they get CPU storage for the channels' advection record, which
    // shares one set of traces between the channels of a sub-step, and the
    // first two departure buffers keep, for each velocity component, the
    // range its correction reads at the departure points (the record's
    // range_low and range_high). Emptied after each use: 6 cell fields while
    // the channels advect (3 with one channel), 2 face fields while the
    // velocity does.
    MField departureX, departureY, departureZ;
    MField forwardX, forwardY, forwardZ;
    // The record of the channels' advection, filled between beforeAdvection
    // and afterAdvection.
    AdvectionSettings advection;
    MField u, v, w;

    // Upres turbulence: texture coordinates over the coarse cells (in coarse
    // container cells), the coarse box minimum they were last set for, and
    // the noise they are read through. Kept from frame to frame.
    MField textureX, textureY, textureZ;
    Int3 textureOrigin{0, 0, 0};
    NoiseGenerator noiseGenerator;
};

}  // namespace nbx
