// The object update of a sub-step: the simulation objects are brought to
// the end of the sub-step. The groups are rebuilt from the scene, record
// their previous sample, the time advances by the sub-step's share of the
// frame (the host evaluates its scene there), the container's settings are
// read again (they may be animated) and the groups take their current
// sample. The four steps are timed for the emission's log line.
#include <algorithm>

#include "Core/simulation/pipeline/fluid_container.h"
#include "Core/simulation/objects/simulation_object_group.h"
#include "Core/simulation/pipeline/simulation_pipeline_manager.h"
#include "Core/util/common/timer.h"

namespace nbx {

double SimulationPipelineManager::updateObjects() { return updateObjectsAt(params, params); }

double SimulationPipelineManager::updateObjectsAt(SimulationParameters& in, SimulationParameters& out) {
    // What is left of the frame, spread over the sub-steps still planned (a
    // count of 0 counts as 1).
    const int32_t n = std::max(remainingSubsteps, 1);
    return updateObjectsAt(in, out, remainingFraction / Rational(n, 1));
}

double SimulationPipelineManager::updateObjectsAt(SimulationParameters& in, SimulationParameters& out,
                                                  const Rational& step) {
    Timer timer;
    timer.start();
    if (objectGroups) objectGroups->rebuild();
    objectUpdateTimings.rebuild = timer.restart();
    if (objectGroups) objectGroups->prepare();
    objectUpdateTimings.prepare = timer.restart();

    advanceTime(out.current_time, step);
    fluidContainer().getSimulationSettings(in, out);
    objectUpdateTimings.advance = timer.restart();

    if (objectGroups) objectGroups->finishUpdate();
    objectUpdateTimings.update = timer.restart();
    return objectUpdateTimings.update;
}

}  // namespace nbx
