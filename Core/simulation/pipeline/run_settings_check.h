#pragma once
// What a run's settings must give before anything is written for it: cells
// to simulate, frames to simulate and numbers that are numbers. A run that
// fails this is refused at its start with the text returned, which names
// the setting and says what it needs.
#include <cstdint>
#include <string>

#include "Core/math/types/geometry.h"
#include "Core/math/types/transform3f.h"
#include "Core/simulation/pipeline/simulation_parameters.h"

namespace nbx {

// Empty when the settings can be simulated; otherwise a text for the user.
// Reads the voxel size, the container box (made from the voxel size), the
// start and end time (time_range_problem) and every number of the settings
// record.
std::string run_settings_problem(const SimulationParameters& p, bool has_end);

// The frames a run counts through: frame numbers are 32 bits wide in the
// counter, the progress and the frame files' names, and the frame after
// the last one stored must still be countable.
constexpr int64_t kFirstCountableFrame = INT32_MIN;
constexpr int64_t kLastCountableFrame = int64_t{INT32_MAX} - 1;

// Empty when the run can count from its start frame and, when it has an
// end (every run but an interactive one), reach an end frame after it;
// otherwise a text for the user. Host times that are no number or lie
// beyond every countable frame arrive as frames beyond these limits.
std::string time_range_problem(const SimulationParameters& p, bool has_end);

// Empty when a run that stores its frames would store something: a
// simulated channel that is cached, or the velocity; otherwise a text for
// the user. With either, every frame holds a channel, with cells or
// without (nothing in the container), and so has a file.
std::string stored_channels_problem(const SimulationParameters& p);

// Empty when a stored state whose cells are `state_voxel_size` metres wide
// and cover `state_box` fits the grid of a run with settings `p`: the
// same voxel size, and cells the run's domain takes as they are (inside the
// container for an adaptive domain, the whole container for a fixed one).
// Otherwise what differs, said of the state without its subject ("was made
// at voxel size 1.5; the scene has 2.5"), for a text for the user.
std::string state_grid_mismatch(double state_voxel_size, const IntBox& state_box, const SimulationParameters& p);

// A container scaled below this along an axis (by its object scale) is
// flat: its cells have no size in the scene, and nothing of the scene can
// be carried into them.
constexpr double kMinContainerScale = 1.0e-6;

// Empty when the container's grid transform (grid metres to scene units,
// the object's scale and rotation included) spans room in the scene;
// otherwise a text for the user.
std::string container_transform_problem(const Transform3d& grid);

// Empty when an emitter of that name, emission thickness (in cells) and box
// of its meshes' points (in cells, after its first update) can emit;
// otherwise a text for the user. An emitter whose thickness or points are no
// usable numbers (not finite, or further out than a box of cells can reach)
// emits nothing.
std::string emitter_problem(const std::string& name, double thickness, const FloatBox& cells);

}  // namespace nbx
