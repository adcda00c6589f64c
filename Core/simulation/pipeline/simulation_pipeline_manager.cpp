#include "Core/simulation/pipeline/simulation_pipeline_manager.h"

#include <algorithm>
#include <exception>

#include "Core/io/simulation_cache.h"
#include "Core/io/write_failure_log.h"
#include "Core/math/grid/loop_team.h"
#include "Core/simulation/pipeline/fluid_container.h"
#include "Core/simulation/modules/velocity_field.h"
#include "Core/simulation/modules/velocity_projection.h"
#include "Core/util/common/exception.h"
#include "Core/util/field_pool.h"
#include "Core/util/system/fault_point.h"
#include "Core/util/system/console_notice.h"
#include "Core/util/system/entry_guard.h"
#include "Core/util/system/log.h"

namespace nbx {

namespace {

// y += x, on the side of the thread's binding.
void add_into(MField& y, MField& x) { mfield_axpy(y, 1.0f, x, y); }

// The run's failure in the log. The console hears of it once, from the
// failure report that follows (reportFailure), which says the same.
void log_run_failure(const std::string& text) { log_error(text, std::string()); }

// Logs an error that leaves the run or its start, in the texts the log
// readers and the support staff know (`standard` is the prefix for standard
// errors that are not the system's own), then what failed (`what`, which
// names the frame; empty when the error says it) with the error in the
// user's words, and `once_room` after it where the error is a want of room
// on the disk. Returns that last text, the one the user is told: it never
// names an exception's class or a source line. Without `say_failure` the
// caller logs that text itself, once it knows it whole.
std::string log_run_error(const char* standard, const std::string& what, bool say_failure = true,
                          const std::string& once_room = std::string()) {
    std::string line;
    try {
        throw;
    } catch (const Exception& e) {
        line = std::string("Exception during simulation: ") + e.what();
    } catch (const std::exception& e) {
        line = std::string(standard) + e.what();
    } catch (...) {
        line = "Unknown exception during simulation";
    }
    log_run_failure(line);
    const std::string reason = current_exception_user_text();
    std::string told = what.empty() ? reason : what + (reason.empty() ? std::string() : ": " + reason);
    if (told.empty()) told = "the run could not go on";
    if (for_want_of_room(std::current_exception())) told += once_room;
    if (say_failure) log_run_failure("Simulation failed: " + told);
    return told;
}

// Runs one step of a run's clean-up; what it throws is logged, never passed
// on, so the steps after it still run.
template <class Step>
void cleanup_step(Step&& step) {
    try {
        step();
    } catch (...) {
        log_current_exception({"simulation cleanup", "Cleaning up after the simulation failed"});
    }
}

}  // namespace

SimulationPipelineManager::SimulationPipelineManager() {
    frameTimer.start();
    progress.start(0, 1);
    resetRunState();
}

SimulationPipelineManager::~SimulationPipelineManager() = default;

// ---- the run -----------------------------------------------------------------

bool SimulationPipelineManager::start() {
    try {
        if (!prepare()) return false;
        // Before its first frame the folder holds nothing of a run from the
        // first frame (its restart state emptied), of a continue every
        // frame up to the state it goes on from, which the preparation
        // checked, and of a finished shot every frame of its range, with no
        // restart state.
        const bool goesOn = params.continue_run && !firstFrame && !shotFinished;
        lastStoredFrame = firstFrame ? params.start_time.frame - 1 : params.resume_time.frame;
        restartStateFrame = goesOn ? params.resume_time.frame : kNoFrame;
        writeFailures.open();
        if (startThread()) return true;
        failureText = "Failed to start the simulation thread";
        log_run_failure(failureText);
    } catch (...) {
        failureText = log_run_error("std::exception during simulation ", "the run could not be prepared");
    }
    // The run never reached its thread: whatever state the preparation
    // loaded is not a simulated state, so no restart state may replace the
    // one a previous run left.
    running = false;
    cleanup_step([&] { reportFailure(); });
    cleanup_step([&] { finish(); });
    return false;
}

void SimulationPipelineManager::run() {
    if (!running) return;
    simulationThreadId = current_thread_id();
    bool failed = false;
    try {
        // The team the run's loops share out to, now, where a thread the
        // system does not give fails the run instead of ending the process.
        start_loop_team();
        while (simulateFrame()) betweenFrames();
        // Past its frames: an abort from now on abandons nothing.
        frameBegins(false);
    } catch (...) {
        frameBegins(false);
        // A frame the frame cache could not take was simulated: the cache's
        // failure (the frames it could not write, or its folder gone) is the
        // run's.
        failureText = log_run_error("Exception during simulation ", frameNotTaken ? "" : failingFrameText(),
                                    !frameCacheGaveUp, onceThereIsRoom());
        failed = true;
    }
    // The frame cache writes the frames handed to it on its own thread, a
    // second or so later: the run ends once they are on disk, or knows the
    // ones that could not be written.
    if (framesHandedToCache.load(std::memory_order_relaxed) > 0 && params.cache) {
        try {
            failedFrameWrites.fetch_add(params.cache->sequence_cache().save_unsaved(), std::memory_order_relaxed);
        } catch (...) {
            const std::string line = log_run_error("Exception during simulation ", "the frames could not be saved");
            if (!failed) failureText = line;
            failed = true;
        }
    }
    // The frame cache gave up on frames it could not write then; the run's
    // end has written those it could since: the failure names the others.
    if (frameCacheGaveUp) {
        if (params.cache) {
            bool no_room = false;
            const std::string which = params.cache->sequence_cache().unwritten_text(&no_room);
            if (!which.empty()) failureText = which + (no_room ? onceThereIsRoom() : std::string());
        }
        log_run_failure("Simulation failed: " + failureText);
    }
    // Frames that never reached the disk make the run a failed one, even
    // though every frame was simulated.
    const int32_t unwritten = failedFrameWrites.load(std::memory_order_relaxed);
    if (!failed && unwritten > 0) {
        // Frames a folder no longer the run's refused: that is the reason
        // to give first (its lock file went, or the folder itself).
        std::string why = lostClaimText();
        if (why.empty() && params.cache) why = cache_folder_gone(*params.cache);
        // The frames the frame cache could not write, and why (a folder in
        // a frame file's place); frames written straight to disk, which it
        // never held, are only counted.
        bool no_room = false;
        const std::string which =
            params.cache ? params.cache->sequence_cache().unwritten_text(&no_room) : std::string();
        failureText = !which.empty() ? which : std::to_string(unwritten) + " simulation frame(s) could not be written";
        if (!why.empty()) failureText = why + ": " + failureText;
        else if (no_room) failureText += onceThereIsRoom();
        log_run_failure(failureText);
        failed = true;
    }
    // Every frame reached the folder the run took, but that folder is no
    // longer where the user looks for it (removed, perhaps replaced by a
    // folder of another run): the run did not leave its frames there.
    if (!failed && params.cache && params.cache->held_folder()) {
        const std::string gone = cache_folder_gone(*params.cache);
        if (!gone.empty()) {
            failureText = gone;
            log_run_failure(failureText);
            failed = true;
        }
    }
    if (emptyFrames.count > 0) {
        // The run goes on through frames with nothing in them (an emitter
        // switched on later, particles born later, smoke all gone); the
        // user must not take their empty pictures for a fault.
        const EmptyFrames& e = emptyFrames;
        const std::string which = e.count == 1 ? "frame " + std::to_string(e.first)
                                               : std::to_string(e.count) + " frames (frame " +
                                                     std::to_string(e.first) + " first, frame " +
                                                     std::to_string(e.last) + " last)";
        const std::string text = "The run simulated " + which +
                                 " with nothing in the container (nothing emitted into it yet, or all of it gone): " +
                                 (e.count == 1 ? "it is stored as a frame" : "they are stored as frames") +
                                 " without smoke.";
        cleanup_step([&] {
            log_message(text, 2);
            console_notice(text);
        });
    }
    if (unreadableUpresSources.count > 0) {
        // Each was said when the run met it; the host's summary of the run
        // counts them (see the host thread's finish), so the log alone keeps
        // them together.
        const EmptyFrames& u = unreadableUpresSources;
        const std::string text =
            "The upres could not read " +
            (u.count == 1 ? "its source frame " + std::to_string(u.first)
                          : std::to_string(u.count) + " of its source frames (frame " + std::to_string(u.first) +
                                " first, frame " + std::to_string(u.last) + " last)") +
            ": the refined " + (u.count == 1 ? "frame goes" : "frames go") +
            " on from the velocity of the source frame before.";
        cleanup_step([&] { log_message(text, 2); });
    }
    // Nothing may leave the thread's body: a host whose failure report
    // throws still gets its finish.
    if (failed) {
        // A failed run's last state may lie past frames that never reached
        // the disk, hold values that are not numbers, or be half made (a
        // failed allocation leaves fields that were never made): no restart
        // state is written from it. The previous one stays.
        running = false;
        cleanup_step([&] { reportFailure(); });
    }
    cleanup_step([&] { finish(); });
}

std::string SimulationPipelineManager::onceThereIsRoom() const {
    // An upres keeps no restart state: it starts over.
    return params.upres ? "; once there is room on the disk, running the upres again mends it"
                        : "; once there is room on the disk, a continue or a requeue of the job mends it";
}

std::string SimulationPipelineManager::failingFrameText() const {
    return "frame " + std::to_string(frameUnderWay()) + " could not be simulated";
}

bool SimulationPipelineManager::restartStateDue() const {
    // An abort that abandoned a frame leaves no state past the frames kept.
    // A finished shot that kept no restart state has none to store. A
    // continue that stored no frame after the state it went on from (one at
    // or past the range's end: a finished shot run again) finds that state
    // in the folder whole already: written again, it would only ask the
    // disk for room the run does not need.
    const bool stateInFolder = restartStateFrame != kNoFrame && restartStateFrame == lastStoredFrame;
    return interactive == 0 && running && remainingSubsteps == 0 && !params.upres && !shotFinished &&
           !stateInFolder && !abortNow.load(std::memory_order_relaxed);
}

bool SimulationPipelineManager::keepSimulatedFrame() {
    std::lock_guard<std::mutex> lock(stopMutex);
    if (abortNow.load(std::memory_order_relaxed)) return false;
    frameInProgress = false;
    return true;
}

void SimulationPipelineManager::frameBegins(bool begins) {
    std::lock_guard<std::mutex> lock(stopMutex);
    frameInProgress = begins;
}

void SimulationPipelineManager::finish() {
    // A run whose lock file was removed or replaced under it did not keep
    // its folder to itself: a second run may have got in and mixed its
    // frames with this one's. It fails rather than report its work done,
    // and writes no restart state over what the other run left.
    const std::string lost = lostClaimText();
    // A run stopped inside a frame keeps planned sub-steps and so leaves the
    // previous restart state in place.
    if (lost.empty() && restartStateDue()) {
        bool no_room = false;
        const std::string unwritten = storeLastState(&no_room);
        // The state went into the run's folder, which went away meanwhile
        // with the run's frames: the run fails as it would a frame earlier.
        const std::string gone =
            params.cache && params.cache->held_folder() ? cache_folder_gone(*params.cache) : std::string();
        // A state that could not be written (a full disk) leaves nothing to
        // go on from the run's last frame: the run fails, its frames stay.
        if (!gone.empty() || !unwritten.empty()) {
            failureText = !gone.empty() ? gone + ": the restart state cannot be saved"
                                        : unwritten + ": the run cannot be continued from its frame " +
                                              std::to_string(params.current_time.frame) +
                                              (no_room ? onceThereIsRoom() : std::string());
            log_run_failure(failureText);
            running = false;
            cleanup_step([&] { reportFailure(); });
        }
    }
    if (!lost.empty() && running) {
        failureText = lost;
        log_run_failure(failureText);
        running = false;
        cleanup_step([&] { reportFailure(); });
    }
    // The frames are on disk (the run waited for the frame cache) and the
    // restart state is written: the folder is free for the next run.
    runFolder.release();
    upresSourceFolder.release();
    writeFailures.close();
    // Frames the frame cache could not write fail the run before this: a
    // run that did not fail has every frame it stored on the disk.
    const int64_t lastStored = lastStoredFrame;
    const bool stateKept = lastStored != kNoFrame && restartStateFrame == lastStored;
    cleanup_step([&] { runEnded(lastStored, stateKept); });
    running = false;
    // The run has ended, and what it leaves is on the disk; its thread
    // still lets its fields go. Where the tests hold a run that a stop
    // finds ending.
    fault_point("run-ended");
    resetRunState();
    clearModules();
    {
        std::lock_guard<std::mutex> lock(emissionMutex);
        objectGroups.reset();
    }
    clear_field_pools();
}

// ---- forces and divergence -------------------------------------------------------

void SimulationPipelineManager::addForces(VelocityField& velocity) {
    if (params.upres) return;  // the velocity comes from the cache
    for (auto emitter : emitters) emitter->addForces(velocity);
    MField* force[3] = {&forceU, &forceV, &forceW};
    MField* component[3] = {&velocity.u, &velocity.v, &velocity.w};
    for (int i = 0; i < 3; ++i) {
        if (force[i]->valid()) add_into(*component[i], *force[i]);
        force[i]->clear();
    }
}

bool SimulationPipelineManager::addDivergence(MField& field) {
    bool added = false;
    for (auto emitter : emitters) added = emitter->addDivergence(field) || added;
    // The divergence field serves every call of the sub-step: kept.
    if (divergence.valid()) {
        add_into(field, divergence);
        return true;
    }
    return added;
}

// ---- field set -------------------------------------------------------------------

MField SimulationPipelineManager::get_field(const std::string& name) {
    if (name.empty()) return MField();
    for (auto& set : fieldSets) {
        MField f = set->get_field(name);
        if (f.valid()) return f;
    }
    return MField();
}

MField SimulationPipelineManager::field(const std::string& name) {
    if (velocityField) {
        MField centred = velocityField->componentAtCells(name);
        if (centred.valid()) return centred;
    }
    return get_field(name);
}

// ---- modules ---------------------------------------------------------------------

void SimulationPipelineManager::addModule(std::shared_ptr<SimulationModule> module) {
    std::lock_guard<std::mutex> lock(moduleMutex);
    modules.push_back(module);
    if (auto set = std::dynamic_pointer_cast<FieldSet>(module)) fieldSets.push_back(set);
    auto channel = std::dynamic_pointer_cast<FluidChannel>(module);
    if (channel) channels.push_back(channel);
    if (auto persistent = std::dynamic_pointer_cast<PersistentModule>(module)) {
        persistents.push_back(persistent);
    }
    if (auto emitter = std::dynamic_pointer_cast<VelocityEmitter>(module)) emitters.push_back(emitter);
    if (channel) params.channel_parameters[channel->name()] = ChannelParameters();
}

void SimulationPipelineManager::clearModules() {
    std::lock_guard<std::mutex> lock(moduleMutex);
    modules.clear();
    fieldSets.clear();
    channels.clear();
    emitters.clear();
    persistents.clear();
    projection.reset();
    velocityField.reset();
}

void SimulationPipelineManager::collectConversions(MField& target, const std::string& target_name) {
    for (auto channel : channels) channel->emitConversion(target, target_name);
}

void sort_channels(std::vector<std::shared_ptr<FluidChannel>>& channels) {
    const size_t n = channels.size();
    std::vector<std::string> names(n);
    for (size_t i = 0; i < n; ++i) names[i] = channels[i]->name();
    // before[i][j]: i converts into j and j not into i, so i must come first.
    std::vector<std::vector<bool>> before(n, std::vector<bool>(n, false));
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = 0; j < n; ++j) {
            if (i != j && channels[i]->convertsInto(names[j]) && !channels[j]->convertsInto(names[i])) {
                before[i][j] = true;
            }
        }
    }
    std::vector<bool> placed(n, false);
    std::vector<std::shared_ptr<FluidChannel>> order;
    order.reserve(n);
    auto smaller = [&](size_t a, size_t b) { return names[a] < names[b] || (names[a] == names[b] && a < b); };
    while (order.size() < n) {
        size_t pick = n;   // the smallest name whose predecessors are placed
        size_t fallback = n;  // the smallest name left, to break a cycle
        for (size_t j = 0; j < n; ++j) {
            if (placed[j]) continue;
            if (fallback == n || smaller(j, fallback)) fallback = j;
            bool ready = true;
            for (size_t i = 0; i < n && ready; ++i) ready = placed[i] || !before[i][j];
            if (ready && (pick == n || smaller(j, pick))) pick = j;
        }
        if (pick == n) pick = fallback;
        placed[pick] = true;
        order.push_back(channels[pick]);
    }
    channels.swap(order);
}

// ---- run state -------------------------------------------------------------------

void SimulationPipelineManager::resetRunState() {
    // The stop and abort requests are not run state: they are cleared once,
    // when a run is prepared. The simulation thread resets the run state as
    // it makes its modules, and a request made between the start and that
    // moment would otherwise be lost (a run that ignores its Stop).
    initialised = false;
    frameNotTaken = false;
    frameCacheGaveUp = false;
    clearWorkFields();
    remainingFraction = Rational(0, 1);
    params.elapsed_in_frame = 0.0;
    timeStepLimit = 1.0;
    params.substep_index = 0;
    remainingSubsteps = 0;
    params.domain_box = IntBox::empty_box();
}

void SimulationPipelineManager::clearWorkFields() {
    // A field without storage has nothing to give back (and clearing it
    // would cost fresh parts every sub-step).
    for (MField* f : {&divergence, &forceU, &forceV, &forceW, &solid, &solidU, &solidV, &solidW}) {
        if (f->valid()) f->clear();
    }
}

// ---- transforms ------------------------------------------------------------------

Transform3d SimulationPipelineManager::worldToGrid() {
    return transform_inverse(scale_affine_basis(fluidContainer().gridTransform(), params.voxel_size));
}

Transform3d SimulationPipelineManager::worldToDomain() {
    Transform3d t = worldToGrid();
    const IntBox& box = params.domain_box;
    if (!box.empty()) t.t -= Vec3d{double(box.min.x), double(box.min.y), double(box.min.z)};
    return t;
}

}  // namespace nbx
