#include "Core/simulation/velocity_projection.h"

namespace nbx {

VelocityProjection::VelocityProjection(SimulationPipelineManager* m) : manager(m) {}

void VelocityProjection::setSolidFields(const MField& u, const MField& v, const MField& w) {
    solidU = u;
    solidV = v;
    solidW = w;
}

// No pressure solve yet: a velocity without motion has nothing to project.
bool VelocityProjection::project(VelocityField&, MField&) { return false; }

}  // namespace nbx
