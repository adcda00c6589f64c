#include "Core/simulation/vorticity_confinement.h"

namespace nbx {

VorticityConfinement::VorticityConfinement(SimulationPipelineManager* m) : manager(m) {}

// No confinement force yet.
void VorticityConfinement::addForces(VelocityField&) {}

bool VorticityConfinement::addDivergence(MField&) { return false; }

}  // namespace nbx
