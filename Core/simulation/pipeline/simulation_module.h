#pragma once
// The interfaces through which the pipeline manager drives its modules. The
// manager never knows a module by type: it calls every module at fixed
// points of each frame and sub-step, saves the persistent ones with every
// stored frame, gathers forces from the velocity emitters and advects the
// scalar channels.
//
// Order of the calls within one frame, which every module may rely on:
//   frameBegin on every module;
//   per sub-step: (upres runs: the domain adaptation) substepBegin,
//     beforeAdvection, FluidChannel::advect on every channel,
//     afterAdvection, the velocity's self-advection, the object update,
//     afterObjects, FluidChannel::diffuse, the velocity damping, the
//     emission (FluidChannel::addEmitterValue), FluidChannel::finishSources,
//     afterEmission, the domain adaptation (contentBox, domainChanged), the
//     solids (setSolid), the forces (VelocityEmitter::addForces) and the
//     projection (VelocityEmitter::addDivergence), substepEnd;
//   the frame is stored (PersistentModule::save), then frameEnd.
// The first frame of a run runs reset, frameBegin, substepBegin, the object
// update, afterObjects, diffuse, the emission, the domain adaptation,
// finishSources, afterEmission, substepEnd and frameEnd instead, and is then
// stored.
//
// All calls come from the simulation thread (the preparation and state
// loading come from the preparing thread before it starts), one module at a
// time. Calls from the emission to the solids are made while the manager
// holds its emission mutex: a module must not take that mutex itself.
#include <string>

#include "Core/math/types/geometry.h"
#include "Core/math/mfield.h"

namespace nbx {

class CacheFrameGuard;
class SimulationCacheFrame;
class SimulationObjectGroup;
class VelocityField;
struct SimulationParameters;

class SimulationModule {
public:
    virtual ~SimulationModule() = default;

    // The current domain box changed; offset = new minimum - old minimum,
    // (0, 0, 0) when either box is empty. The module re-grids its fields.
    virtual void domainChanged(Int3 /*offset*/) {}
    virtual void frameBegin() {}
    virtual void frameEnd() {}
    virtual void substepBegin() {}
    virtual void substepEnd() {}
    virtual void beforeAdvection() {}
    virtual void afterAdvection() {}
    virtual void afterObjects() {}
    virtual void afterEmission() {}
    // The box (container cells) of the module's cells with content; left
    // empty when it has none. The caller passes an empty box.
    virtual void contentBox(IntBox& /*box*/) {}
    // The manager's solid field, which lives as long as the manager.
    virtual void setSolid(MField* /*solid*/) {}
    // Back to the state of an empty simulation.
    virtual void reset() {}
};

class PersistentModule {
public:
    virtual ~PersistentModule() = default;

    // Adds the module's fields that the parameters' cached channel names
    // select.
    virtual void save(SimulationCacheFrame& frame, const SimulationParameters& params) = 0;
    // Restores the module from a stored frame; a module whose fields the
    // frame lacks resets itself.
    virtual void load(CacheFrameGuard& frame) = 0;
};

class VelocityEmitter {
public:
    virtual ~VelocityEmitter() = default;

    // Adds this sub-step's forces to the face velocities.
    virtual void addForces(VelocityField& velocity) = 0;
    // Adds a divergence source to the field; true when anything was added.
    virtual bool addDivergence(MField& divergence) = 0;
};

class FluidChannel : public SimulationModule {
public:
    // Key of the channel's ChannelParameters.
    virtual std::string name() const = 0;
    virtual void advect(VelocityField& velocity) = 0;
    virtual void addEmitterValue(SimulationObjectGroup& group, MField& mask) = 0;
    virtual void finishSources() = 0;
    virtual void diffuse() = 0;
    // Converts this channel's share into the target channel's field.
    virtual void emitConversion(MField& target, const std::string& target_name) = 0;
    virtual bool convertsInto(const std::string& name) const = 0;
    // A channel that converts into the other (and not back) comes first;
    // otherwise the names decide.
    virtual bool orderBefore(const FluidChannel& other) const = 0;
};

}  // namespace nbx
