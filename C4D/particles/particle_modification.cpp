// The container as a particle modifier: every live particle inside the
// cached frame at the document's time is pushed with the fluid's mean
// velocity along its path over a span, times the strength. The host's
// particles get the push as a velocity contribution for the step; XP
// particles keep their velocity between steps, so they get only the change
// of their push since their last evaluation.

#include <optional>
#include <vector>

#include "C4D/c4d_fluid_container.h"
#include "C4D/c4d_util.h"
#include "C4D/particles/fluid_frame_access.h"
#include "Core/util/system/entry_guard.h"
#include "Core/util/common/exception.h"
#include "Core/util/system/log.h"

namespace nbx {

namespace {

// The push of one call: the frame at the document's time held for reading
// (until this goes), the tracer over its velocity, and the strength.
struct FluidPush {
    FluidFrame frame;
    std::optional<VelocityTracer> tracer;
    float strength = 0.0f;

    // The push on a particle at world position `pos`, in host units per
    // second; false outside the frame's inner box.
    bool at(const Vector& pos, Vector* push) const {
        const Vec3d c = transform_point(frame.world_to_cell, Vec3d{pos.x, pos.y, pos.z});
        if (!frame.inner(c)) return false;
        const Vec3f v = tracer->trace(static_cast<float>(c[0]), static_cast<float>(c[1]), static_cast<float>(c[2]));
        // The grid's z axis runs against the host's: one flip.
        *push = Vector(v[0], v[1], -v[2]) * static_cast<Float>(strength);
        return true;
    }
};

// Prepares the push of `container` (object `op`) over `span` seconds; false
// when there is nothing to push with: a proxy, no strength, no frame at the
// document's time, or no velocity in it. Throws the core's errors (a frame
// with only some of its velocity channels).
bool prepare_push(C4DFluidContainer* container, BaseObject* op, BaseDocument* doc, float span, FluidPush& out) {
    if (!op || !doc || container->isProxy()) return false;
    const BaseContainer& bc = *op->GetDataInstance();
    // A strength of 1 gives 100: metres per second to host units.
    out.strength = static_cast<float>(bc.GetFloat(OVOLUME_PARTICLE_FORCE)) / 0.01f;
    if (!(out.strength > 0.0f)) return false;
    if (open_fluid_frame(container, container_frame_at_time(doc, bc), out.frame) != FrameResult::Ok) return false;
    std::shared_ptr<const FieldT<float>> vel[3];
    if (!velocity_channels(*out.frame.frame, vel)) return false;
    out.tracer.emplace(vel[0], vel[1], vel[2], static_cast<float>(out.frame.voxel_metres), span);
    return true;
}

}  // namespace

void C4DFluidContainer::ModifyParticles(BaseObject* op, Particle* pp, BaseParticle* ss, Int32 pcnt, Float diff) {
    guard_entry("C4DFluidContainer::ModifyParticles()", [&] { modifyParticles(op, pp, ss, pcnt, diff); });
}

void C4DFluidContainer::modifyParticles(BaseObject* op, Particle* pp, BaseParticle* ss, Int32 pcnt, Float diff) {
    // The core's errors are logged as such; the particles stay as they were.
    try {
        if (!pp || !ss || pcnt <= 0) return;
        FluidPush push;
        if (!prepare_push(this, op, op ? op->GetDocument() : nullptr, static_cast<float>(diff), push)) return;
        // Dynamic, as a particle's cost grows with the cells it travels;
        // in chunks, as a shared counter taken per particle costs more than
        // most traces (measured: 8 threads slower than one).
#pragma omp parallel for schedule(dynamic, 1024)
        for (Int32 i = 0; i < pcnt; ++i) {
            if ((pp[i].bits & 3) != 3) continue;
            Vector v;
            if (!push.at(pp[i].off, &v)) continue;
            ss[i].v = ss[i].v + v;
            ss[i].count = std::max(ss[i].count + 1, 1);
        }
    } catch (const Exception& e) {
        log_exception(e);
    }
}

Bool C4DFluidContainer::ModifyXPParticles(BaseDocument* doc, BaseObject* op, BaseObject* group) {
    return guard_entry("C4DFluidContainer::ModifyXPParticles()", false,
                       [&] { return modifyXPParticles(doc, op, group); });
}

bool C4DFluidContainer::modifyXPParticles(BaseDocument* doc, BaseObject* op, BaseObject* group) {
    try {
        if (!doc || !group || doc->GetFps() <= 0) return false;
        FluidPush push;
        // One frame.
        if (!prepare_push(this, op, doc, 1.0f / static_cast<float>(doc->GetFps()), push)) return false;
        std::vector<XPParticle*> particles;
        particles.reserve(static_cast<size_t>(std::max<Int32>(xp::Count(group), 0)));
        for (XPParticle* p = xp::First(group); p; p = xp::Next(p)) particles.push_back(p);
        const String channel("nbl.prev_fluid_vel");
        const Int32 n = static_cast<Int32>(particles.size());
        // Each worker calls the library for its own particles only.
#pragma omp parallel for schedule(dynamic, 1024)
        for (Int32 i = 0; i < n; ++i) {
            XPParticle* p = particles[static_cast<size_t>(i)];
            Vector fluid;
            if (!push.at(xp::Position(p), &fluid)) continue;
            // The push of the last evaluation, which the velocity holds
            // already (none on the first).
            Vector previous;
            const Int32 index = xp::CustomDataIndex(p, channel);
            if (index < 0) {
                xp::AddCustomData(p, channel, GeData(fluid));
            } else {
                const GeData last = xp::CustomData(p, index);
                if (last.GetType() == DA_VECTOR) previous = last.GetVector();
                xp::SetCustomData(p, index, GeData(fluid));
            }
            xp::SetVelocity(p, xp::Velocity(p) + fluid - previous);
        }
        return true;
    } catch (const Exception& e) {
        log_exception(e);
        return false;
    }
}

}  // namespace nbx
