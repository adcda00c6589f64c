/*
 * Answers the pipeline from one settings record and gives a run its cache on disk. prepareUpres
 * and getSimulationSettings copy different parts of the record into the caller's parameters, so a
 * change to `settings` takes effect at the next request for that part. runCache goes through
 * simulationCache, which decides whether the present cache still fits or a new one is opened. The
 * container removes only the private directory it named itself; one chosen by the test stays.
 */
#include "tests/driver/driver_container.h"

#include <algorithm>

#include <boost/filesystem/operations.hpp>

#include "Core/io/simulation_cache.h"
#include "Core/util/common/constants.h"
#include "Core/util/system/log.h"

namespace nbx::driver {

DriverContainer::DriverContainer() : settings(default_settings()), gridToWorld(transform_identity()) {}

SimulationParameters DriverContainer::default_settings() {
    SimulationParameters s;
    s.container_box.min = Int3{0, 0, 0};
    // The bounds are inclusive: 0 to 31 is 32 cells along an axis.
    s.container_box.max = Int3{31, 31, 31};
    s.voxel_size = 0.1;
    for (const std::string* name : {&ChannelNames::temperature, &ChannelNames::density,
                                    &ChannelNames::fuel, &ChannelNames::burn}) {
        s.simulated_channels.insert(*name);
        s.cached_channels.insert(*name);
    }
    s.start_time.rate = Rational(24, 1);
    s.end_time.rate = Rational(24, 1);
    s.end_time.frame = 10;
    s.resume_time = s.start_time;
    s.current_time.rate = Rational(24, 1);
    return s;
}

void DriverContainer::setFrameRange(int64_t start, int64_t end, Rational rate) {
    settings.start_time = FrameTime();
    settings.start_time.frame = start;
    settings.start_time.fraction = Rational(0, 1);
    settings.start_time.rate = rate;
    // Copying the start gives the end the same rate and zero fraction; only the frame differs.
    settings.end_time = settings.start_time;
    settings.end_time.frame = end;
    settings.resume_time = settings.start_time;
}

void DriverContainer::prepareUpres(SimulationParameters& p) {
    const SimulationParameters& s = settings;
    p.start_time = s.start_time;
    // Taken from the start time, so a value written to settings.resume_time does not get through
    // here.
    p.resume_time = s.start_time;
    p.end_time = s.end_time;
    p.adaptive_domain = s.adaptive_domain;
    p.voxel_size = s.voxel_size;
    p.upres_factor = s.upres_factor;
    p.no_trace_buffers = s.no_trace_buffers;
    p.empty_start = s.empty_start;
    p.resume_at_state = s.resume_at_state;
    p.initial_state_file = s.initial_state_file;
    p.cache_codec = 4;
    p.container_label = s.container_label;
    // Without a source the one already in `p` stays, rather than being overwritten with null.
    if (upresSource) p.upres_source_cache = upresSource;
    // Comes last because it works on the fields filled in above. The method returns nothing, so a
    // failure is only logged and the caller goes on.
    if (!p.prepareUpres()) log_message("Failed to prepare upres", 3);
}

void DriverContainer::getSimulationSettings(const SimulationParameters& in, SimulationParameters& out) {
    const SimulationParameters& s = settings;
    // Merges by name: a record held here replaces the one in `out`, and names known only to `out`
    // keep theirs.
    for (const auto& [name, record] : s.channel_parameters) out.channel_parameters[name] = record;
    out.container_box = s.container_box;
    out.adaptive_domain = s.adaptive_domain;
    out.velocity_threshold = s.velocity_threshold;
    out.time_scale = s.time_scale;
    out.velocity_scheme = s.velocity_scheme;
    out.scalar_scheme = s.scalar_scheme;
    out.interpolation = s.interpolation;
    out.tracer = s.tracer;
    out.open_x_min = s.open_x_min;
    out.open_x_max = s.open_x_max;
    out.open_y_min = s.open_y_min;
    out.open_y_max = s.open_y_max;
    out.open_z_min = s.open_z_min;
    out.open_z_max = s.open_z_max;
    // At least one cycle: 0 or a negative setting is handed out as 1.
    out.multigrid_cycles = std::max(s.multigrid_cycles, 1);
    out.solver_iterations = s.solver_iterations;
    out.solver_tolerance = s.solver_tolerance;
    out.cfl_number = s.cfl_number;
    out.kernel_parameter = s.kernel_parameter;
    out.clamp_velocity = s.clamp_velocity;
    out.max_substeps = s.max_substeps;
    out.vorticity_strength = s.vorticity_strength;
    out.vorticity_channel = s.vorticity_channel;
    out.vorticity_spline = s.vorticity_spline;
    // Computed from the request, not from `settings`: a frame starting at 2.0 with 0.25 already
    // elapsed gives 2.25, so a request partway through a frame gets a later origin.
    out.noise_time_origin = static_cast<float>(in.frame_start_time + in.elapsed_in_frame);
    out.noise_frequency = s.noise_frequency;
    out.noise_time_frequency = s.noise_time_frequency;
    out.noise_amplitude = s.noise_amplitude;
    out.noise_octaves = s.noise_octaves;
    out.noise_octave_ratio = s.noise_octave_ratio;
    out.curl_noise_channel = s.curl_noise_channel;
    out.curl_noise_spline = s.curl_noise_spline;
    out.upres_noise_amplitude = s.upres_noise_amplitude;
    out.upres_octave_ratio = s.upres_octave_ratio;
    // Kept within 0 to 1: 1.5 is handed out as 1.0 and -0.2 as 0.0.
    out.damping = std::clamp(s.damping, 0.0, 1.0);
    out.no_trace_buffers = s.no_trace_buffers;
    out.solid_fill = s.solid_fill;
    out.fit_domain = s.fit_domain;
    out.wind_direction = s.wind_direction;
    out.wind_speed = s.wind_speed;
    // Last, so that whatever the callback writes wins, even over the limits put on cycles and
    // damping above.
    if (onSettings) onSettings(in, out);
}

void DriverContainer::getChannelSets(ChannelNameSet& simulated, ChannelNameSet& cached, bool) {
    simulated = settings.simulated_channels;
    cached = settings.cached_channels;
}

std::shared_ptr<SimulationCache> DriverContainer::runCache(std::string& problem) {
    std::shared_ptr<SimulationCache> out;
    // Asks to keep the present cache, so a run shares the one handed out before as long as the
    // directory is the same. `problem` is written only when there is no cache.
    simulationCache(out, true);
    if (!out) problem = cacheProblem;
    return out;
}

void DriverContainer::simulationCache(std::shared_ptr<SimulationCache>& out, bool keep_current) {
    if (!provideCache) {
        out.reset();
        return;
    }
    namespace fs = boost::filesystem;
    fs::path dir = cacheDirectory;
    if (dir.empty()) {
        // The random name is drawn once and kept; a new one at each call would never match the
        // present cache's directory.
        if (privateDirectory_.empty())
            privateDirectory_ = fs::temp_directory_path() / fs::unique_path("nbx-driver-%%%%-%%%%-%%%%");
        dir = privateDirectory_;
    }
    // A new cache is opened when the caller does not want the present one, when there is none, or
    // when cacheDirectory was changed since. Other holders of the old cache keep it; only the
    // container's share is dropped.
    if (!keep_current || !cache || cache->cache_dir() != dir) {
        // A directory that cannot be made is reported by the cache itself
        // (not a usable directory).
        boost::system::error_code ignored;
        fs::create_directories(dir, ignored);
        cache = std::make_shared<SimulationCache>();
        cache->set_cache_dir(dir);
    }
    out = cache;
}

DriverContainer::~DriverContainer() {
    // Empty means no private directory was ever needed, so there is nothing to remove.
    if (privateDirectory_.empty()) return;
    // Has to come before the removal: letting the cache go may still write frames into the
    // directory.
    cache.reset();
    // With an error code a failed removal does not throw, which in a destructor would end the
    // program.
    boost::system::error_code ignored;
    boost::filesystem::remove_all(privateDirectory_, ignored);
    // An upres run makes its folder beside this one; one that holds frames
    // is left to the test that reads them.
    boost::filesystem::remove(privateDirectory_.string() + "_upres", ignored);
}

void DriverContainer::updateCacheList(const boost::filesystem::path& base,
                                      const boost::filesystem::path& folder) {
    // Only notes the joined path, in call order, for a test to look at.
    cacheLists.push_back(base / folder);
}

}  // namespace nbx::driver
