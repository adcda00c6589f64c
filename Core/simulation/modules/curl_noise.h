#pragma once
// Curl noise: a divergence-free turbulent force from a wavelet noise,
// optionally modulated by a channel, animated by blending the noise tiles as
// simulated time passes. It acts only through its forces.
#include "Core/simulation/modules/curl_noise_field.h"
#include "Core/simulation/pipeline/simulation_module.h"

namespace nbx {

class SimulationPipelineManager;

class CurlNoise : public SimulationModule, public VelocityEmitter {
public:
    // Builds the base noise tile at once.
    explicit CurlNoise(SimulationPipelineManager* manager);

    // Adds the noise, as an acceleration over the sub-step, to the faces.
    // Nothing while the amplitude is 0 or less, or the velocity has no
    // storage.
    void addForces(VelocityField& velocity) override;
    // The noise is divergence-free: adds nothing, false.
    bool addDivergence(MField& divergence) override;

    SimulationPipelineManager* manager;
    // Takes the run's noise settings at every call; keeps its tiles, random
    // state and time in between.
    NoiseGenerator generator;
};

}  // namespace nbx
