#include "Core/simulation/objects/object_handover.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "Core/simulation/pipeline/simulation_pipeline_manager.h"
#include "Core/util/system/log.h"

namespace nbx {

namespace {

// How often a waiting simulation thread looks at the abort request.
constexpr std::chrono::milliseconds kAbortPoll{10};

}  // namespace

void ObjectHandover::offer(const SimulationPipelineManager& m) {
    snapshot_ = m.params;
    const int32_t n = std::max(m.remainingSubsteps, 1);
    step_ = m.remainingFraction / Rational(n, 1);
    substepsDone_.release();
}

bool ObjectHandover::takeObjects(SimulationPipelineManager& m, const std::function<void()>& offered) {
    // One offer per wait: a credit left from an aborted wait is taken back
    // first, so the viewport never updates objects nobody waits for.
    substepsDone_.try_acquire();
    offer(m);
    if (offered) offered();
    while (!m.abortNow.load(std::memory_order_relaxed)) {
        if (objectsUpdated_.try_acquire_for(kAbortPoll)) {
            static_cast<SimulationSettings&>(m.params) = static_cast<const SimulationSettings&>(snapshot_);
            return true;
        }
    }
    // A hand-over that took the credit before the abort may still be
    // updating the objects: it holds the emission mutex until it is done,
    // and every later one sees the abort and skips.
    std::lock_guard<std::mutex> settled(m.emissionMutex);
    return false;
}

bool ObjectHandover::handOver(SimulationPipelineManager& m, bool thread_running) {
    if (!substepsDone_.try_acquire()) return false;
    std::unique_lock<std::mutex> emission(m.emissionMutex, std::try_to_lock);
    if (!emission.owns_lock()) {
        // The simulation thread is between its emission and its solids (or
        // finishing): the next draw repeats this hand-over.
        substepsDone_.release();
        return false;
    }
    // Whatever happens below, the simulation thread gets its credit.
    struct Post {
        Semaphore& s;
        ~Post() { s.release(); }
    } post{objectsUpdated_};

    const bool abort = m.abortNow.load(std::memory_order_relaxed);
    const bool stop = m.stopAfterFrame.load(std::memory_order_relaxed);
    if (abort || stop || !thread_running) {
        log_message("skipping upd_sim_obj " + std::to_string(int(abort)) + " " + std::to_string(int(stop)) + " " +
                        std::to_string(int(thread_running)),
                    0);
        return false;
    }
    m.updateObjectsAt(snapshot_, snapshot_, step_);
    return true;
}

}  // namespace nbx
