#pragma once
// A scalar channel of the simulation ("density", "temperature", "fuel",
// "burn", or any other name): one cell field over the current domain that
// dissipates, is advected through the velocity, receives emission, converts
// into other channels, diffuses, drives buoyancy and feeds the divergence
// source of the projection. Its settings are the ChannelParameters stored
// under its name in the run's parameters, looked up at every use; an
// operation that needs them does nothing without a record.
//
// A channel whose name is not among the simulated channels keeps no field
// and takes no part in a sub-step.
//
// Dissipation and conversion share one amount: finishSources computes what
// the next dissipation removes from each cell (the decay field) when the
// channel converts into others, the targets take their share of it, and the
// next advect subtracts it instead of computing it again when it is still
// there.
#include <string>

#include "Core/math/field.h"
#include "Core/math/field_set.h"
#include "Core/math/mfield.h"
#include "Core/simulation/pipeline/simulation_module.h"

namespace nbx {

class SimulationPipelineManager;
struct ChannelParameters;

class ScalarFluidChannel : public FluidChannel,
                           public PersistentModule,
                           public FieldSet,
                           public VelocityEmitter {
public:
    // Both fields start empty on the side of the constructing thread.
    ScalarFluidChannel(SimulationPipelineManager* manager, std::string name);

    // ---- module ----------------------------------------------------------------
    // Re-grids the values (and the decay field) to the new domain, keeping
    // the values at their container cells; new cells are 0.
    void domainChanged(Int3 offset) override;
    void frameEnd() override;
    // Sets the step fraction; gives a channel without a field zeros over a
    // non-empty domain.
    void substepBegin() override;
    void substepEnd() override;
    void afterEmission() override;
    // The container-cell box, grown by one cell, of the inner cells above
    // the content threshold.
    void contentBox(IntBox& box) override;
    // Zeroes the channel inside the solid; the solid is kept for saving.
    void setSolid(MField* solid) override;
    void reset() override;

    // ---- channel -------------------------------------------------------------
    std::string name() const override { return channelName; }
    // Dissipation, then advection.
    void advect(VelocityField& velocity) override;
    // Adds or maxes the group's value for this channel over the mask.
    void addEmitterValue(SimulationObjectGroup& group, MField& mask) override;
    // The incoming conversions, the clamp at 0, a zero border, and the decay
    // field of the next dissipation.
    void finishSources() override;
    // Gaussian diffusion.
    void diffuse() override;
    void emitConversion(MField& target, const std::string& target_name) override;
    // Whether this channel's record converts into that name; false without
    // a record.
    bool convertsInto(const std::string& name) const override;
    bool orderBefore(const FluidChannel& other) const override;

    // The emission of one emitter value over the mask: accumulate adds
    // amount x mask, otherwise each cell takes max(amount x mask, value).
    // Nothing for a channel not simulated, without a field, or an amount
    // that is 0 as a float.
    void emitValue(double amount, bool accumulate, MField& mask);

    // ---- persistence ---------------------------------------------------------
    // The record of a restart state that holds the channel's decay field
    // where one is prepared when the state is stored (see save).
    static std::string decayRecord(const std::string& channel);
    // Stores the values under the channel's name when the name is simulated
    // and cached; with a solid and the solid-fill flag, a copy whose solid
    // inside is extrapolated from outside. A prepared decay field goes under
    // decayRecord when the settings cache that name too (a restart state).
    void save(SimulationCacheFrame& frame, const SimulationParameters& params) override;
    // A deep copy of the frame's field of this name and of its decay field;
    // without the channel, reset; without the decay record, no decay field.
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
    // Buoyancy: the faces gain dt/2 x buoyancy x direction times the sum of
    // the two adjacent cells' values clamped to 0..1.
    void addForces(VelocityField& velocity) override { addBuoyancy(velocity); }
    void addBuoyancy(VelocityField& velocity);
    // divergence += (factor / dt) x the decay field, for a "divergence"
    // conversion; true when added.
    bool addDivergence(MField& divergence) override;

    // The record under the channel's name, or null.
    const ChannelParameters* parameters() const;
    // The field that drives the shape spline (box-blurred when the record
    // asks), or one without storage.
    MField shapeInput(const ChannelParameters& record);
    bool simulated() const;

    SimulationPipelineManager* manager;
    // The channel's values over the current domain.
    MField values;
    // What the next dissipation removes from each cell; empty when not
    // prepared.
    MField decayField;
    // Sub-step time step over the frame duration.
    double stepFraction = 0.0;
    GaussianWeights diffusionWeights;
    std::string channelName;
    // The solid of the current frame (the manager's), or null.
    MField* solidField = nullptr;
};

}  // namespace nbx
