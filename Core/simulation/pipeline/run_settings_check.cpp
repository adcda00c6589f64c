/*
 * Decides whether settings, a frame range, a choice of cached channels, a stored state's grid, a
 * container transform or an emitter can give a simulation, and words the reason when they cannot.
 * Each check returns the first problem it meets, or an empty text when it meets none, so the order
 * of its tests decides what the user reads. run_settings_problem goes from finite numbers to the
 * container's cells and hands over to time_range_problem at the end. The checks share no state and
 * leave their arguments as they are.
 */
#include "Core/simulation/pipeline/run_settings_check.h"

#include <algorithm>
#include <cmath>
#include <locale>
#include <sstream>
#include <vector>

#include "Core/simulation/pipeline/simulation_pipeline_manager.h"
#include "Core/simulation/pipeline/workspace_estimate.h"
#include "Core/util/common/constants.h"

namespace nbx {

namespace {

struct NamedValue {
    std::string name;
    double value;
};

// Every number of the settings a user can set, under the name a user knows.
std::vector<NamedValue> setting_numbers(const SimulationParameters& p) {
    // run_settings_problem tests only what is listed here, so a new numeric setting needs its
    // entry to be caught when it is not finite. With several bad values, the first in this order
    // is the one named.
    std::vector<NamedValue> v = {
        {"voxel size", p.voxel_size},
        {"velocity threshold", p.velocity_threshold},
        {"time scale", p.time_scale},
        {"vorticity strength", p.vorticity_strength},
        {"noise frequency", p.noise_frequency},
        {"noise time frequency", p.noise_time_frequency},
        {"noise amplitude", p.noise_amplitude},
        {"noise octaves", p.noise_octaves},
        {"noise octave ratio", p.noise_octave_ratio},
        {"upres noise amplitude", p.upres_noise_amplitude},
        {"upres octave ratio", p.upres_octave_ratio},
        {"damping", p.damping},
        {"wind direction x", p.wind_direction[0]},
        {"wind direction y", p.wind_direction[1]},
        {"wind direction z", p.wind_direction[2]},
        {"wind speed", p.wind_speed},
    };
    for (const auto& [channel, c] : p.channel_parameters) {
        v.push_back({channel + " dissipation", c.dissipation});
        v.push_back({channel + " diffusion", c.diffusion});
        v.push_back({channel + " buoyancy", c.buoyancy});
        v.push_back({channel + " content threshold", c.contentThreshold});
        v.push_back({channel + " shape blur radius", c.shapeBlurRadius});
        // Indexing the literal picks the axis letter, so a = 1 gives "buoyancy direction y".
        for (int a = 0; a < 3; ++a)
            v.push_back({channel + " buoyancy direction " + "xyz"[a], c.buoyancyDirection[a]});
        for (const auto& [target, conversion] : c.conversions)
            v.push_back({channel + " conversion to " + target, conversion.factor});
    }
    return v;
}

// The classic locale keeps the decimal point a dot whatever the global locale is. The stream's
// default of six significant digits applies: 0.0123456789 is shown as 0.0123457.
std::string number_text(double v) {
    std::ostringstream s;
    s.imbue(std::locale::classic());
    s << v;
    return s.str();
}

}  // namespace

std::string run_settings_problem(const SimulationParameters& p, bool has_end) {
    for (const NamedValue& n : setting_numbers(p))
        if (!std::isfinite(n.value))
            return "The setting \"" + n.name + "\" is not a finite number (" + number_text(n.value) +
                   "), so there is nothing to simulate.";
    if (!(p.voxel_size > 0.0)) return "The voxel size must be greater than 0, so there is nothing to simulate.";
    const IntBox& box = p.container_box;
    if (box.empty())
        return "The container holds no cells: its size must be greater than 0 along every axis, so there is "
               "nothing to simulate.";
    // Counted in 64 bits: the bounds of a container at a tiny voxel size lie
    // so far apart that an int32 count would wrap (and advise the opposite).
    const int64_t n[3] = {cells_along(box, 0), cells_along(box, 1), cells_along(box, 2)};
    for (int a = 0; a < 3; ++a) {
        const int32_t lo = a == 0 ? box.min.x : a == 1 ? box.min.y : box.min.z;
        const int32_t hi = a == 0 ? box.max.x : a == 1 ? box.max.y : box.max.z;
        // A bound at the addressable limit was clamped there: the container
        // reaches further.
        if (n[a] > kCellBoundLimit || lo <= -kCellBoundLimit || hi >= kCellBoundLimit)
            return std::string("The container has too many cells at this voxel size: make the voxel size larger (along "
                               "its ") +
                   "xyz"[a] + " axis it would span more than " + std::to_string(kCellBoundLimit) + " cells).";
    }
    // One thin axis is enough to refuse the container: 40 x 1 x 40 fails.
    if (n[0] < 2 || n[1] < 2 || n[2] < 2)
        return "The container is only " + std::to_string(n[0]) + " x " + std::to_string(n[1]) + " x " +
               std::to_string(n[2]) +
               " cells at this voxel size and needs at least 2 along every axis: make the voxel size smaller "
               "or the container larger.";
    return time_range_problem(p, has_end);
}

std::string time_range_problem(const SimulationParameters& p, bool has_end) {
    const int64_t start = p.start_time.frame, end = p.end_time.frame;
    // The frame is an integer by now and cannot show whether the time was out of range or no
    // number, so the messages name both.
    if (start < kFirstCountableFrame)
        return "The simulation's start time lies before frame " + std::to_string(kFirstCountableFrame) +
               ", the first a run can count from, or is no number: set a later start time.";
    if (start > kLastCountableFrame)
        return "The simulation's start time lies beyond frame " + std::to_string(kLastCountableFrame) +
               ", the last a run can count to, or is no number: set an earlier start time.";
    // Without an end only the start has to be countable, and the end time is not looked at.
    if (!has_end) return std::string();
    // The end needs no lower limit of its own: the start has passed that limit, and an end before
    // the start is refused next.
    if (end > kLastCountableFrame)
        return "The simulation's end time lies beyond frame " + std::to_string(kLastCountableFrame) +
               ", the last a run can count to, or is no number, so the run could never end: set an earlier end "
               "time.";
    if (end < start)
        return "The simulation ends at frame " + std::to_string(end) + ", before it starts at frame " +
               std::to_string(start) + ", so there is nothing to simulate.";
    // The frame loop stores frames while it is before the end frame: a run
    // that ends where it starts would store none, and would still clear the
    // folder of the frames it holds.
    if (end == start)
        return "The simulation ends at frame " + std::to_string(end) +
               ", the frame where it starts, so there is nothing to simulate: set a later end time.";
    return std::string();
}

std::string stored_channels_problem(const SimulationParameters& p) {
    // The u component stands for the whole velocity here. Cached velocity is enough by itself,
    // whatever channels are simulated.
    if (p.cached_channels.count(ChannelNames::velocity_u)) return std::string();
    std::string simulated;
    for (const std::string& channel : p.simulated_channels) {
        // A channel counts only when it is both simulated and cached. The first such channel ends
        // the search, so the list reaches the message only when it names every simulated channel.
        if (p.cached_channels.count(channel)) return std::string();
        simulated += (simulated.empty() ? "" : ", ") + channel;
    }
    if (simulated.empty())
        return "No channel is simulated (density, temperature, fuel and burn are all off) and the velocity is not "
               "cached, so the run's frames would hold nothing: turn on a channel, or the velocity cache.";
    return "None of the simulated channels (" + simulated +
           ") is cached, nor is the velocity, so the run's frames would hold nothing: turn on the cache of a "
           "channel, or the velocity cache.";
}

// Returns a clause without a subject ("covers ..."), for the caller to put the state's name
// before. The voxel sizes may differ by a hundred-thousandth of the scene's: at 0.1 m that is
// about 0.000001 m. The negated comparison also reports a NaN as a mismatch.
std::string state_grid_mismatch(double state_voxel_size, const IntBox& state_box, const SimulationParameters& p) {
    // Cells are stored in metres, the scene shows centimetres. A state and a
    // run of the same scene differ only by the rounding of the state's
    // stored cell size.
    if (!(std::fabs(state_voxel_size - p.voxel_size) <= 1.0e-5 * std::fabs(p.voxel_size)))
        return "was made at voxel size " + number_text(state_voxel_size * 100.0) + "; the scene has " +
               number_text(p.voxel_size * 100.0);
    const auto counts = [](const IntBox& b) {
        const Int3 n = b.extent();
        return std::to_string(n.x) + " x " + std::to_string(n.y) + " x " + std::to_string(n.z);
    };
    // A domain that adapts may have been any part of the container, so the state's box only has to
    // come through the clamp unchanged. A fixed domain has to equal the container's box.
    if (p.adaptive_domain) {
        if (!(clamp_domain_request(state_box, p.container_box) == state_box))
            return "holds cells outside the scene's container (" + counts(p.container_box) +
                   " cells at this voxel size): its size or centre changed since";
    } else if (!(state_box == p.container_box)) {
        return "covers " + counts(state_box) + " cells; the scene's container, whose domain does not adapt, has " +
               counts(p.container_box);
    }
    return std::string();
}

std::string container_transform_problem(const Transform3d& grid) {
    // The grid frame is in metres, the scene in centimetres: a basis vector
    // of length 100 is an object scale of 1.
    const Vec3d* axes[3] = {&grid.m.a0, &grid.m.a1, &grid.m.a2};
    double scale[3];
    for (int a = 0; a < 3; ++a) {
        const Vec3d& v = *axes[a];
        // The length of the basis vector over 100: (0, 50, 0) gives a scale of 0.5. A NaN or
        // infinite component carries through to the result, so the one finite test below covers
        // all three.
        scale[a] = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]) / 100.0;
        if (!std::isfinite(scale[a]))
            return std::string("The container's object scale along its ") + "xyz"[a] +
                   " axis is not a finite number, so there is nothing to simulate.";
        if (!(scale[a] >= kMinContainerScale))
            return std::string("The container is flattened by its object scale: along its ") + "xyz"[a] +
                   " axis it is scaled by " + number_text(scale[a]) +
                   ", so its cells have no size in the scene and there is nothing to simulate. Give it an object "
                   "scale of at least " + number_text(kMinContainerScale) + " on every axis.";
    }
    // Axes that lie (nearly) in one plane flatten it as well.
    const Vec3d& x = grid.m.a0;
    const Vec3d& y = grid.m.a1;
    const Vec3d& z = grid.m.a2;
    // The determinant of the three axes, their signed volume. Its sign only tells a mirrored
    // frame, such as one with a reversed z axis, from one that is not, so the magnitude is used
    // below.
    const double det = x[0] * (y[1] * z[2] - y[2] * z[1]) - x[1] * (y[0] * z[2] - y[2] * z[0]) +
                       x[2] * (y[0] * z[1] - y[1] * z[0]);
    // The volume of the basis against that of the same axes at right
    // angles: 1 for a box, 0 for axes in one plane.
    const double spread = std::fabs(det) / (scale[0] * scale[1] * scale[2] * 1.0e6);
    if (!(spread >= 1.0e-6))
        return "The container is flattened by its object transform: its axes lie in one plane, so there is "
               "nothing to simulate.";
    return std::string();
}

std::string emitter_problem(const std::string& name, double thickness, const FloatBox& cells) {
    const std::string who = name.empty() ? std::string("An emitter") : "The emitter \"" + name + "\"";
    // Tested before the empty box, so a bad thickness is reported even for an emitter that has
    // nothing to place.
    if (!std::isfinite(thickness))
        return who + " has a thickness that is not a finite number (" + number_text(thickness) +
               "), so it cannot emit anything.";
    if (cells.empty()) return std::string();  // nothing to place: no geometry, no particles
    // The largest distance from the grid's origin along any one axis: bounds of -5 and 20 give 20.
    // The box's corners are enough, as what it encloses lies between them.
    double reach = 0.0;
    for (int a = 0; a < 3; ++a)
        for (const float v : {cells.min[a], cells.max[a]}) {
            // Has to come before the maximum: std::max keeps `reach` when compared with a NaN, and
            // the bad point would go unnoticed.
            if (!std::isfinite(v))
                return who + " has a point that is not a finite number, so it cannot emit anything.";
            reach = std::max(reach, std::fabs(double(v)));
        }
    if (reach > kCellBoundLimit)
        return who + " reaches " + number_text(reach) + " cells from the container at this voxel size, further " +
               "than a grid can address (" + std::to_string(kCellBoundLimit) +
               "): a point of it lies too far out, so it cannot emit anything.";
    return std::string();
}

}  // namespace nbx
