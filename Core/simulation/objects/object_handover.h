#pragma once
// The interactive hand-over: in an interactive run the simulation objects
// are updated on the host's main thread, each time the viewport draws the
// container, and the simulation thread takes the result over. Two counting
// semaphores make the threads alternate: when the simulation thread reaches
// the object update of a sub-step it posts "sub-step done" and waits for
// "objects updated"; each viewport draw consumes one "sub-step done",
// updates the objects into a snapshot and posts one "objects updated".
//
// The host's simulation thread owns one and calls it from its overrides:
//   updateObjects (simulation thread) -> takeObjects(manager)
//   the viewport's draw (main thread)  -> handOver(manager, running)
//
// The simulation thread offers its sub-step only once it is waiting for the
// objects, not as soon as the sub-step's solids are done: the objects read
// the run's record (its time step, the frame step) while the viewport
// updates them, and from the solids to the next object update the
// simulation thread still writes that record (the projection, the next
// time step). Offered at the wait, the record holds still while it is read,
// and the objects see the time step of the sub-step they are made for.
//
// Guarantees: a draw that takes a credit while the emission mutex is busy
// gives the credit back, so a later draw repeats it; an abort ends the
// simulation thread's wait without a hand-over; only the settings group of
// the snapshot reaches the manager, so the run state the simulation thread
// advanced (time step, sub-step index, domain) is never reverted.
#include <atomic>
#include <functional>

#include "Core/math/types/rational.h"
#include "Core/simulation/pipeline/simulation_parameters.h"
#include "Core/util/threads/semaphore.h"

namespace nbx {

class SimulationPipelineManager;

class ObjectHandover {
public:
    // Simulation thread: publishes the run's record and the share of the
    // frame this object update covers, then posts one "sub-step done".
    void offer(const SimulationPipelineManager& manager);
    // Simulation thread: offer(), then `offered` (a host asks for the
    // drawing that will hand over), then waits for the hand-over and copies
    // the snapshot's settings into the manager's record. False when the run
    // was aborted before a hand-over came (the offer then stays open).
    bool takeObjects(SimulationPipelineManager& manager, const std::function<void()>& offered = {});
    // Main thread: one hand-over when a sub-step is done and the emission
    // mutex is free. True when the objects were updated; a hand-over while
    // a stop is requested or the thread is not running only passes the
    // credit on (logged). Exceptions of the update reach the caller, after
    // the credit was passed on.
    bool handOver(SimulationPipelineManager& manager, bool thread_running);

    // Credits waiting on each side, for tests.
    uint64_t substepsDone() const { return substepsDone_.count(); }
    uint64_t objectsUpdated() const { return objectsUpdated_.count(); }

private:
    Semaphore substepsDone_;
    Semaphore objectsUpdated_;
    // Written by the simulation thread before it posts "sub-step done" and
    // by the main thread between taking that credit and posting its own.
    SimulationParameters snapshot_;
    Rational step_{0, 1};
};

}  // namespace nbx
