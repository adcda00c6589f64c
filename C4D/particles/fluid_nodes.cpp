/*
 * Samples a cached fluid frame for two node operators: one outputs velocity or a channel value at
 * a position, the other pushes and spins the particles of the host's particle system. In both, the
 * first successful set-up opens the pass, later calculations reuse its frame, and FreeCalculation
 * lets it go. World positions become cell coordinates, are tested against the frame's inner box
 * and only then sampled. The particle node also remembers, from pass to pass, the velocity it gave
 * each particle, so that a new push replaces the old one.
 */
#include "C4D/particles/fluid_nodes.h"

#include <cmath>

#include "C4D/c4d_fluid_container.h"
#include "C4D/c4d_util.h"
#include "Core/simulation/modules/curl_noise_cells.h"
#include "Core/simulation/modules/curl_noise_field.h"
#include "Core/util/system/entry_guard.h"
#include "Core/util/common/exception.h"
#include "Core/util/system/log.h"

namespace nbx {

namespace {

Vec3d cell_of(const FluidFrame& f, const Vector& world) {
    return transform_point(f.world_to_cell, Vec3d{world.x, world.y, world.z});
}

VelocityTracer tracer_for(const FluidNodePass& pass, std::shared_ptr<const FieldT<float>> vel[3]) {
    return VelocityTracer(vel[0], vel[1], vel[2], static_cast<float>(pass.frame.voxel_metres), pass.trace_time);
}

// The curl of the staggered velocity at cell coordinate c, per second
// (central differences over one cell of `h` metres).
Vector vorticity(std::shared_ptr<const FieldT<float>> vel[3], const Vec3d& c, double h) {
    // Component k sits half a cell off along its own axis: for c = (4, 5, 6) the x component is
    // read at (4.5, 5, 6).
    auto sample = [&](int k, double dx, double dy, double dz) {
        const double off[3] = {k == 0 ? 0.5 : 0.0, k == 1 ? 0.5 : 0.0, k == 2 ? 0.5 : 0.0};
        return double(vel[k]->sample_linear(float(c[0] + dx + off[0]), float(c[1] + dy + off[1]),
                                            float(c[2] + dz + off[2])));
    };
    // The slope of component k along an axis, from samples one cell to either side, hence the 2h:
    // values 3 and 1 with h = 0.1 give 10 per second.
    auto d = [&](int k, int axis) {
        const double e[3] = {axis == 0 ? 1.0 : 0.0, axis == 1 ? 1.0 : 0.0, axis == 2 ? 1.0 : 0.0};
        return (sample(k, e[0], e[1], e[2]) - sample(k, -e[0], -e[1], -e[2])) / (2.0 * h);
    };
    return Vector(d(2, 1) - d(1, 2), d(0, 2) - d(2, 0), d(1, 0) - d(0, 1));
}

}  // namespace

// ---- the data node ------------------------------------------------------------------------

const String GetFluidData::GetText(GvNode*) { return String("GetText"); }
const String GetFluidData::GetTitle(GvNode*) { return GeLoadString(10049); }

void GetFluidData::FreeCalculation(GvNode*, GvCalc*) {
    guard_entry("GetFluidData::FreeCalculation()", [&] { pass_.end(); });
}

Bool GetFluidData::Calculate(GvNode* bn, GvPort* port, GvRun* run, GvCalc* calc) {
    return guard_entry("GetFluidData::Calculate()", Bool(false), [&] { return calculate(bn, port, run, calc); });
}

Bool GetFluidData::calculate(GvNode* bn, GvPort* port, GvRun* run, GvCalc* calc) {
    if (!bn || !port) return false;
    // A failed set-up leaves the pass inactive, so the next call tries again. The position link is
    // tested first, which spares opening a frame for a node with nothing to look up.
    if (!pass_.active()) {
        GvPort* position = bn->GetInPortFirstMainID(GVGFD_POSITION);
        if (!position || !position->IsConnected()) return false;
        if (!begin_fluid_pass(bn, calc, run, GVGFD_VOLUME_OBJECT, false, pass_)) return false;
    }
    GvValue* h = bn->AllocCalculationHandler(GVGFD_POSITION, calc, run, 0);
    if (!h) {
        log_message("AllocCalculationHandler(GVGFD_POSITION) == null", 3);
        return false;
    }
    Vector p;
    const bool calculated = h->Calculate(bn, GV_PORT_INPUT, run, calc);
    const bool read = calculated && h->GetPort()->GetVector(&p, run);
    // Freed before the results are examined, so neither error return below can leak the handler.
    bn->FreeCalculationHandler(h);
    if (!calculated) {
        log_message("Position Port calculation failed", 3);
        return false;
    }
    if (!read) {
        log_message("Failed to get position", 3);
        return false;
    }
    const Vec3d c = cell_of(pass_.frame, p);
    const Int32 id = port->GetMainID();
    const char* channel = nullptr;
    // The channel name stays null for velocity, which is handled by id further down; an unknown
    // port leaves here before a field is looked up.
    switch (id) {
        case GVGFD_VELOCITY: break;
        case GVGFD_TEMPERATURE: channel = "temperature"; break;
        case GVGFD_DENSITY: channel = "density"; break;
        case GVGFD_FUEL: channel = "fuel"; break;
        case GVGFD_BURN: channel = "burn"; break;
        default: log_message("invalid port id " + std::to_string(id), 3); return false;
    }
    std::shared_ptr<const FieldT<float>> vel[3];
    std::shared_ptr<const FieldT<float>> field;
    bool present = false;
    // An error from the core fails the calculation, whereas a channel that is merely absent leaves
    // `present` false and outputs zero.
    try {
        if (id == GVGFD_VELOCITY) {
            present = velocity_channels(*pass_.frame.frame, vel);
        } else {
            MField f = pass_.frame.frame->get_field(channel);
            field = f.valid() ? f.cpu_ptr() : nullptr;
            present = field && !field->empty();
        }
    } catch (const Exception& e) {
        log_exception(e);
        return false;
    }
    // Outside the inner cells, or without the channel: zero, and no error.
    const bool inside = present && pass_.frame.inner(c);
    if (id == GVGFD_VELOCITY) {
        Vector out;
        if (inside) {
            const Vec3f v = tracer_for(pass_, vel).trace(float(c[0]), float(c[1]), float(c[2]));
            // Metres to host units, and the grid's z against the host's.
            out = Vector(v[0] * 100.0, v[1] * 100.0, -v[2] * 100.0);
        }
        return port->SetVector(out, run);
    }
    return port->SetFloat(inside ? field->sample_linear(float(c[0]), float(c[1]), float(c[2])) : 0.0, run);
}

// ---- the particle node ----------------------------------------------------------------------

Bool PFluid::Init(GeListNode* node) {
    return guard_entry("PFluid::Init()", Bool(false), [&]() -> Bool {
        // These defaults equal the presets that calculate() passes for ports it cannot read;
        // change both together.
        BaseContainer* bc = static_cast<BaseList2D*>(node)->GetDataInstance();
        bc->SetFloat(PFLUID_VELOCITY_SCALE, 1.0);
        bc->SetBool(PFLUID_SPIN, false);
        bc->SetFloat(PFLUID_SPIN_SCALE, 1.0);
        bc->SetBool(PFLUID_NOISE, false);
        return true;
    });
}

const String PFluid::GetText(GvNode*) { return String("PFluid GetText"); }
const String PFluid::GetTitle(GvNode*) { return GeLoadString(10051); }

void PFluid::FreeCalculation(GvNode*, GvCalc*) {
    guard_entry("PFluid::FreeCalculation()", [&] {
        // added_ is kept on purpose: the next pass has to subtract what this one put into the
        // velocities. The noise is dropped because it was set up for this pass's time.
        pass_.end();
        particles_ = nullptr;
        noiseReady_ = false;
    });
}

Bool PFluid::Calculate(GvNode* bn, GvPort*, GvRun* run, GvCalc* calc) {
    return guard_entry("PFluid::Calculate()", Bool(false), [&] { return calculate(bn, run, calc); });
}

Bool PFluid::calculate(GvNode* bn, GvRun* run, GvCalc* calc) {
    if (!bn || !calc || !calc->document) return false;
    if (!pass_.active()) {
        BaseSceneHook* hook = calc->document->FindSceneHook(ID_TP_MASTERSYSTEM);
        if (!hook || hook->GetType() != ID_TP_MASTERSYSTEM) return false;
        particles_ = static_cast<TP_MasterSystem*>(hook);
        GvPort* particle = bn->GetInPortFirstMainID(PFLUID_PARTICLE);
        if (!particle || !particle->IsConnected()) return false;
        if (!begin_fluid_pass(bn, calc, run, PFLUID_VOLUME_OBJECT, true, pass_)) return false;
        // Reset only when a pass opens, so missing velocity fields are reported once per pass and
        // not once per particle.
        warned_ = false;
    }
    std::shared_ptr<const FieldT<float>> vel[3];
    bool present = false;
    try {
        present = velocity_channels(*pass_.frame.frame, vel);
    } catch (const Exception& e) {
        // `present` stays false after an error, so the call ends in the branch for missing
        // velocity below.
        log_exception(e);
    }
    if (!present) {
        if (!warned_) log_message("Failed to trace particle: no velocity fields in cache", 3);
        warned_ = true;
        return false;
    }
    const Int32 n = particles_->NumParticles();
    // Growing from 100 to 120 particles keeps the first 100 entries and adds 20 zero ones; a
    // negative count is taken as none. This must come before the reference into the vector is
    // taken below, as a resize can invalidate it.
    if (static_cast<size_t>(std::max(n, 0)) != added_.size()) added_.resize(static_cast<size_t>(std::max(n, 0)));

    GvValue* h = bn->AllocCalculationHandler(PFLUID_PARTICLE, calc, run, 0);
    if (!h) {
        log_message("PFluid::AllocCalculationHandler == null", 3);
        return false;
    }
    const bool calculated = h->Calculate(bn, GV_PORT_INPUT, run, calc);
    const void* data = nullptr;
    Int32 type = 0;
    const bool read = calculated && h->GetPort()->GetDataInstance(data, type, run);
    bn->FreeCalculationHandler(h);
    if (!calculated) {
        log_message("Particle Port calculation failed", 3);
        return false;
    }
    // The pointer carries no type of its own, so the type id must match before the cast below.
    if (!read || type != ID_TP_PARTICLE_DATATYPE) {
        log_message("Wrong data type connected to particle port", 3);
        return false;
    }
    const Int32 i = static_cast<const GvParticleData*>(data)->index;
    // Also covers an empty particle system, and keeps the index within added_, which has n entries
    // here.
    if (i < 0 || i >= n) return false;
    Vector& added = added_[static_cast<size_t>(i)];

    const Vec3d c = cell_of(pass_.frame, particles_->Position(i));
    // The velocity is not touched here: a particle that leaves the box flies on with the last push
    // still in it.
    if (!particles_->Alive(i) || !pass_.frame.inner(c)) {
        // Forgotten, so a particle that comes back gets the whole flow again.
        added = Vector();
        return true;
    }
    const Vec3f v = tracer_for(pass_, vel).trace(float(c[0]), float(c[1]), float(c[2]));
    Vec3f flow = v;
    if (read_bool_port(bn, PFLUID_NOISE, false, calc, run)) {
        if (!noiseReady_) prepareNoise(calc);
        // The turbulence belongs to the container: sampled where the
        // particle lies in the container's grid (its cell in the frame plus
        // the frame's first cell), as the simulation's force samples each
        // cell, so its swirls stay put however the domain grew.
        const Int3& o = pass_.frame.origin;
        // If the frame gains 8 cells on its low x side, its origin moves from 0 to -8 and the
        // particle's cell from 12.5 to 20.5, and the sum stays 12.5.
        const Vec3f at{float(c[0]) + float(o.x), float(c[1]) + float(o.y), float(c[2]) + float(o.z)};
        flow = flow + curl_noise_at(at, noise_, noise_.amplitude, noise_.frequency, noise_.octaves, noise_.gain,
                                    curl_noise_cell::kSampleOffset);
    }
    // Dividing by 0.01 turns metres into host units: a scale of 0.5 gives k = 50, so a flow of (2,
    // 0, 1) becomes (100, 0, -50).
    const Float k = read_float_port(bn, PFLUID_VELOCITY_SCALE, 1.0, calc, run) / 0.01;
    const Vector a(flow[0] * k, flow[1] * k, -flow[2] * k);
    // Takes back the previous push before adding the new one, so pushes don't pile up and other
    // influences survive: 130 with 100 from last time and a new push of 80 gives 110. `added` may
    // be overwritten only after this.
    particles_->SetVelocity(i, particles_->Velocity(i) - added + a);
    added = a;

    if (read_bool_port(bn, PFLUID_SPIN, false, calc, run)) {
        const Float m = read_float_port(bn, PFLUID_SPIN_SCALE, 1.0, calc, run);
        // Taken from the cached velocity alone at the particle's cell, so the turbulence noise
        // adds no spin.
        const Vector w = vorticity(vel, c, pass_.frame.voxel_metres);
        // The length is the spin rate and the direction its axis: (0, 3, 4) gives a rate of 5
        // about (0, 0.6, 0.8), and the spin scale changes the rate only.
        const Float r = w.GetLength();
        // Without vorticity the particle stops spinning about its last axis.
        particles_->SetSpin(i, r > 0.0 ? w / r : particles_->SpinAxis(i), m * r);
    }
    return true;
}

void PFluid::prepareNoise(GvCalc* calc) {
    BaseDocument* doc = calc->document;
    // Needs an active pass, since the container and the voxel size come from it.
    const BaseContainer& bc = *pass_.container->object()->GetDataInstance();
    BaseTime reference;
    container_reference_time(reference, doc->GetLoopMinTime(), doc->GetMinTime(), bc);
    const BaseTime period = bc.GetTime(OVOLUME_TURBULENCE_PERIOD, BaseTime(0.0));
    // The noise time counts from the document's start: with a minimum time of 1 second and a
    // current time of 3, it is 2.
    setup_noise_octaves(noise_, bc.GetFloat(OVOLUME_TURBULENCE_INTENSITY) * 0.01,
                        bc.GetFloat(OVOLUME_TURBULENCE_MIN_SCALE) * 0.01, bc.GetFloat(OVOLUME_TURBULENCE_MAX_SCALE) * 0.01,
                        pass_.frame.voxel_metres, period.Get(), (calc->time - doc->GetMinTime()).Get(), reference.Get());
    // Assigned after the set-up call, so the container's ratio is the one that stands.
    noise_.gain = static_cast<float>(bc.GetFloat(OVOLUME_TURBULENCE_OCTAVE_RATIO, 0.56123102));
    // Set last, so if the set-up throws, the next particle that wants noise tries again.
    noiseReady_ = true;
}

bool register_get_fluid_data() {
    // The name id is the one GetTitle() loads, so the registered name and the node's title agree.
    return register_fluid_operator(ID_GET_FLUID_DATA, 10049, "GVgetfluiddata", &GetFluidData::Alloc);
}

bool register_pfluid() { return register_fluid_operator(ID_PFLUID, 10051, "PFluid", &PFluid::Alloc); }

}  // namespace nbx
