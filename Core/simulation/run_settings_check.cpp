/*
 * Looks for the first reason a run's settings give nothing to simulate and returns it as a
 * sentence for the user, or an empty string when there is none. The settings are first flattened
 * into a list of named numbers, so one loop can test them all for being finite. The voxel size,
 * the container box and the time range follow, each check relying on the ones before it. Nothing
 * is changed or logged here; the caller shows the text.
 */
#include "Core/simulation/run_settings_check.h"

#include <cmath>
#include <locale>
#include <sstream>
#include <vector>

namespace nbx {

namespace {

struct NamedValue {
    std::string name;
    double value;
};

// Every number of the settings a user can set, under the name a user knows.
std::vector<NamedValue> setting_numbers(const SimulationParameters& p) {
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
    // Names are built from the channel, so a fault in one of several channels can be told apart,
    // as in "density buoyancy direction y" for a == 1.
    for (const auto& [channel, c] : p.channel_parameters) {
        v.push_back({channel + " dissipation", c.dissipation});
        v.push_back({channel + " diffusion", c.diffusion});
        v.push_back({channel + " buoyancy", c.buoyancy});
        v.push_back({channel + " content threshold", c.contentThreshold});
        v.push_back({channel + " shape blur radius", c.shapeBlurRadius});
        for (int a = 0; a < 3; ++a)
            v.push_back({channel + " buoyancy direction " + "xyz"[a], c.buoyancyDirection[a]});
        for (const auto& [target, conversion] : c.conversions)
            v.push_back({channel + " conversion to " + target, conversion.factor});
    }
    return v;
}

// The classic locale keeps the user's regional number format out of the message.
std::string number_text(double v) {
    std::ostringstream s;
    s.imbue(std::locale::classic());
    s << v;
    return s.str();
}

}  // namespace

std::string run_settings_problem(const SimulationParameters& p, bool has_end) {
    // This must come before the voxel size test, which an infinite size would pass. The first bad
    // number in list order is the one reported.
    for (const NamedValue& n : setting_numbers(p))
        if (!std::isfinite(n.value))
            return "The setting \"" + n.name + "\" is not a finite number (" + number_text(n.value) +
                   "), so there is nothing to simulate.";
    if (!(p.voxel_size > 0.0)) return "The voxel size must be greater than 0, so there is nothing to simulate.";
    const IntBox& box = p.container_box;
    if (box.empty())
        return "The container holds no cells: its size must be greater than 0 along every axis, so there is "
               "nothing to simulate.";
    const Int3 n = box.extent();
    // A box of 1 x 40 x 40 cells is not empty but is refused here; 2 x 2 x 2 passes.
    if (n.x < 2 || n.y < 2 || n.z < 2)
        return "The container is only " + std::to_string(n.x) + " x " + std::to_string(n.y) + " x " +
               std::to_string(n.z) +
               " cells at this voxel size and needs at least 2 along every axis: make the voxel size smaller "
               "or the container larger.";
    // Only whole frame numbers are compared: start 10 with end 10 passes, end 9 is refused.
    // Without an end the end time is ignored.
    if (has_end && p.end_time.frame < p.start_time.frame)
        return "The simulation ends at frame " + std::to_string(p.end_time.frame) + ", before it starts at frame " +
               std::to_string(p.start_time.frame) + ", so there is nothing to simulate.";
    return std::string();
}

}  // namespace nbx
