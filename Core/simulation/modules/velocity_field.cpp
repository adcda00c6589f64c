#include "Core/simulation/modules/velocity_field.h"

#include <algorithm>
#include <cmath>

#include "Core/io/cache_frame_guard.h"
#include "Core/io/simulation_cache_frame.h"
#include "Core/math/grid/grid_loops.h"
#include "Core/simulation/advection_tracers.h"
#include "Core/simulation/fluid_system.h"
#include "Core/simulation/fluid_tools3d.h"
#include "Core/simulation/pipeline/simulation_pipeline_manager.h"
#include "Core/simulation/modules/step_decay.h"
#include "Core/simulation/modules/velocity_projection.h"
#include "Core/util/common/constants.h"
#include "Core/util/common/timer.h"

namespace nbx {

IntBox mfield_advection_margin_box(const float& sigma, IntBox box, MField& u, MField& v, MField& w) {
    if (box.empty()) return IntBox::empty_box();
    return run_gpu_or_cpu(
        [&] {
            CUDAField &gu = device_field(u), &gv = device_field(v), &gw = device_field(w);
            return advection_margin_box(sigma, box, gu, gv, gw);
        },
        [&] {
            FieldT<float>&cu = u.cpu(), &cv = v.cpu(), &cw = w.cpu();
            return advection_margin_cpu(sigma, box, cu, cv, cw);
        });
}

namespace {

void apply_boundary(MField& u, MField& v, MField& w, const DomainBoundary& b) {
    apply_domain_boundary_u(u, b);
    apply_domain_boundary_v(v, b);
    apply_domain_boundary_w(w, b);
}

bool all_valid(const MField& u, const MField& v, const MField& w) {
    return u.valid() && v.valid() && w.valid();
}

// Whether u, v, w hold no motion; a NaN counts as motion (the plain
// infinity norm passes over NaN cells), so a broken velocity goes on to the
// steps that report it instead of being taken for still fluid.
bool all_zero(MField& u, MField& v, MField& w) {
    return mfield_largest_magnitude(u) == 0.0f && mfield_largest_magnitude(v) == 0.0f &&
           mfield_largest_magnitude(w) == 0.0f;
}

IntBox shifted(IntBox box, Int3 by) {
    box.min = Int3{box.min.x + by.x, box.min.y + by.y, box.min.z + by.z};
    box.max = Int3{box.max.x + by.x, box.max.y + by.y, box.max.z + by.z};
    return box;
}

IntBox intersection(const IntBox& a, const IntBox& b) {
    IntBox r;
    r.min = Int3{std::max(a.min.x, b.min.x), std::max(a.min.y, b.min.y), std::max(a.min.z, b.min.z)};
    r.max = Int3{std::min(a.max.x, b.max.x), std::min(a.max.y, b.max.y), std::min(a.max.z, b.max.z)};
    return r;
}

const char* const kComponentNames[3] = {"velocity.u", "velocity.v", "velocity.w"};

}  // namespace

VelocityField::VelocityField(SimulationPipelineManager* m) : manager(m) {}

// ---- module --------------------------------------------------------------------------

void VelocityField::domainChanged(Int3 offset) {
    const SimulationParameters& p = manager->params;
    if (p.upres) {
        if (p.domain_box.empty()) {
            u.clear();
            v.clear();
            w.clear();
            forgetVelocity();
            return;
        }
        // The upres step of the next frame fills them.
        const Int3 n = p.domain_box.extent();
        u.resize(n.x + 1, n.y, n.z);
        v.resize(n.x, n.y + 1, n.z);
        w.resize(n.x, n.y, n.z + 1);
        return;
    }
    applyBoundaryVelocity(u, v, w, offset);
    // The cells the domain takes in hold the wind: a still velocity moves
    // from here on, and the next time step sees it, as a velocity restored
    // from a restart state is read (see load). The run's first frame stores
    // a state before any projection has looked at the velocity: its continue
    // must go on as the run itself does.
    if (!all_valid(u, v, w)) return;
    if (velocityIsZero) velocityIsZero = all_zero(u, v, w);
    maxSpeedStale = true;
}

void VelocityField::applyBoundaryVelocity(MField& cu, MField& cv, MField& cw, Int3 offset) {
    const SimulationParameters& p = manager->params;
    if (p.domain_box.empty()) {
        cu.clear();
        cv.clear();
        cw.clear();
        forgetVelocity();
        return;
    }
    const Int3 n = p.domain_box.extent();
    const Int3 size[3] = {{n.x + 1, n.y, n.z}, {n.x, n.y + 1, n.z}, {n.x, n.y, n.z + 1}};
    MField* component[3] = {&cu, &cv, &cw};
    for (int a = 0; a < 3; ++a) {
        const float wind = static_cast<float>(p.wind_speed * p.wind_direction[a]);
        MField& c = *component[a];
        // The old boundary layer held boundary values, not fluid: it starts
        // again from the wind like the cells that enter the domain.
        if (c.valid()) mfield_set_border_layers(c, wind);
        c.resize_with_offset(offset, size[a], wind);
    }
    apply_boundary(cu, cv, cw, DomainBoundary::from_parameters(p));
}

void VelocityField::forgetVelocity() {
    // As a run that never had a velocity: its time steps then do not depend
    // on how fast the smoke moved before it was all gone, so a run continued
    // from an empty container takes the steps an uninterrupted one takes.
    velocityIsZero = true;
    maxSpeedCache = 0.0;
    maxSpeedStale = false;
}

void VelocityField::frameBegin() {
    projectionTime = 0.0;
    otherVelocityTime = 0.0;
}

void VelocityField::frameEnd() {
    if (manager->params.upres) clearBuffers();
}

void VelocityField::clearBuffers() {
    for (MField* f : {&departureX, &departureY, &departureZ, &forwardX, &forwardY, &forwardZ}) f->clear();
}

void VelocityField::substepBegin() {
    const SimulationParameters& p = manager->params;
    if (p.upres) {
        upresVelocity();
        return;
    }
    const Vec3d& d = p.wind_direction;
    const double s = p.wind_speed;
    const Vec3d wind{s * d[0], s * d[1], s * d[2]};
    double delta[3];
    for (int a = 0; a < 3; ++a) delta[a] = wind[a] - lastWind[a];
    lastWind = wind;
    if ((delta[0] == 0.0 && delta[1] == 0.0 && delta[2] == 0.0) || !all_valid(u, v, w)) return;
    // A uniform wind is part of the velocity itself; the open faces feed it
    // in from there.
    mfield_add(u, u, static_cast<float>(delta[0]));
    mfield_add(v, v, static_cast<float>(delta[1]));
    mfield_add(w, w, static_cast<float>(delta[2]));
    apply_boundary(u, v, w, DomainBoundary::from_parameters(p));
    velocityIsZero = false;
}

namespace {

// The fields of a record every advection of the velocity shares.
void fill_advection(AdvectionSettings& a, VelocityField& owner, const SimulationParameters& p,
                    int scheme) {
    a.owner = &owner;
    a.parameters = &p;
    a.u = owner.u;
    a.v = owner.v;
    a.w = owner.w;
    a.time_step = p.time_step;
    a.cell_size = p.voxel_size;
    a.kernel_parameter = p.kernel_parameter;
    a.scheme = static_cast<uint32_t>(scheme);
    a.interpolation = static_cast<uint32_t>(p.interpolation);
    a.tracer = static_cast<uint32_t>(p.tracer);
}

void advect_with(MField& dst, MField& src, AdvectionSettings& a) {
    if (a.scheme == 1) advect_maccormack(dst, src, a);
    else advect_semi_lagrangian(dst, src, a);
}

}  // namespace

void VelocityField::beforeAdvection() {
    const SimulationParameters& p = manager->params;
    advection.reset();
    fill_advection(advection, *this, p, p.scalar_scheme);
    if (!p.no_trace_buffers) {
        // Every channel of the sub-step is traced through the same velocity
        // from the same cell centres: the first channel traces into the
        // buffers, the others read them. With one channel only its own
        // correction reads the departure points again.
        const bool more_channels = p.simulated_channels.size() > 1;
        if (tracesBuffered() && !velocityIsZero && (more_channels || p.scalar_scheme == 1)) {
            const Int3 cells = p.domain_box.extent();
            for (MField* f : {&departureX, &departureY, &departureZ}) f->allocate(FieldMemoryType::CPU, cells);
            // Only the MacCormack correction reads forward points.
            if (more_channels && p.scalar_scheme == 1)
                for (MField* f : {&forwardX, &forwardY, &forwardZ}) f->allocate(FieldMemoryType::CPU, cells);
        }
        advection.departure_x = departureX;
        advection.departure_y = departureY;
        advection.departure_z = departureZ;
        if (more_channels) {
            advection.forward_x = forwardX;
            advection.forward_y = forwardY;
            advection.forward_z = forwardZ;
        }
    }
    advection.sample_position = SAMPLE_CELL_CENTRES;
}

bool VelocityField::tracesBuffered() const {
    const SimulationParameters& p = manager->params;
    // The kernels trace every point themselves; buffers would only take
    // memory on a device thread.
    return !p.no_trace_buffers && !p.upres && !p.domain_box.empty() &&
           thread_memory_type() == FieldMemoryType::CPU;
}

void VelocityField::afterAdvection() {
    if (!manager->params.upres) clearBuffers();
    advection.reset();
}

void VelocityField::contentBox(IntBox& box) {
    box = IntBox::empty_box();
    const double threshold = manager->params.velocity_threshold;
    if (threshold < 0.0 || velocityIsZero) return;
    MField* component[3] = {&u, &v, &w};
    for (int a = 0; a < 3; ++a) {
        if (!component[a]->valid()) continue;
        IntBox b = mfield_occupied_bbox(*component[a], threshold);
        // Faces i and i+1 bound cell i: the face range becomes a cell range.
        if (a == 0) --b.max.x;
        if (a == 1) --b.max.y;
        if (a == 2) --b.max.z;
        box.extend(b);
    }
    if (box.empty()) return;
    box = shifted(box, manager->params.domain_box.min);
}

void VelocityField::reset() {
    u.zero();
    v.zero();
    w.zero();
    velocityIsZero = true;
    maxSpeedStale = false;
    maxSpeedCache = 0.0;
    lastWind = Vec3d{0.0, 0.0, 0.0};
    clearBuffers();
    // The upres texture coordinates start again at the next synthesis.
    textureX.clear();
    textureY.clear();
    textureZ.clear();
    textureOrigin = Int3{0, 0, 0};
}

// ---- persistence -----------------------------------------------------------------------

const char* const VelocityField::kWindRecord = kHeldWindChannel;

void VelocityField::save(SimulationCacheFrame& frame, const SimulationParameters& params) {
    const Transform3d t = params.cellTransform();
    if (params.cached_channels.count(kWindRecord) != 0) {
        GridMatrix m = channel_matrix(t);
        for (int a = 0; a < 3; ++a) m[12 + a] = lastWind[a];
        frame.set_empty_field(kWindRecord, m);
    }
    if (params.cached_channels.count(ChannelNames::velocity_u) == 0) return;
    if (!all_valid(u, v, w)) {
        // Nothing in the container: the components without cells.
        if (params.domain_box.empty())
            for (const char* name : kComponentNames) frame.set_empty_field(name, t);
        return;
    }
    const Int3 origin = manager->params.domain_box.min;
    frame.set_field(u, kComponentNames[0], origin, t);
    frame.set_field(v, kComponentNames[1], origin, t);
    frame.set_field(w, kComponentNames[2], origin, t);
}

void VelocityField::load(CacheFrameGuard& frame) {
    for (const char* name : kComponentNames) {
        if (!frame.has_field(name)) {
            reset();
            return;
        }
    }
    // A state without it (a frame, a restart state of an earlier version)
    // keeps the wind the run's start took up.
    if (frame.has_field(kWindRecord)) {
        const GridMatrix& m = frame.frame()->channels().at(kWindRecord).matrix;
        lastWind = Vec3d{m[12], m[13], m[14]};
    }
    u.copy_from(frame.get_field(kComponentNames[0]));
    v.copy_from(frame.get_field(kComponentNames[1]));
    w.copy_from(frame.get_field(kComponentNames[2]));
    // Components without cells (a state with nothing in the container)
    // leave the velocity as an empty domain has it.
    if (!all_valid(u, v, w)) {
        forgetVelocity();
        return;
    }
    velocityIsZero = all_zero(u, v, w);
    maxSpeedStale = true;
}

// ---- field set -------------------------------------------------------------------------

MField VelocityField::get_field(const std::string& name) {
    if (name == ChannelNames::velocity_u) return u;
    if (name == ChannelNames::velocity_v) return v;
    if (name == ChannelNames::velocity_w) return w;
    return MField();
}

MField VelocityField::componentAtCells(const std::string& name) {
    int axis = 0;
    while (axis < 3 && name != kComponentNames[axis]) ++axis;
    if (axis == 3 || !all_valid(u, v, w)) return MField();
    const MacVelocityRef<> mac{view_of(u.cpu()), view_of(v.cpu()), view_of(w.cpu())};
    const Int3 n{v.nx(), u.ny(), u.nz()};
    // Asked for every sub-step that a force or a curve reads it: pooled
    // storage, not a fresh allocation whose pages fault in each time.
    MField cells;
    cells.allocate(FieldMemoryType::CPU, n);
    FieldT<float>& out = cells.cpu();
    for_each_cell(n, [&](int i, int j, int k) { out(i, j, k) = mac.at_center(i, j, k)[axis]; });
    return cells;
}

double VelocityField::voxel_size() { return manager->voxel_size(); }
IntBox VelocityField::bbox() { return manager->bbox(); }
double VelocityField::time_seconds() { return manager->time_seconds(); }
double VelocityField::frame_duration() { return manager->frame_duration(); }
FrameTime VelocityField::frame_time() { return manager->frame_time(); }

// ---- sub-step operations ------------------------------------------------------------------

void VelocityField::advectScalar(MField& field) {
    if (velocityIsZero) return;
    // A field of zeros advects to zeros (every scheme interpolates between
    // its samples and leaves a zero border): a channel the scene does not
    // use costs one read instead of an advection.
    if (mfield_infnorm(field) == 0.0f) return;
    MField advected;
    advected.allocate(thread_memory_type(), field.dims());
    advect_with(advected, field, advection);
    // The field's handle takes the result; its old data goes back to the
    // pool once no earlier copy holds it.
    field.swap(advected);
}

void VelocityField::selfAdvect() {
    const SimulationParameters& p = manager->params;
    if (velocityIsZero || p.upres) return;
    // Every component is traced through the velocity as it was before the
    // call: the results are swapped in only at the end.
    AdvectionSettings a;
    fill_advection(a, *this, p, p.velocity_scheme);
    MField advected[3];
    MField* component[3] = {&u, &v, &w};
    // A component's departure points serve both of its passes (the
    // semi-Lagrangian one and the correction), and the correction needs of
    // them only whether each lies inside and the range of the component's
    // cell there: when memory allows, the semi-Lagrangian pass keeps that
    // range in two buffers (the first two departure buffers lend their
    // storage) and the correction reads it instead of tracing again. Its
    // forward points are read once and stay traced in the correction.
    // A semi-Lagrangian pass alone reads them once: nothing to share.
    const bool buffered = p.velocity_scheme == 1 && tracesBuffered();
    // Each advection ends with the domain boundary of its component.
    for (int c = 0; c < 3; ++c) {
        a.sample_position = c;
        a.departure_dirty = true;
        a.forward_dirty = true;
        const Int3 dims = component[c]->dims();
        if (buffered) {
            for (MField* f : {&departureX, &departureY}) f->allocate(FieldMemoryType::CPU, dims);
            a.range_low = departureX;
            a.range_high = departureY;
        }
        advected[c].allocate(thread_memory_type(), dims);
        advect_with(advected[c], *component[c], a);
    }
    a.reset();
    clearBuffers();
    for (int c = 0; c < 3; ++c) component[c]->swap(advected[c]);
    maxSpeedStale = true;
}

void VelocityField::dampVelocity() {
    const SimulationParameters& p = manager->params;
    if (p.upres) return;
    Timer timer;
    timer.start();
    const double d = p.damping;
    if (!velocityIsZero && d > 0.0 && all_valid(u, v, w)) {
        const double f = step_decay::exponential_remaining(d, p.time_step / frame_duration_seconds(p));
        mfield_scal_p(u, f, u);
        mfield_scal_p(v, f, v);
        mfield_scal_p(w, f, w);
        maxSpeedStale = true;
    }
    otherVelocityTime += timer.elapsed();
}

void VelocityField::applyForcesAndProject(VelocityProjection& projection, VelocityEmitter& emitter) {
    const SimulationParameters& p = manager->params;
    if (p.upres || !all_valid(u, v, w)) return;
    Timer timer;
    timer.start();
    emitter.addForces(*this);
    if (velocityIsZero) velocityIsZero = all_zero(u, v, w);

    // The cell counts of the domain, from the faces across the other axes.
    const int nx = v.nx(), ny = u.ny(), nz = u.nz();
    if (!velocityIsZero && p.clamp_velocity) {
        // At most the whole domain along an axis within one frame.
        const double k = p.voxel_size / p.frame_step;
        const float lu = static_cast<float>(nx * k), lv = static_cast<float>(ny * k),
                    lw = static_cast<float>(nz * k);
        mfield_clamp(u, -lu, lu);
        mfield_clamp(v, -lv, lv);
        mfield_clamp(w, -lw, lw);
    }
    otherVelocityTime += timer.restart();

    MField source;
    if (nx > 0 && ny > 0 && nz > 0) {
        source.allocate(thread_memory_type(), Int3{nx, ny, nz});
        source.zero();
        if (!emitter.addDivergence(source)) source.clear();
    }
    // Whether the velocity holds motion is read from its values, as a
    // continue reads it from the restart state (see load): a projection of a
    // divergence source can leave the fluid still (a burn that expands
    // nothing), and a still fluid skips its next advections, which would
    // otherwise turn its negative zeros positive in one run and not in the
    // other.
    velocityIsZero = !projection.project(*this, source) || all_zero(u, v, w);
    source.clear();
    maxSpeedStale = true;
    projectionTime += timer.elapsed();
}

double VelocityField::maxSpeed() {
    if (!maxSpeedStale || !all_valid(u, v, w)) return maxSpeedCache;
    // The pass the time step needs anyway also finds values that are not
    // numbers: the run ends here rather than simulate and store them.
    const float mw = mfield_largest_magnitude(w);
    const float mv = mfield_largest_magnitude(v);
    const float mu = mfield_largest_magnitude(u);
    if (!std::isfinite(mw) || !std::isfinite(mv) || !std::isfinite(mu))
        throw_floating_point_error("the velocity is not finite");
    maxSpeedCache = static_cast<double>(std::max({mw, mv, mu}));
    maxSpeedStale = false;
    return maxSpeedCache;
}

void VelocityField::advectionBox(double time_step, IntBox& box) {
    const SimulationParameters& p = manager->params;
    IntBox local = intersection(box, p.domain_box);
    if (local.empty() || velocityIsZero || !all_valid(u, v, w)) return;
    const Int3 o = p.domain_box.min;
    local = shifted(local, Int3{-o.x, -o.y, -o.z});
    const float sigma = static_cast<float>(time_step / p.voxel_size);
    IntBox reach = mfield_advection_margin_box(sigma, local, u, v, w);
    // Nothing moves anywhere: no margin either (and no arithmetic on the
    // empty box's extreme bounds).
    if (reach.empty()) return;
    const int m = p.extra_domain_margin;
    reach = shifted(reach, o);
    reach.min = Int3{reach.min.x - m, reach.min.y - m, reach.min.z - m};
    reach.max = Int3{reach.max.x + m, reach.max.y + m, reach.max.z + m};
    if (reach.empty()) return;
    box.extend(reach);
}

}  // namespace nbx
