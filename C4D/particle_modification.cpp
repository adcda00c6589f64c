// The container as a particle modifier: every live particle of the host's
// emitters inside the cached frame gets the fluid's mean velocity along its
// path over the step, times the strength, as a velocity contribution.

#include "C4D/c4d_fluid_container.h"
#include "C4D/c4d_util.h"
#include "C4D/fluid_frame_access.h"
#include "Core/util/entry_guard.h"
#include "Core/util/exception.h"
#include "Core/util/log.h"

namespace nbx {

void C4DFluidContainer::ModifyParticles(BaseObject* op, Particle* pp, BaseParticle* ss, Int32 pcnt, Float diff) {
    guard_entry("C4DFluidContainer::ModifyParticles()", [&] { modifyParticles(op, pp, ss, pcnt, diff); });
}

void C4DFluidContainer::modifyParticles(BaseObject* op, Particle* pp, BaseParticle* ss, Int32 pcnt, Float diff) {
    // The core's errors (a frame with only some velocity channels) are
    // logged as such; the particles stay as they were.
    try {
        if (!op || !pp || !ss || pcnt <= 0 || isProxy()) return;
        const BaseContainer& bc = *op->GetDataInstance();
        // A strength of 1 gives 100: metres per second to host units.
        const float strength = static_cast<float>(bc.GetFloat(OVOLUME_PARTICLE_FORCE)) / 0.01f;
        if (!(strength > 0.0f)) return;
        BaseDocument* doc = op->GetDocument();
        if (!doc) return;
        FluidFrame f;
        if (open_fluid_frame(this, container_frame_at_time(doc, bc), f) != FrameResult::Ok) return;
        std::shared_ptr<const FieldT<float>> vel[3];
        if (!velocity_channels(*f.frame, vel)) return;
        const VelocityTracer tracer(vel[0], vel[1], vel[2], static_cast<float>(f.voxel_metres),
                                    static_cast<float>(diff));
        const Transform3d& T = f.world_to_cell;
        // Dynamic, as a particle's cost grows with the cells it travels;
        // in chunks, as a shared counter taken per particle costs more than
        // most traces (measured: 8 threads slower than one).
#pragma omp parallel for schedule(dynamic, 1024)
        for (Int32 i = 0; i < pcnt; ++i) {
            if ((pp[i].bits & 3) != 3) continue;
            const Vec3d c = transform_point(T, Vec3d{pp[i].off.x, pp[i].off.y, pp[i].off.z});
            if (!f.inner(c)) continue;
            const Vec3f v = tracer.trace(static_cast<float>(c[0]), static_cast<float>(c[1]), static_cast<float>(c[2]));
            // The grid's z axis runs against the host's: one flip.
            ss[i].v = ss[i].v + Vector(v[0], v[1], -v[2]) * static_cast<Float>(strength);
            ss[i].count = std::max(ss[i].count + 1, 1);
        }
    } catch (const Exception& e) {
        log_exception(e);
    }
}

}  // namespace nbx
