/*
 * Runs the simulation pipeline without a host, on a thread of its own, and records what happened
 * for the caller to inspect. Starting the thread binds its device and enters the manager's run,
 * which calls back into the overrides here for time, objects, storage and the end of the run.
 * Interactive runs take their time from the live scene and their objects from a hand-over made by
 * another thread; other runs advance the time themselves and log it. Results such as the stored
 * frames are plain members without a lock, so read them after wait().
 */
#include "tests/driver/sim_driver.h"

#include <mutex>
#include <system_error>

#include "Core/simulation/fluid_system.h"
#include "Core/simulation/modules/scalar_fluid_channel.h"
#include "Core/util/common/constants.h"
#include "Core/util/system/message_sink.h"
#include "Core/util/system/system_util.h"

namespace nbx::driver {

// ---- messages ------------------------------------------------------------------------

struct MessageRecorder::Shared {
    // Guards the list, since messages may arrive on the simulation thread while another thread
    // reads them.
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> messages;
};

MessageRecorder::MessageRecorder() : shared_(std::make_shared<Shared>()) {
    // The sink holds the shared state and not the recorder, so a copy of the sink that outlives
    // the recorder still writes to a live list.
    std::shared_ptr<Shared> s = shared_;
    set_message_sink([s](const std::string& title, const std::string& text) {
        std::lock_guard<std::mutex> lock(s->mutex);
        s->messages.emplace_back(title, text);
    });
}

MessageRecorder::~MessageRecorder() { set_message_sink(nullptr); }

std::vector<std::pair<std::string, std::string>> MessageRecorder::messages() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->messages;
}

// ---- time --------------------------------------------------------------------------------

FrameTime advance_frame_time(const FrameTime& current, const Rational& step) {
    FrameTime t = current;
    const Rational f = current.fraction + step;  // normalised: den > 0
    int64_t whole = f.num / f.den;
    // Division rounds towards zero, so a negative remainder needs one more step down. A fraction
    // of 1/2 with a step of -3/4 gives -1/4: whole goes from 0 to -1, the frame drops by one and
    // the fraction becomes 3/4.
    if (f.num % f.den != 0 && f.num < 0) --whole;  // floor
    t.frame += whole;
    t.fraction = f - Rational(whole, 1);
    return t;
}

// ---- the driver ------------------------------------------------------------------------

SimulationDriver::SimulationDriver(DriverOptions o, std::shared_ptr<DriverContainer> c)
    : options(o), container(c ? std::move(c) : std::make_shared<DriverContainer>()) {
    // What the host's thread object sets at construction.
    runMode = options.interactive ? 2 : 0;
    interactive = options.interactive ? 1 : 0;
    params.continue_run = options.continueRun;
    params.upres = options.upres;
    if (options.storeInMemory) storeHook = [this](SimulationPipelineManager&) { keepFrame(); };
    if (options.captureMessages) messages = std::make_unique<MessageRecorder>();
}

SimulationDriver::~SimulationDriver() {
    // Destroying a std::thread that is still joinable ends the program. The abort request comes
    // first so that the join need not wait for the full run.
    if (thread_.joinable()) {
        requestAbort();
        thread_.join();
    }
}

bool SimulationDriver::simulate() {
    const bool started = start();
    // Does nothing when no thread was started, so a refused start returns at once.
    wait();
    return started;
}

void SimulationDriver::wait() {
    if (thread_.joinable()) thread_.join();
}

double SimulationDriver::updateObjects() {
    if (trace) trace("updateObjects");
    if (interactive == 0) return SimulationPipelineManager::updateObjects();
    handover.takeObjects(*this);
    return objectUpdateTimings.update;
}

bool SimulationDriver::updateSimObjects() {
    if (interactive == 0) return false;
    return handover.handOver(*this, threadRunning.load());
}

bool SimulationDriver::startThread() {
    // A thread that has finished but was not joined is still joinable, so a second start is
    // refused until wait() has been called.
    if (!options.threadStarts || thread_.joinable()) return false;
    // Upres runs read the cache on the CPU, whatever the device choice.
    const int device = params.upres ? -1 : options.device;
    try {
        // Set before the thread exists: set afterwards, it could overwrite the false that a very
        // short run stores at its end. The catch takes it back when no thread could be made.
        threadRunning = true;
        thread_ = std::thread([this, device] {
            // The device binding belongs to the calling thread, so it has to be made inside the
            // new one.
            set_thread_device(device);
            run();
            threadRunning = false;
        });
    } catch (const std::system_error&) {
        threadRunning = false;
        return false;
    }
    return true;
}

void SimulationDriver::substepDone() {
    ++substepDoneCalls;
    if (trace) trace("substepDone");
}

void SimulationDriver::setTime(FrameTime& current, const FrameTime& target) {
    current = runMode == 2 ? scene.liveTime : target;
    if (runMode != 2) scene.evaluations.push_back(current);
}

void SimulationDriver::advanceTime(FrameTime& current, const Rational& step) {
    if (runMode == 2) {
        current = scene.liveTime;
        return;
    }
    // A zero step leaves the time alone and adds no entry to the evaluations.
    if (step.num == 0) return;
    current = advance_frame_time(current, step);
    scene.evaluations.push_back(current);
}

void SimulationDriver::finish() {
    // The requests as they stand: the manager's finish clears them.
    const bool aborted = abortNow.load();
    const bool stopped = stopAfterFrame.load();
    restartStateDueAtFinish = restartStateDue();
    SimulationPipelineManager::finish();
    log_memory_stats();
    // Set before the listeners are called, so they can already read how the run ended. They run on
    // the thread that called finish.
    end = aborted || stopped ? End::Stopped : End::Finished;
    for (auto& listener : end == End::Stopped ? stoppedListeners : finishedListeners) listener();
}

bool SimulationDriver::testBreak() {
    // The request is not cleared here, so later calls go on answering true.
    if (!breakRequested.load()) return false;
    requestAbort();
    return true;
}

bool SimulationDriver::confirmWarning(const std::string& warning) {
    ++warningsAsked;
    lastWarning = warning;
    return options.confirmAnswer;
}

bool SimulationDriver::confirmStartingOver() {
    ++startOversAsked;
    return options.startOverAnswer;
}

void SimulationDriver::reportFailure() { ++failureReports; }

void SimulationDriver::storeFrame() {
    if (trace) trace("storeFrame");
    if (storeHook) {
        // A hook replaces the manager's storage; one that wants both must call the manager's
        // version itself.
        storeHook(*this);
    } else {
        SimulationPipelineManager::storeFrame();
    }
}

bool SimulationDriver::prepare() {
    const int previous = thread_device(current_thread_id());
    set_thread_device(params.upres ? -1 : options.device);
    // Puts the caller's device back on every way out of prepare, an exception included.
    struct RestoreBinding {
        int device;
        ~RestoreBinding() { set_thread_device(device); }
    } restore{previous};

    log_memory_stats();
    // Emptied first, so that preparing again does not add the channels twice.
    clearModules();
    for (const std::string* name : {&ChannelNames::temperature, &ChannelNames::density,
                                    &ChannelNames::fuel, &ChannelNames::burn}) {
        addModule(std::make_shared<ScalarFluidChannel>(this, *name));
    }
    for (auto& module : extraModules) addModule(module);
    // Made before the manager's prepare runs, so that it finds the groups in place; without a
    // maker any earlier groups are dropped.
    objectGroups = scene.makeGroups ? scene.makeGroups(*this) : nullptr;
    const bool ok = SimulationPipelineManager::prepare();
    if (!ok) {
        end = End::Stopped;
        for (auto& listener : stoppedListeners) listener();
    }
    return ok;
}

void SimulationDriver::keepFrame() {
    StoredFrame f;
    f.time = params.current_time;
    f.frameStartTime = params.frame_start_time;
    f.substeps = params.substep_index;
    f.domain = params.domain_box;
    for (const std::string& name : params.cached_channels) {
        MField source = get_field(name);
        // Channels without storage are left out, so a stored frame may hold fewer fields than
        // there are cached channels.
        if (!source.valid()) continue;
        MField copy;
        // The run goes on changing the source field, so the frame needs a copy of its own.
        copy.copy_from(source);
        f.fields.emplace(name, copy);
    }
    storedFrames.push_back(std::move(f));
}

}  // namespace nbx::driver
