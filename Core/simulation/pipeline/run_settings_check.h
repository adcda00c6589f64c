#pragma once
// What a run's settings must give before anything is written for it: cells
// to simulate, frames to simulate and numbers that are numbers. A run that
// fails this is refused at its start with the text returned, which names
// the setting and says what it needs.
#include <string>

#include "Core/math/types/geometry.h"
#include "Core/math/types/transform3f.h"
#include "Core/simulation/pipeline/simulation_parameters.h"

namespace nbx {

// Empty when the settings can be simulated; otherwise a text for the user.
// Reads the voxel size, the container box (made from the voxel size), the
// start and end time (only when the run has an end) and every number of the
// settings record.
std::string run_settings_problem(const SimulationParameters& p, bool has_end);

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
