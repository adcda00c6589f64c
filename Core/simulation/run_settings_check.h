#pragma once
// What a run's settings must give before anything is written for it: cells
// to simulate, frames to simulate and numbers that are numbers. A run that
// fails this is refused at its start with the text returned, which names
// the setting and says what it needs.
#include <string>

#include "Core/simulation/simulation_parameters.h"

namespace nbx {

// Empty when the settings can be simulated; otherwise a text for the user.
// Reads the voxel size, the container box (made from the voxel size), the
// start and end time (only when the run has an end) and every number of the
// settings record.
std::string run_settings_problem(const SimulationParameters& p, bool has_end);

}  // namespace nbx
