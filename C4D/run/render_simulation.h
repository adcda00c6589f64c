#pragma once
// A simulation that runs while a render is made: started by the render-time
// preparation of a volume, it hands every frame it finishes to that
// volume's live-frame queue from its own thread.
//
// The simulation thread of the simulation commands provides it (installed at
// the plug-in's start, render_simulation_thread.h); without a factory,
// render-time simulation is not available and volumes render from their
// cache.
#include <functional>
#include <memory>

#include "Core/rendering/frame_source.h"

namespace nbx {

class C4DFluidContainer;

class RenderSimulation {
public:
    virtual ~RenderSimulation() = default;
    // Starts the run; `store` is called on the simulation's thread after each
    // frame with what can fill a live frame. False when it cannot start.
    virtual bool start(std::function<void(LiveFrameProducer&)> store) = 0;
    virtual bool is_running() = 0;
    // Sets both stop flags; the run ends at its next test of them.
    virtual void request_stop() = 0;
    // Returns once the thread has ended.
    virtual void end_and_wait() = 0;
};

// Makes the render-time simulation of a container (a run of plain simulate
// mode on a copy of its document); null when it cannot be made.
using RenderSimulationFactory = std::function<std::shared_ptr<RenderSimulation>(C4DFluidContainer& container)>;
void set_render_simulation_factory(RenderSimulationFactory factory);
const RenderSimulationFactory& render_simulation_factory();

}  // namespace nbx
