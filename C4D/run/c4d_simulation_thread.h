#pragma once
// One simulation run for the host: a host thread whose body runs the
// pipeline, the pipeline manager itself, and the host side of the manager
// (moving the scene's time, rebuilding the simulation objects from the
// scene, storing frames, asking the user, reporting the end). User runs
// other than interactive ones work on a clone of the document, which the
// object owns.
//
// Interactive runs take turns with the viewport through the run's
// ObjectHandover: each object update of a sub-step offers the run's record
// and asks for a drawing, the drawing updates the objects into its copy of
// that record on the main thread, and the sub-step waits for it.
#include <functional>
#include <memory>

#include "Core/simulation/objects/object_handover.h"
#include "Core/simulation/pipeline/simulation_pipeline_manager.h"
#include "c4d.h"

namespace nbx {

class C4DFluidContainer;

class C4DSimulationThread : public C4DThread, public SimulationPipelineManager {
public:
    // User runs pass (container, 2, 2, 1, continue, false) for interactive
    // runs and (container, 0, 0, 0, continue, upres) otherwise.
    C4DSimulationThread(C4DFluidContainer* container, Int32 threadMode, Int32 runMode, Int32 interactive,
                        bool continueRun, bool upres);
    // Aborts the run, waits for its thread and frees the cloned document.
    ~C4DSimulationThread() override;

    // ---- C4DThread ---------------------------------------------------------------
    void Main() override;
    const Char* GetThreadName() override { return "Nimbrel Simulation"; }

    // ---- the manager's host operations ---------------------------------------------
    double updateObjects() override;
    bool startThread() override;
    void substepDone() override;
    void setTime(FrameTime& current, const FrameTime& target) override;
    void advanceTime(FrameTime& current, const Rational& step) override;
    void finish() override;
    bool testBreak() override;
    void restartStateStored() override;
    void runEnded(int64_t lastStored, bool restartStateKept) override;
    bool confirmWarning(const std::string& warning) override;
    bool confirmStartingOver() override;
    bool confirmChangedSettings(const std::string& changes) override;
    void reportFailure() override;
    void storeFrame() override;
    bool prepare() override;
    FluidContainer& fluidContainer() override;

    // The interactive hand-over, on the main thread when the viewport draws
    // the container of this interactive run.
    void updateSimObjects();
    // The host thread runs and the run has started.
    bool isActive();
    // Both stop requests; an interactive run waiting for a hand-over is
    // woken so it can see them. Whether the abort abandons a frame in
    // progress (see requestAbort).
    bool abortRun();
    // The document that holds `container` (the user's scene, not the clone).
    BaseDocument* getDocument() const;
    C4DFluidContainer* userContainer() const { return container; }

    // The live document's time as a frame time at its own frame rate.
    static void documentTime(BaseDocument* doc, FrameTime& out);

    // When set, replaces the cache write of every finished frame.
    std::function<void(SimulationPipelineManager&)> renderStoreHook;

private:
    // The device the run computes on: the CPU for upres runs, else the
    // dialog's choice.
    int runDevice();
    // Sets the document of the simulated container to `t` and evaluates it.
    void evaluateAt(const FrameTime& t);

    C4DFluidContainer* container;
    C4DFluidContainer* simContainer = nullptr;
    Int32 threadMode;
    ObjectHandover handover;
};

}  // namespace nbx
