#pragma once
// Vorticity confinement: a force that restores the small swirls that
// numerical diffusion takes out of the velocity. It acts only through its
// forces.
#include "Core/simulation/simulation_module.h"

namespace nbx {

class SimulationPipelineManager;

class VorticityConfinement : public SimulationModule, public VelocityEmitter {
public:
    explicit VorticityConfinement(SimulationPipelineManager* manager);

    void addForces(VelocityField& velocity) override;
    // Confinement is no divergence source: adds nothing, false.
    bool addDivergence(MField& divergence) override;

    SimulationPipelineManager* manager;
};

}  // namespace nbx
