#pragma once
// A host-free simulation run: the pipeline manager with the host's duties
// done the way the host's simulation thread does them, for tests,
// benchmarks and the headless host.
//
//   auto driver = std::make_unique<SimulationDriver>();   // CPU, frames 0..10
//   driver->container->setFrameRange(0, 3);
//   driver->finishedListeners.push_back([] { ... });
//   driver->simulate();                  // start(), then wait for the thread
//   driver->storedFrames                 // the initial state and frames 1..3
//
// What the driver does in place of the host:
//   prepare   binds the preparing thread to options.device for the call,
//             empties the module lists, adds the scalar channels
//             "temperature", "density", "fuel", "burn" in this order and
//             then extraModules, makes the object groups
//             (scene.makeGroups), runs the manager's
//             prepare and, when that refuses, calls the stopped listeners;
//   finish    takes the stop and abort requests as they stand, runs the
//             manager's finish, then calls the finished listeners when
//             neither was set and the stopped listeners otherwise;
//   startThread  a std::thread that binds options.device and calls run();
//   updateObjects  interactive runs offer their sub-step and take its
//             objects from the hand-over, which updateSimObjects (the
//             viewport's draw) performs on the calling thread;
//   setTime, advanceTime  move the current time and record every time the
//             scene was brought to in scene.evaluations (interactive runs
//             take scene.liveTime instead);
//   storeFrame   calls storeHook (by default: keep the frame in
//             storedFrames); without a hook the manager's own storage;
//   confirmWarning answers options.confirmAnswer (and keeps the warning),
//             confirmChangedSettings options.changedSceneAnswer;
//             reportFailure counts;
//   testBreak    answers breakRequested (and then requests an abort).
// Messages for the user go to `messages` while the driver lives (see
// MessageRecorder).
//
// One driver serves one run. Its destructor aborts a run still going and
// waits for the thread. A class derived from the driver whose overrides the
// thread may call must call wait() in its own destructor.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Core/simulation/objects/object_handover.h"
#include "Core/simulation/pipeline/simulation_pipeline_manager.h"
#include "tests/driver/driver_container.h"

namespace nbx::driver {

// Collects the messages shown to the user while it lives; the previous
// default (logging) comes back when it goes. Only one may live at a time.
class MessageRecorder {
public:
    MessageRecorder();
    ~MessageRecorder();
    MessageRecorder(const MessageRecorder&) = delete;
    MessageRecorder& operator=(const MessageRecorder&) = delete;

    // (title, text) in the order shown; safe to read once the run ended.
    std::vector<std::pair<std::string, std::string>> messages() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

// The scene the container lives in.
struct Scene {
    // Every time the scene was brought to, in order.
    std::vector<FrameTime> evaluations;
    // The live scene's time, which interactive runs take.
    FrameTime liveTime;
    // Makes the run's object groups during prepare; none when empty.
    // scene_groups (tests/driver/scene_objects.h) makes them from emitters.
    std::function<std::shared_ptr<SimObjGroupSet>(SimulationPipelineManager&)> makeGroups;
};

// One stored frame as the default store hook keeps it.
struct StoredFrame {
    FrameTime time;             // the current time
    double frameStartTime = 0;  // simulated seconds at the frame's start
    int32_t substeps = 0;       // sub-steps of the frame
    IntBox domain;
    // Deep copies of the cached channels that held storage.
    std::map<std::string, MField> fields;
};

struct DriverOptions {
    bool interactive = false;  // run mode 2, no end frame
    bool continueRun = false;
    bool upres = false;
    int device = -1;  // the simulation thread's device; -1 the CPU
    bool threadStarts = true;
    bool confirmAnswer = true;
    bool startOverAnswer = true;  // to the question before a continue starts again
    // To the question before a continue goes on with a scene nothing proves
    // the one of its restart state (a state written by hand carries no
    // record of it) or with another.
    bool changedSceneAnswer = false;
    bool storeInMemory = true;  // install the default store hook
    bool captureMessages = true;
};

class SimulationDriver : public SimulationPipelineManager {
public:
    explicit SimulationDriver(DriverOptions options = {},
                              std::shared_ptr<DriverContainer> container = nullptr);
    ~SimulationDriver() override;

    // start(), then wait(); start's result.
    bool simulate();
    // Waits for the simulation thread, when one was started.
    void wait();

    // ---- the host's side ---------------------------------------------------------
    double updateObjects() override;
    bool startThread() override;
    void substepDone() override;
    void setTime(FrameTime& current, const FrameTime& target) override;
    void advanceTime(FrameTime& current, const Rational& step) override;
    void finish() override;
    bool testBreak() override;
    bool confirmWarning(const std::string& warning) override;
    bool confirmStartingOver() override;
    bool confirmChangedSettings(const std::string&) override { return options.changedSceneAnswer; }
    void reportFailure() override;
    void storeFrame() override;
    using SimulationPipelineManager::storeFrame;
    bool prepare() override;
    FluidContainer& fluidContainer() override { return *container; }

    // The default store hook.
    void keepFrame();
    // The viewport's draw of the container in an interactive run (main
    // thread): one object hand-over when the simulation thread has finished
    // a sub-step. True when the objects were updated.
    bool updateSimObjects();

    DriverOptions options;
    std::shared_ptr<DriverContainer> container;
    Scene scene;
    // Added by prepare after the four channels, in order: modules of the
    // test's own.
    std::vector<std::shared_ptr<SimulationModule>> extraModules;
    std::function<void(SimulationPipelineManager&)> storeHook;
    // Receives "updateObjects", "substepDone" and "storeFrame" as they
    // happen, for tests that check the order of calls.
    std::function<void(const std::string&)> trace;
    std::atomic<bool> breakRequested{false};
    ObjectHandover handover;
    // Set while the simulation thread's body runs.
    std::atomic<bool> threadRunning{false};

    // ---- what happened ---------------------------------------------------------
    std::vector<StoredFrame> storedFrames;
    int failureReports = 0;
    int warningsAsked = 0;
    // What the last of them warned of.
    std::string lastWarning;
    int startOversAsked = 0;
    int substepDoneCalls = 0;
    // How the run ended: none yet, or which listeners finish called.
    enum class End { None, Finished, Stopped } end = End::None;
    // Whether the run was due to write its restart state when it finished.
    bool restartStateDueAtFinish = false;
    std::unique_ptr<MessageRecorder> messages;

private:
    std::thread thread_;
};

// current + step, whole frames carried out of the fraction into the frame.
FrameTime advance_frame_time(const FrameTime& current, const Rational& step);

}  // namespace nbx::driver
