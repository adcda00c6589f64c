#include "C4D/run/c4d_simulation_thread.h"

#include <cmath>
#include <string>

#include "C4D/c4d_fluid_container.h"
#include "C4D/objects/c4d_sim_obj_group.h"
#include "C4D/simulation_dialog.h"
#include "C4D/run/simulation_start.h"
#include "Core/io/simulation_cache.h"
#include "Core/simulation/fluid_system.h"
#include "Core/simulation/modules/scalar_fluid_channel.h"
#include "Core/util/field_pool.h"
#include "Core/util/system/entry_guard.h"
#include "Core/util/system/log.h"
#include "Core/util/system/system_util.h"
#include "nbxhost_ext.h"

namespace nbx {

namespace {

// Puts the calling thread back on the device it had when this was made.
class DeviceBindingGuard {
public:
    DeviceBindingGuard() : device_(current_cuda_device()) {}
    ~DeviceBindingGuard() { set_thread_device(device_); }
    DeviceBindingGuard(const DeviceBindingGuard&) = delete;
    DeviceBindingGuard& operator=(const DeviceBindingGuard&) = delete;

private:
    int device_;
};

}  // namespace

C4DSimulationThread::C4DSimulationThread(C4DFluidContainer* container, Int32 threadMode, Int32 runMode,
                                         Int32 interactive, bool continueRun, bool upres)
    : container(container), threadMode(threadMode) {
    this->runMode = runMode;
    this->interactive = interactive;
    simContainer = threadMode == 0 ? clone_document_for_simulation(container) : container;
    if (!simContainer) log_message("Failed to clone container", 3);
    params.continue_run = continueRun;
    params.upres = upres;
}

C4DSimulationThread::~C4DSimulationThread() {
    abortRun();
    C4DThread::End(true);
    if (simContainer && threadMode == 0) {
        BaseObject* op = simContainer->object();
        BaseDocument* clone = op ? op->GetDocument() : nullptr;
        if (clone) BaseDocument::Free(clone);
    }
}

int C4DSimulationThread::runDevice() {
    if (params.upres) return -1;
    return get_simulation_dialog()->getDevice(nullptr);
}

void C4DSimulationThread::Main() {
    // The host's thread runs this: the run reports its own failures, and
    // nothing else thrown may end the host.
    guard_entry({"C4DSimulationThread::Main()", "The simulation failed"}, [this] {
        set_thread_device(runDevice());
        run();
    });
}

bool C4DSimulationThread::prepare() {
    if (!simContainer) return false;
    DeviceBindingGuard restore;
    // The fields made now must live where Main will compute.
    set_thread_device(runDevice());
    log_memory_stats();
    clearModules();
    for (const char* name : {"temperature", "density", "fuel", "burn"})
        addModule(std::make_shared<ScalarFluidChannel>(this, name));
    BaseObject* op = simContainer->object();
    objectGroups = std::make_shared<C4DSimObjGroupSet>(this, op ? op->GetDocument() : nullptr);

    if (!SimulationPipelineManager::prepare()) {
        for (auto& listener : stoppedListeners) listener();
        return false;
    }
    // The host names the run's frames by their numbers, as their files and
    // renders do, where the window counts them from 1.
    const bool stores = interactive == 0 && !renderStoreHook && params.cache;
    nbxhost_report_run(progress.first_frame, progress.last_frame,
                       stores ? params.cache->cache_dir().string().c_str() : "");
    if (stores && restartStateEmptied) nbxhost_report_restart_state_emptied();
    const boost::filesystem::path dir = simContainer->getCacheDir(false, false);
    static_cast<FluidContainer*>(container)->updateCacheList(dir.parent_path(), dir.filename());
    if (container->cacheInfoPoster) (*container->cacheInfoPoster)();
    SimulationDialog* dialog = get_simulation_dialog();
    if (dialog->titleCallback) (*dialog->titleCallback)(params.container_label);
    return true;
}

bool C4DSimulationThread::startThread() { return C4DThread::Start(THREADMODE_ASYNC, THREADPRIORITY_NORMAL); }

double C4DSimulationThread::updateObjects() {
    if (threadMode != 2) return SimulationPipelineManager::updateObjects();
    // The drawing is asked for once the record is offered: a drawing before
    // the offer would find nothing to hand over, and the run would wait.
    handover.takeObjects(*this, [this] {
        if (container->redrawPoster) (*container->redrawPoster)();
    });
    return 0.0;
}

void C4DSimulationThread::substepDone() {
    if (!params.upres) {
        bool changed = false;
        const int device = get_simulation_dialog()->getDevice(&changed);
        if (changed) set_thread_device(device);
    }
}

void C4DSimulationThread::updateSimObjects() {
    if (threadMode == 2) handover.handOver(*this, isActive());
}

// A thread waiting for a hand-over sees the abort at its next look.
bool C4DSimulationThread::abortRun() { return requestAbort(); }

bool C4DSimulationThread::isActive() { return C4DThread::IsRunning() && running; }

BaseDocument* C4DSimulationThread::getDocument() const {
    BaseObject* op = container ? container->object() : nullptr;
    return op ? op->GetDocument() : nullptr;
}

void C4DSimulationThread::documentTime(BaseDocument* doc, FrameTime& out) {
    const double fps = doc->GetFps();
    const double t = doc->GetTime().Get();
    out.rate = Rational(static_cast<int64_t>(fps), 1);
    const double frames = t * fps;
    out.frame = static_cast<int64_t>(std::floor(frames));
    // The fraction to the microsecond, as the host keeps times.
    out.fraction = Rational(static_cast<int64_t>(std::llround((frames - out.frame) * 1000000.0)), 1000000);
}

void C4DSimulationThread::evaluateAt(const FrameTime& t) {
    BaseObject* op = simContainer->object();
    BaseDocument* doc = op ? op->GetDocument() : nullptr;
    if (!doc) return;
    const Rational seconds = t.to_rational();
    doc->SetTime(BaseTime(static_cast<Float>(seconds.num), static_cast<Float>(seconds.den)));
    doc->ExecutePasses(nullptr, true, true, true, 0);
}

void C4DSimulationThread::setTime(FrameTime& current, const FrameTime& target) {
    if (!simContainer) return;
    if (runMode == 2) {
        if (BaseDocument* doc = getDocument()) documentTime(doc, current);
        return;
    }
    current = target;
    evaluateAt(current);
}

void C4DSimulationThread::advanceTime(FrameTime& current, const Rational& step) {
    if (!simContainer) return;
    if (runMode == 2) {
        if (BaseDocument* doc = getDocument()) documentTime(doc, current);
        return;
    }
    if (step.num == 0) return;
    current.fraction = current.fraction + step;
    current.fraction.normalize();
    if (current.fraction.num >= current.fraction.den) {
        const int64_t whole = current.fraction.num / current.fraction.den;
        current.frame += whole;
        current.fraction = Rational(current.fraction.num - whole * current.fraction.den, current.fraction.den);
    }
    evaluateAt(current);
}

void C4DSimulationThread::finish() {
    // The base finish clears the stop requests: how the run ended is read
    // before it.
    const bool stopped = abortNow.load(std::memory_order_relaxed) || stopAfterFrame.load(std::memory_order_relaxed);
    // Before the window says the run ended: the host's summary counts them.
    if (unreadableUpresSources.count > 0) nbxhost_report_unread_frames(unreadableUpresSources.count);
    SimulationPipelineManager::finish();
    log_memory_stats();
    for (auto& listener : stopped ? stoppedListeners : finishedListeners) listener();
}

bool C4DSimulationThread::testBreak() {
    const bool brk = C4DThread::TestBreak();
    if (brk) requestAbort();
    return brk;
}

// Said while a second stop waits: the host tells the user what the stop
// kept by it.
void C4DSimulationThread::restartStateStored() { nbxhost_report_restart_state(); }

// Before the window hears of the end: a script's host decides from what the
// run left on the disk how its steps ended. The field pool has not been
// emptied yet: it holds as much as the run's fields ever took at once (it
// only grows during a run), which a run stopped before the window showed
// its memory has shown nowhere.
void C4DSimulationThread::runEnded(int64_t lastStored, bool restartStateKept) {
    nbxhost_report_run_end(lastStored, restartStateKept, cpu_field_pool()->bytes());
}

bool C4DSimulationThread::confirmWarning(const std::string& warning) {
    bool yes = false;
    ask_continue_simulation(get_simulation_dialog(), warning, &yes);
    return yes;
}

// The question a new run asks in the start routine, asked now: only the
// restore tells a continue that it starts again.
bool C4DSimulationThread::confirmStartingOver() { return may_simulate_into(params.cache); }

bool C4DSimulationThread::confirmChangedSettings(const std::string& changes) { return may_continue_with(changes); }

void C4DSimulationThread::reportFailure() {
    // A script running the headless host stops at the wait for this run.
    nbxhost_report_failure(("Simulation failed: " + failureText).c_str());
    SimulationDialog* dialog = get_simulation_dialog();
    if (dialog->failureCallback) (*dialog->failureCallback)();
}

void C4DSimulationThread::storeFrame() {
    if (renderStoreHook) {
        renderStoreHook(*this);
    } else if (interactive) {
        // Interactive runs store nothing: the viewport shows their frames.
        container->updateDisplayField(*this, true);
    } else {
        SimulationPipelineManager::storeFrame();
    }
}

FluidContainer& C4DSimulationThread::fluidContainer() { return *simContainer; }

}  // namespace nbx
