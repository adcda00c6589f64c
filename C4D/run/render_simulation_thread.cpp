/*
 * Runs a simulation thread for a render and passes its finished frames to the caller's store
 * function through a hook.
 */
#include "C4D/run/render_simulation_thread.h"

#include "C4D/run/c4d_simulation_thread.h"

namespace nbx {

RenderSimulationThread::RenderSimulationThread(C4DFluidContainer& container)
    : thread_(std::make_shared<C4DSimulationThread>(&container, 0, 0, 0, false, false)) {}

RenderSimulationThread::~RenderSimulationThread() {
    // The stop comes first: the wait alone would last until the run ended by itself.
    request_stop();
    end_and_wait();
}

bool RenderSimulationThread::start(std::function<void(LiveFrameProducer&)> store) {
    // One producer for the run, which tells once that the run's folder is
    // gone.
    auto producer = std::make_shared<PipelineLiveFrameProducer>(*thread_);
    // Set before the start, because prepare() and storeFrame() test the hook; without it frames
    // take the normal cache write.
    thread_->renderStoreHook = [store = std::move(store), producer](SimulationPipelineManager&) {
        store(*producer);
    };
    return thread_->start();
}

// Asks about the host thread alone, whereas isActive() also needs the run's own flag.
bool RenderSimulationThread::is_running() { return thread_->IsRunning(); }

void RenderSimulationThread::request_stop() { thread_->abortRun(); }

void RenderSimulationThread::end_and_wait() { thread_->End(true); }

void install_render_simulation() {
    set_render_simulation_factory(
        [](C4DFluidContainer& container) { return std::make_shared<RenderSimulationThread>(container); });
}

}  // namespace nbx
