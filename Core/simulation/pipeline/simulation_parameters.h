#pragma once
// The plain record of one simulation run: the settings the fluid container
// gives (SimulationSettings, refilled at every object update so animated
// settings follow the scene) followed by the run state the frame loop keeps
// current. Every module reads it through its manager.
//
// Nothing here is locked: the preparing thread fills it before the
// simulation thread starts, and afterwards only the simulation thread writes
// it. Copies copy every field; the two cache handles are shared.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "Core/io/frame_handle.h"
#include "Core/math/types/geometry.h"
#include "Core/math/types/rational.h"
#include "Core/math/rational_spline.h"
#include "Core/math/types/vector.h"
#include "Core/simulation/pipeline/channel_parameters.h"

namespace nbx {

class SimulationCache;

using ChannelNameSet = std::set<std::string>;

// A FrameTime at frame 0, fraction 0/1, rate 1/1: the record's default for
// every time it holds.
FrameTime zero_frame_time();

struct SimulationSettings {
    // Channels each stored frame contains.
    ChannelNameSet cached_channels;
    // Scalar channels that take part in the simulation; a channel missing
    // here keeps no field.
    ChannelNameSet simulated_channels;
    std::map<std::string, ChannelParameters> channel_parameters;
    // The container's extent in grid cells.
    IntBox container_box;
    // World length of a cell edge.
    double voxel_size = 1.0;
    // The domain follows the content instead of covering the container.
    bool adaptive_domain = true;
    // Speed above which a velocity face counts as content.
    double velocity_threshold = 0.5;
    // Factor on the simulated duration of every frame; 0 moves the objects
    // without simulating.
    double time_scale = 1.0;
    // Scene time of the frame being simulated; its frame is the current one.
    FrameTime current_time = zero_frame_time();
    // Advection scheme codes (1 MacCormack) of the velocity's self-advection
    // and of the scalar channels.
    int32_t velocity_scheme = 0;
    int32_t scalar_scheme = 0;
    // Interpolation (0, 1) and back-tracing kind (1, 2) of both advections.
    int32_t interpolation = 1;
    int32_t tracer = 1;
    double cfl_number = 1.0;
    // Parameter of the adaptive tracer.
    double kernel_parameter = 1.0;
    // 1: the domain may reach past the container on that face and the
    // pressure solve treats it as open; 0: a closed wall.
    int32_t open_x_min = 1;
    int32_t open_x_max = 1;
    int32_t open_y_min = 1;
    int32_t open_y_max = 1;
    int32_t open_z_min = 1;
    int32_t open_z_max = 1;
    // Outer iterations of the pressure solve around solids.
    int32_t solver_iterations = 10;
    // Multigrid cycles per pressure solve, at least 1.
    int32_t multigrid_cycles = 1;
    // Most sub-steps in one frame; values below 1 count as 1.
    int32_t max_substeps = 1;
    double solver_tolerance = 0.01;
    // Vorticity confinement: off at 0 or less; the optional channel and
    // curve modulate it.
    double vorticity_strength = 0.0;
    std::string vorticity_channel;
    RationalSpline vorticity_spline;
    // Curl noise (amplitude 0 or less switches it off).
    float noise_time_origin = 0.0f;
    float noise_frequency = 1.0f;
    float noise_time_frequency = 1.0f;
    float noise_amplitude = 0.0f;
    float noise_octaves = 1.0f;
    float noise_octave_ratio = 0.56123102f;
    float noise_spare_factor = 1.0f;
    Vec3f noise_offset{0.0f, 0.0f, 0.0f};
    std::string curl_noise_channel;
    RationalSpline curl_noise_spline;
    // The run re-simulates a cached run at a finer resolution.
    bool upres = false;
    double upres_noise_amplitude = 1.0;
    double upres_octave_ratio = 0.5612310241546865;
    // Velocity damping per frame, in [0, 1].
    double damping = 0.0;
    // Low-memory flag: no back-trace buffers for the channels' advection,
    // none counted in the workspace estimate, frames written at once.
    bool no_trace_buffers = false;
    bool clamp_velocity = false;
    // A channel saved while a solid is present has the solid's inside
    // filled from outside.
    bool solid_fill = false;
    // Solid meshes bound the fitted domain and closed faces bound it too.
    bool fit_domain = true;
    // Unit direction and speed of the boundary wind.
    Vec3d wind_direction{1.0, 0.0, 0.0};
    double wind_speed = 0.0;
};

struct SimulationParameters : SimulationSettings {
    // The cache stored frames go to, and in upres runs the cache refined.
    std::shared_ptr<SimulationCache> cache;
    std::shared_ptr<SimulationCache> upres_source_cache;
    // Simulated seconds at the start of the current frame; grows by exactly
    // one frame step per completed frame.
    double frame_start_time = 0.0;
    // The same time as an exact fraction, which frame_start_time follows:
    // the scene time of the run's start times the time scale, then one
    // exact_frame_step per frame. A stored frame carries it, so a frame's
    // time never depends on how the doubles of its steps summed, nor on the
    // frame a continued run took up the run at.
    Rational frame_start{0, 1};
    // The clock (frame_start) of the run's first frame: the scene time of
    // its start times the time scale there. A continue takes over the run
    // the restart state ends, so it has the clock that run started from.
    // The turbulence animates from it.
    Rational run_start{0, 1};
    // Simulated seconds already covered in the current frame.
    double elapsed_in_frame = 0.0;
    // Simulated duration of one frame (frame duration x time scale).
    double frame_step = 0.0;
    // Length of the current sub-step; 0 during the first-frame
    // initialisation.
    double time_step = 0.041666666666666664;
    // Where a continued run resumes, where the run's sequence starts and the
    // frame at which it ends (interactive runs have no end).
    FrameTime resume_time = zero_frame_time();
    FrameTime start_time = zero_frame_time();
    FrameTime end_time = zero_frame_time();
    // Sub-steps completed in the current frame.
    int32_t substep_index = 0;
    // The simulation domain in container cells; every channel field has its
    // cell counts.
    IntBox domain_box;
    // Cells added on every side of the velocity's working box.
    int32_t extra_domain_margin = 0;
    bool continue_run = false;
    // When clear in a run that does not continue, the first state comes
    // from initial_state_file.
    bool empty_start = true;
    // A loaded state's time replaces the start time.
    bool resume_at_state = true;
    std::string initial_state_file;
    int32_t upres_factor = 2;
    int32_t cache_codec = 4;
    std::string container_label;

    // Cell coordinates scaled to world lengths, no offset: the transform
    // stored with every saved channel.
    Transform3d cellTransform() const;

    // Fits an upres run to the cache it refines: it starts at the source's
    // first frame, ends no later than its last, and works on cells the upres
    // factor times smaller. True outside upres mode and for a source without
    // frames; false without a source cache or when a frame file's headers
    // cannot be read (what was set before the failure stays).
    bool prepareUpres();
    // A read handle on the source frame of the current frame (the source
    // cache's frame one past the current frame number), loaded on a miss;
    // empty without a source cache.
    seqcache::Handle upresSourceFrame() const;
};

// Scene seconds that the current sub-step covers, independent of the time
// scale; none at time scale 0, where no sub-step runs.
double scene_seconds_per_substep(const SimulationParameters& p);

// The simulated duration of one frame as an exact fraction: the current
// time's frame duration times the time scale (the time scale to 2^-30, as
// Rational::from_double makes it).
Rational exact_frame_step(const SimulationParameters& p);

// Seconds of one frame at the start time's rate (the time scale left out):
// what dissipation and damping count a sub-step against.
double frame_duration_seconds(const SimulationParameters& p);

// Real roots of a x^3 + b x^2 + c x + d = 0. A true cubic always answers
// (three roots, or one root three times); a quadratic without real roots
// and a constant equation answer false. r3 repeats r2 unless a is non-zero.
bool solve_cubic(double a, double b, double c, double d, double& r1, double& r2, double& r3);

}  // namespace nbx
