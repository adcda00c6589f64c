#include "Core/simulation/velocity_field.h"

#include "Core/simulation/simulation_pipeline_manager.h"
#include "Core/util/constants.h"

namespace nbx {

// The velocity does not move yet: no operation here gives u, v, w storage,
// and each one does what it does for a velocity without storage (nothing is
// advected, damped, forced or projected, and the maximum speed is the cached
// one).

VelocityField::VelocityField(SimulationPipelineManager* m) : manager(m) {}

void VelocityField::frameBegin() {
    projectionTime = 0.0;
    otherVelocityTime = 0.0;
}

void VelocityField::substepBegin() {
    if (manager->params.upres) upresVelocity();
}

void VelocityField::save(SimulationCacheFrame&, const SimulationParameters&) {}

void VelocityField::load(CacheFrameGuard&) {}

MField VelocityField::get_field(const std::string& name) {
    if (name == ChannelNames::velocity_u) return u;
    if (name == ChannelNames::velocity_v) return v;
    if (name == ChannelNames::velocity_w) return w;
    return MField();
}

double VelocityField::voxel_size() { return manager->voxel_size(); }
IntBox VelocityField::bbox() { return manager->bbox(); }
double VelocityField::time_seconds() { return manager->time_seconds(); }
double VelocityField::frame_duration() { return manager->frame_duration(); }
FrameTime VelocityField::frame_time() { return manager->frame_time(); }

void VelocityField::selfAdvect() {}

void VelocityField::dampVelocity() {}

void VelocityField::applyForcesAndProject(VelocityProjection&, VelocityEmitter&) {}

double VelocityField::maxSpeed() { return maxSpeedCache; }

}  // namespace nbx
