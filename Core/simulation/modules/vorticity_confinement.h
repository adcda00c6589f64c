#pragma once
// Vorticity confinement: a force that restores the small swirls that
// numerical diffusion takes out of the velocity. It acts only through its
// forces.
#include "Core/simulation/pipeline/simulation_module.h"

namespace nbx {

class SimulationPipelineManager;

class VorticityConfinement : public SimulationModule, public VelocityEmitter {
public:
    explicit VorticityConfinement(SimulationPipelineManager* manager);

    // Zeroes the frame's force time.
    void frameBegin() override { forceTime = 0.0; }
    void addForces(VelocityField& velocity) override;
    // Confinement is no divergence source: adds nothing, false.
    bool addDivergence(MField& divergence) override;

    SimulationPipelineManager* manager;
    // Seconds spent in the current frame on the confinement force; part of
    // the velocity's force time ("vna"), kept apart for the benchmarks.
    double forceTime = 0.0;
};

}  // namespace nbx
