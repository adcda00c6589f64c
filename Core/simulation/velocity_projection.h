#pragma once
// The module that makes the velocity divergence-free after the forces of
// every sub-step, around the solids the solids phase hands it.
#include "Core/math/mfield.h"
#include "Core/simulation/simulation_module.h"

namespace nbx {

class SimulationPipelineManager;

class VelocityProjection : public SimulationModule {
public:
    explicit VelocityProjection(SimulationPipelineManager* manager);

    // The solids' face velocities for the next projection.
    void setSolidFields(const MField& u, const MField& v, const MField& w);
    // Projects the velocity apart from the divergence source (may be
    // empty); false when there was nothing to project.
    bool project(VelocityField& velocity, MField& source);

    SimulationPipelineManager* manager;
    MField solidU, solidV, solidW;
};

}  // namespace nbx
