/*
 * Carries one named quantity through the sub-step. substepBegin fixes the step's share of a frame,
 * advect dissipates and moves the values, emission writes into them, and finishSources settles
 * them and prepares the decay field. That field is the shared state to watch: emitConversion and
 * addDivergence read it, advect consumes it, and afterEmission and substepEnd drop it unless a
 * blurred shape makes it worth keeping. Values live on domain cells, so boxes and saved fields are
 * placed with the domain's lowest cell.
 */
#include "Core/simulation/modules/scalar_fluid_channel.h"

#include <algorithm>
#include <cmath>

#include "Core/io/cache_frame_guard.h"
#include "Core/io/simulation_cache_frame.h"
#include "Core/simulation/fluid_tools3d.h"
#include "Core/simulation/objects/simulation_object_group.h"
#include "Core/simulation/pipeline/simulation_pipeline_manager.h"
#include "Core/simulation/modules/step_decay.h"
#include "Core/simulation/modules/velocity_field.h"

namespace nbx {

namespace {

// The conversion target that feeds the projection's divergence source.
const char* const kDivergence = "divergence";

}  // namespace

ScalarFluidChannel::ScalarFluidChannel(SimulationPipelineManager* m, std::string name)
    : manager(m), channelName(std::move(name)) {
    values.set_memory_type(thread_memory_type());
    decayField.set_memory_type(thread_memory_type());
}

// The pointer leads into the manager's own records, so callers fetch it afresh and use it at once
// instead of storing it.
const ChannelParameters* ScalarFluidChannel::parameters() const {
    const auto& records = manager->params.channel_parameters;
    const auto it = records.find(channelName);
    return it == records.end() ? nullptr : &it->second;
}

bool ScalarFluidChannel::simulated() const {
    return manager->params.simulated_channels.count(channelName) != 0;
}

MField ScalarFluidChannel::shapeInput(const ChannelParameters& record) {
    if (record.shapeChannel.empty()) return MField();
    MField source = manager->field(record.shapeChannel);
    // Without a radius above 0 the caller gets the manager's field itself, so it must treat the
    // result as read-only.
    if (!source.valid() || !(record.shapeBlurRadius > 0.0)) return source;
    // The blur works on a copy: the shape channel itself must not change.
    MField blurred;
    blurred.allocate(thread_memory_type(), source.dims());
    blurred.copy_from(source);
    MField scratch;
    scratch.allocate(blurred.memory_type(), blurred.dims());
    // The radius is divided by the voxel size to count in cells: 0.3 at a voxel size of 0.1 blurs
    // over 3 cells.
    mfield_box_blur3D(record.shapeBlurRadius / manager->params.voxel_size, blurred, scratch);
    return blurred;
}

// ---- module ------------------------------------------------------------------------

void ScalarFluidChannel::domainChanged(Int3 offset) {
    if (!simulated()) return;
    const IntBox& box = manager->params.domain_box;
    if (box.empty()) {
        values.clear();
        decayField.clear();
        solidField = nullptr;
        return;
    }
    const Int3 n = box.extent();
    const FieldMemoryType side = thread_memory_type();
    if (values.valid()) {
        values.set_memory_type(side);
        values.resize_with_offset(offset, n, 0.0f);
    } else {
        values.allocate(side, n);
        values.zero();
    }
    if (decayField.valid()) {
        decayField.set_memory_type(side);
        decayField.resize_with_offset(offset, n, 0.0f);
    }
    // The solid was given for the previous domain; save must not fill from it until setSolid
    // supplies one again.
    solidField = nullptr;
}

void ScalarFluidChannel::frameEnd() { solidField = nullptr; }

void ScalarFluidChannel::substepBegin() {
    const SimulationParameters& p = manager->params;
    // Set before the early return, so that a channel which already has its field gets it too. A
    // step of 0.01 s in a frame of 0.04 s gives 0.25; a step backwards gives a negative fraction,
    // which step_decay counts by its length.
    stepFraction = p.time_step / frame_duration_seconds(p);
    if (values.valid()) return;
    if (simulated() && !p.domain_box.empty()) {
        values.allocate(thread_memory_type(), p.domain_box.extent());
        values.zero();
    }
}

namespace {

// The decay field survives the sub-step only for the next dissipation of a
// blurred shape input, which would otherwise be blurred a second time.
bool keeps_decay_for_next_step(const ChannelParameters& r) {
    return !r.shapeChannel.empty() && r.shapeBlurRadius > 0.0;
}

}  // namespace

void ScalarFluidChannel::substepEnd() {
    const ChannelParameters* r = parameters();
    // For a channel without a blurred shape, the next advect then works out its dissipation from
    // the values and the step fraction of that moment.
    if (r && !keeps_decay_for_next_step(*r)) decayField.clear();
}

void ScalarFluidChannel::afterEmission() {
    const ChannelParameters* r = parameters();
    if (!r) return;
    // The divergence source of the projection still needs it.
    const auto it = r->conversions.find(kDivergence);
    // With a non-zero divergence factor the field has to last beyond emission, because
    // addDivergence reads it; substepEnd drops it afterwards.
    if (it != r->conversions.end() && it->second.factor != 0.0) return;
    if (!keeps_decay_for_next_step(*r)) decayField.clear();
}

void ScalarFluidChannel::contentBox(IntBox& box) {
    const ChannelParameters* r = parameters();
    if (!simulated() || !r) return;
    if (values.valid()) box = mfield_occupied_bbox(values, r->contentThreshold);
    if (box.empty()) return;
    const Int3 o = manager->params.domain_box.min;
    // Moves the box from field indices to container cells and adds the one-cell margin: occupied
    // cells 4 to 6 in a domain starting at 10 become 13 to 17.
    box.min = Int3{box.min.x + o.x - 1, box.min.y + o.y - 1, box.min.z + o.z - 1};
    box.max = Int3{box.max.x + o.x + 1, box.max.y + o.y + 1, box.max.z + o.z + 1};
}

void ScalarFluidChannel::setSolid(MField* solid) {
    // The last argument selects what happens inside the solid: false zeroes the cells, while save
    // passes true to extrapolate into them.
    if (values.valid() && solid && solid->valid()) mfield_set_channel_inside_solid(values, *solid, false);
    solidField = solid;
}

void ScalarFluidChannel::reset() {
    values.zero();
    decayField.clear();
    // With a fraction of 0, neither advect nor finishSources computes any decay until substepBegin
    // sets it again.
    stepFraction = 0.0;
}

// ---- channel ---------------------------------------------------------------------

void ScalarFluidChannel::advect(VelocityField& velocity) {
    const ChannelParameters* r = parameters();
    if (!simulated() || !values.valid() || manager->params.time_step == 0.0 || !r) return;
    const double d = r->dissipation;
    if (d > 0.0) {
        // The prepared amount was measured with the step fraction of the sub-step that made it, so
        // the present fraction plays no part in this branch.
        if (decayField.valid()) {
            // Prepared by the previous finishSources and shared with the
            // conversions: taken once.
            mfield_axpy(values, -1.0f, decayField, values);
            decayField.clear();
        } else if (stepFraction != 0.0) {
            MField shape = shapeInput(*r);
            const double f = stepFraction;
            // An exponential decay scales by what remains, a linear one subtracts a fixed amount.
            // With a dissipation of 0.5 over half a frame, the exponential keeps about 0.707 of
            // each cell, so two such steps leave 0.5.
            if (r->mode != 0) {
                if (shape.valid()) {
                    mfield_decay_exponential(values, values, shape, step_decay::exponential_share(d, f),
                                             r->shapeSpline);
                } else {
                    mfield_scal_d(values, step_decay::exponential_remaining(d, f), values);
                }
            } else {
                // A dissipation of 0.2 over a quarter frame takes 0.05 from each cell when no
                // shape weights it, and a cell holding less ends at 0.
                const float amount = static_cast<float>(step_decay::linear_amount(d, f));
                if (shape.valid()) {
                    mfield_decay_linear(values, values, shape, amount, r->shapeSpline);
                } else {
                    mfield_add_max0(values, values, -amount);
                }
            }
        }
    }
    // Runs whether or not anything dissipated, and may swap new storage into values, so handles
    // taken earlier can keep the data from before the advection.
    velocity.advectScalar(values);
}

void ScalarFluidChannel::addEmitterValue(SimulationObjectGroup& group, MField& mask) {
    const auto it = group.channelValues.find(channelName);
    if (it != group.channelValues.end()) emitValue(it->second.amount, it->second.accumulate, mask);
}

void ScalarFluidChannel::emitValue(double amount, bool accumulate, MField& mask) {
    if (!simulated() || !values.valid()) return;
    const float a = static_cast<float>(amount);
    // Tested after the conversion, so a double too small for a float also counts as no emission.
    if (a == 0.0f) return;
    // For a cell at 0.6 under a mask of 0.5 and an amount of 1, accumulating gives 1.1, while the
    // maximum leaves 0.6.
    if (accumulate) mfield_axpy(values, a, mask, values);
    else mfield_max_ax_y(values, a, mask, values);
}

void ScalarFluidChannel::finishSources() {
    if (!simulated() || !values.valid()) return;
    // Incoming conversions come first so that the clamp and the zero border cover them as well,
    // and the decay below is measured from the finished values.
    manager->collectConversions(values, channelName);
    mfield_max_a_x(values, 0.0f, values);
    mfield_set_border_layers(values, 0.0f);

    const ChannelParameters* r = parameters();
    const double d = r ? r->dissipation : 0.0;
    // Without conversions nobody reads the decay field before the next advect, which can compute
    // the dissipation itself.
    if (!r || !(d > 0.0) || r->conversions.empty() || stepFraction == 0.0) return;
    MField shape = shapeInput(*r);
    decayField.allocate(thread_memory_type(), values.dims());
    const double f = stepFraction;
    if (r->mode != 0) {
        const double rate = step_decay::exponential_share(d, f);
        if (shape.valid()) mfield_emit_exponential(decayField, values, shape, rate, r->shapeSpline);
        else mfield_scal_d(decayField, rate, values);
    } else {
        const float amount = static_cast<float>(step_decay::linear_amount(d, f));
        if (shape.valid()) mfield_emit_linear(decayField, values, shape, amount, r->shapeSpline);
        else mfield_min_a_x(decayField, amount, values);
    }
}

void ScalarFluidChannel::diffuse() {
    const ChannelParameters* r = parameters();
    const double dt = manager->params.time_step;
    // A step of no time or a step backwards does not diffuse, unlike dissipation, which counts a
    // backward step by its length.
    if (!simulated() || !values.valid() || !r || !(dt > 0.0) || !(r->diffusion > 0.0)) return;
    const Int3 n = values.dims();
    // The filter needs two taps at least, whatever the domain's size.
    const int largest = std::max({n.x, n.y, n.z, 2});
    diffusionWeights.update(manager->params.voxel_size, r->diffusion, dt, largest);
    MField scratch;
    scratch.allocate(values.memory_type(), n);
    mfield_convolve3d(diffusionWeights.filter, values, scratch);
}

void ScalarFluidChannel::emitConversion(MField& target, const std::string& target_name) {
    const ChannelParameters* r = parameters();
    if (!r) return;
    const auto it = r->conversions.find(target_name);
    // No decay field means finishSources prepared none or it has been dropped, and the target
    // stays as it is.
    if (it == r->conversions.end() || !decayField.valid()) return;
    const ChannelConversion& c = it->second;
    // An additive conversion passes on the removed amount itself, scaled by the factor, so shorter
    // sub-steps each add less. The other kind sets a level through a maximum and must first undo
    // the step's length.
    if (c.additive) {
        mfield_axpy_d(target, c.factor, decayField, target);
        return;
    }
    // The decay field holds the share c of the source that this sub-step
    // removes, so factor / c gives the target the source's own level.
    const SimulationParameters& p = manager->params;
    // For a linear decay the division turns the removed amount into a rate per frame: 0.05 removed
    // over a quarter frame gives 0.2 at a factor of 1.
    const double f = p.time_step / frame_duration_seconds(p);
    const double share = r->mode == 1 ? step_decay::exponential_share(r->dissipation, f)
                                      : step_decay::frames_decayed(f);
    // A share too small to tell from none removed nothing, so gives the
    // target nothing (factor / 0 times a decay of 0 is not a number).
    if (!(share > 0.0)) return;
    mfield_max_ax_y_d(target, c.factor / share, decayField, target);
}

bool ScalarFluidChannel::convertsInto(const std::string& name) const {
    const ChannelParameters* r = parameters();
    return r && r->conversions.count(name) != 0;
}

bool ScalarFluidChannel::orderBefore(const FluidChannel& other) const {
    const bool a = convertsInto(other.name());
    const bool b = other.convertsInto(channelName);
    // A one-way conversion puts the source first: if fuel converts into burn, fuel precedes burn
    // despite the alphabet. Names decide when both or neither convert.
    if (a != b) return a;
    return channelName < other.name();
}

// ---- persistence -------------------------------------------------------------------

std::string ScalarFluidChannel::decayRecord(const std::string& channel) { return channel + ".decay"; }

void ScalarFluidChannel::save(SimulationCacheFrame& frame, const SimulationParameters& params) {
    if (!simulated() || params.cached_channels.count(channelName) == 0) return;
    // A decay field that outlives the frame was prepared from the shape
    // channel as it stood then: the continue's first dissipation takes it as
    // the uninterrupted run does, instead of preparing it again from the
    // shape channel as it stands later.
    const std::string decay = decayRecord(channelName);
    if (decayField.valid() && params.cached_channels.count(decay) != 0)
        frame.set_field(decayField, decay, params.domain_box.min, params.cellTransform());
    // With a non-empty domain but no values, nothing is written under the channel's name.
    if (!values.valid()) {
        // Nothing in the container (nothing emitted yet, or all of it
        // gone): the frame still holds the channel, without cells.
        if (params.domain_box.empty()) frame.set_empty_field(channelName, params.cellTransform());
        return;
    }
    if (solidField && solidField->valid() && params.solid_fill) {
        // The fill goes into a copy because the running simulation must keep its zeros inside the
        // solid.
        MField filled;
        filled.allocate(values.memory_type(), values.dims());
        filled.copy_from(values);
        mfield_set_channel_inside_solid(filled, *solidField, true);
        frame.set_field(filled, channelName, params.domain_box.min, params.cellTransform());
        return;
    }
    frame.set_field(values, channelName, params.domain_box.min, params.cellTransform());
}

void ScalarFluidChannel::load(CacheFrameGuard& frame) {
    if (!frame.has_field(channelName)) {
        reset();
        return;
    }
    values.copy_from(frame.get_field(channelName));
    // A state without it (a frame, a restart state of an earlier version)
    // has the first dissipation prepare it anew.
    const std::string decay = decayRecord(channelName);
    // Clearing matters as much as copying: a decay field left from before the load would be
    // subtracted from the loaded values by the next advect.
    if (frame.has_field(decay)) decayField.copy_from(frame.get_field(decay));
    else decayField.clear();
}

// ---- field set ---------------------------------------------------------------------

MField ScalarFluidChannel::get_field(const std::string& name) {
    return name == channelName ? values : MField();
}

double ScalarFluidChannel::voxel_size() { return manager->voxel_size(); }
IntBox ScalarFluidChannel::bbox() { return manager->bbox(); }
double ScalarFluidChannel::time_seconds() { return manager->time_seconds(); }
double ScalarFluidChannel::frame_duration() { return manager->frame_duration(); }
FrameTime ScalarFluidChannel::frame_time() { return manager->frame_time(); }

// ---- forces ----------------------------------------------------------------------

void ScalarFluidChannel::addBuoyancy(VelocityField& velocity) {
    const ChannelParameters* r = parameters();
    if (!r || !(r->buoyancy > 0.0) || !simulated() || !values.valid()) return;
    const Vec3d g = normalize_or_keep(r->buoyancyDirection, Vec3d{0.0, 0.0, 0.0});
    // Each face sums its two neighbouring cells, so the half makes that an average: a step of 0.04
    // and a buoyancy of 10 give 0.2, and two cells at 1 add 0.4 along the direction.
    const double s = manager->params.time_step * 0.5 * r->buoyancy;
    mfield_add_center_to_mac(velocity.u, velocity.v, velocity.w, values, static_cast<float>(s * g[0]),
                             static_cast<float>(s * g[1]), static_cast<float>(s * g[2]));
}

bool ScalarFluidChannel::addDivergence(MField& divergence) {
    const ChannelParameters* r = parameters();
    if (!r || !decayField.valid()) return false;
    const auto it = r->conversions.find(kDivergence);
    if (it == r->conversions.end()) return false;
    // The decay field is an amount per step, and dividing by the step makes it a rate: 0.01
    // removed in 0.04 s at a factor of 2 adds 0.5. When the result is false, the divergence has
    // not been touched.
    mfield_axpy_d(divergence, it->second.factor / manager->params.time_step, decayField, divergence);
    return true;
}

}  // namespace nbx
