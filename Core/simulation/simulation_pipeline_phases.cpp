// The phases the frame loop calls that have units of their own and are not
// written yet; each does only the part the loop relies on:
//   updateSolids: nothing (no solids).
#include "Core/simulation/simulation_pipeline_manager.h"

namespace nbx {

void SimulationPipelineManager::updateSolids() {}

}  // namespace nbx
