#pragma once
// A smoke scene for driver runs without emitter objects: a closed box of
// n^3 cells at voxel size 0.1 and 24 frames per second whose "temperature"
// and "density" start as a sphere of 1s in the lower part of the box (the
// hot blob) or are held at 1 there every sub-step (the plume). Temperature
// drives buoyancy upwards; nothing dissipates unless the options say.
//
//   SimulationDriver d;
//   SmokeSceneOptions o;  o.cells = 32;
//   setup_smoke_scene(d, o);       // settings, channels cached, the source
//   d.simulate();                  // d.storedFrames: frames 0 .. o.frames
//
// The source module fixes the domain to the container (the domain
// adaptation of the run may do the same) and emits through the channels'
// own emission step.
#include <functional>
#include <memory>

#include "Core/math/mfield.h"
#include "Core/simulation/pipeline/simulation_module.h"
#include "tests/driver/sim_driver.h"

namespace nbx::driver {

struct SmokeSceneOptions {
    int cells = 32;
    int frames = 20;
    bool plume = false;
    double buoyancy = 4.0;
    // Sphere radius and centre height in cells of the box.
    double radius = 0.15;
    double height = 0.25;
    int multigrid_cycles = 20;
    double solver_tolerance = 1e-3;
    // Interpolation of both advections (0 trilinear, 1 monotone cubic).
    int interpolation = 1;
    // Advection schemes (1 MacCormack) of the velocity and of the channels.
    int velocity_scheme = 0;
    int scalar_scheme = 0;
    // Vorticity confinement strength; 0 off.
    double vorticity = 0.0;
    // Only "density" and "temperature" simulated (else all four channels).
    bool smoke_channels_only = false;
    // The low-memory flag: every advection traces its points directly.
    bool no_trace_buffers = false;
    // OpenMP threads of the simulation thread; 0 leaves the default.
    int threads = 0;
    // Velocity damping per frame, and the time scale (negative: the scene's
    // time runs backward).
    double damping = 0.0;
    double time_scale = 1.0;
    // Exponential dissipation per frame of temperature and density.
    double dissipation = 0.0;
    // Called at the start of every simulated frame with its number.
    std::function<void(int64_t frame)> onFrameBegin;
};

class SmokeSource : public SimulationModule {
public:
    SmokeSource(SimulationPipelineManager* manager, SmokeSceneOptions options);

    void reset() override;
    void frameBegin() override;
    // The mask goes back to host memory: the run's device memory is given
    // back when the run ends, and the source outlives it.
    void frameEnd() override { mask_.set_memory_type(FieldMemoryType::CPU); }
    void afterObjects() override;

private:
    SimulationPipelineManager* manager_;
    SmokeSceneOptions options_;
    MField mask_;
    bool emitted_ = false;
};

void setup_smoke_scene(SimulationDriver& driver, const SmokeSceneOptions& options);

// The plume that the simulation's speed is measured on, at n^3 cells:
// MacCormack advection of the velocity and both smoke channels with the RK2
// trace and trilinear sampling, density and temperature held at 1 in a
// sphere of radius 0.085 n centred 0.1 n above the floor, buoyancy 8.85 on
// temperature, vorticity confinement 4.8, at most 10 multigrid cycles down
// to a residual of 0.024 per second, one sub-step per frame.
SmokeSceneOptions plume_scene(int cells);

}  // namespace nbx::driver
