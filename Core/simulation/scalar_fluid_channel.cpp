/*
 * Answers what a channel can say without field values: which channels it converts into, where it
 * sorts among the others, and the geometry and time, which it asks of the manager on each call.
 * The simulation steps and the saving and loading leave their arguments untouched. The manager is
 * held by plain pointer and used unchecked, so it must outlive the channel.
 */
#include "Core/simulation/scalar_fluid_channel.h"

#include "Core/simulation/simulation_pipeline_manager.h"

namespace nbx {

// The channel holds no values yet: no operation here gives it storage, and
// each one does what it does for a channel without storage.

ScalarFluidChannel::ScalarFluidChannel(SimulationPipelineManager* m, std::string name)
    : manager(m), channelName(std::move(name)) {}

void ScalarFluidChannel::advect(VelocityField&) {}
void ScalarFluidChannel::addEmitterValue(SimulationObjectGroup&, MField&) {}
void ScalarFluidChannel::finishSources() {}
void ScalarFluidChannel::diffuse() {}
void ScalarFluidChannel::emitConversion(MField&, const std::string&) {}

// Only the presence of the target's name counts, so a conversion with factor 0 still makes this
// true.
bool ScalarFluidChannel::convertsInto(const std::string& name) const {
    const auto& records = manager->params.channel_parameters;
    const auto it = records.find(channelName);
    return it != records.end() && it->second.conversions.count(name) != 0;
}

// A channel goes before the one it converts into: "temperature" converting into "density" comes
// first although its name sorts later. If both or neither convert, the name decides, and a channel
// never sorts before itself.
bool ScalarFluidChannel::orderBefore(const FluidChannel& other) const {
    const bool a = convertsInto(other.name());
    const bool b = other.convertsInto(channelName);
    if (a != b) return a;
    return channelName < other.name();
}

void ScalarFluidChannel::save(SimulationCacheFrame&, const SimulationParameters&) {}
void ScalarFluidChannel::load(CacheFrameGuard&) {}

MField ScalarFluidChannel::get_field(const std::string& name) {
    return name == channelName ? values : MField();
}

double ScalarFluidChannel::voxel_size() { return manager->voxel_size(); }
IntBox ScalarFluidChannel::bbox() { return manager->bbox(); }
double ScalarFluidChannel::time_seconds() { return manager->time_seconds(); }
double ScalarFluidChannel::frame_duration() { return manager->frame_duration(); }
FrameTime ScalarFluidChannel::frame_time() { return manager->frame_time(); }

void ScalarFluidChannel::addForces(VelocityField&) {}
bool ScalarFluidChannel::addDivergence(MField&) { return false; }

}  // namespace nbx
