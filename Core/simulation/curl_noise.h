#pragma once
// Curl noise: a divergence-free turbulent force from a wavelet noise,
// optionally modulated by a channel. It acts only through its forces.
#include "Core/simulation/simulation_module.h"

namespace nbx {

class SimulationPipelineManager;

class CurlNoise : public SimulationModule, public VelocityEmitter {
public:
    explicit CurlNoise(SimulationPipelineManager* manager);

    void addForces(VelocityField& velocity) override;
    // The noise is divergence-free: adds nothing, false.
    bool addDivergence(MField& divergence) override;

    SimulationPipelineManager* manager;
};

}  // namespace nbx
