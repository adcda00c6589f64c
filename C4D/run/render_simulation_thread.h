#pragma once
// The render-time simulation the plug-in installs: the simulation thread of
// the simulation commands, run in plain simulate mode on a copy of the
// render's document, with every finished frame handed to the volume's
// live-frame queue instead of being written by the run.
#include <memory>

#include "C4D/run/render_simulation.h"

namespace nbx {

class C4DSimulationThread;

class RenderSimulationThread : public RenderSimulation {
public:
    explicit RenderSimulationThread(C4DFluidContainer& container);
    // Ends the run and waits for its thread.
    ~RenderSimulationThread() override;

    bool start(std::function<void(LiveFrameProducer&)> store) override;
    bool is_running() override;
    void request_stop() override;
    void end_and_wait() override;

private:
    std::shared_ptr<C4DSimulationThread> thread_;
};

// Makes render-time simulations of RenderSimulationThread from now on.
void install_render_simulation();

}  // namespace nbx
