#pragma once
// A scalar channel of the simulation ("density", "temperature", "fuel",
// "burn", or any other name): one cell field over the current domain that
// is advected through the velocity, receives emission, dissipates, diffuses,
// converts into other channels and drives buoyancy. Its settings are the
// ChannelParameters stored under its name in the run's parameters.
#include <string>

#include "Core/math/field_set.h"
#include "Core/math/mfield.h"
#include "Core/simulation/simulation_module.h"

namespace nbx {

class SimulationPipelineManager;

class ScalarFluidChannel : public FluidChannel,
                           public PersistentModule,
                           public FieldSet,
                           public VelocityEmitter {
public:
    ScalarFluidChannel(SimulationPipelineManager* manager, std::string name);

    // ---- channel -------------------------------------------------------------
    std::string name() const override { return channelName; }
    void advect(VelocityField& velocity) override;
    void addEmitterValue(SimulationObjectGroup& group, MField& mask) override;
    void finishSources() override;
    void diffuse() override;
    void emitConversion(MField& target, const std::string& target_name) override;
    // Whether this channel's record converts into that name; false without
    // a record.
    bool convertsInto(const std::string& name) const override;
    bool orderBefore(const FluidChannel& other) const override;

    // ---- persistence ---------------------------------------------------------
    void save(SimulationCacheFrame& frame, const SimulationParameters& params) override;
    void load(CacheFrameGuard& frame) override;

    // ---- field set: the channel's own field; geometry and time are the
    // manager's -----------------------------------------------------------------
    MField get_field(const std::string& name) override;
    double voxel_size() override;
    IntBox bbox() override;
    double time_seconds() override;
    double frame_duration() override;
    FrameTime frame_time() override;

    // ---- forces ----------------------------------------------------------------
    void addForces(VelocityField& velocity) override;
    bool addDivergence(MField& divergence) override;

    SimulationPipelineManager* manager;
    std::string channelName;
    // The channel's values over the current domain.
    MField values;
};

}  // namespace nbx
