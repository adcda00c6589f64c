// The emission phase of a sub-step: every object group of the run becomes
// contributions to the fluid. Each group's emission weight per cell is
// gathered on the CPU in one shared scratch field, the emission mask (its
// particles splatted into it, then modulated by its volume texture), and the
// finished mask is applied on the thread's side: constant velocity into the
// MAC velocity, values into the scalar channels, a divergence source into
// the divergence field. Particle velocities go into the force field, which
// the force step adds later in the sub-step.
//
// Groups are handled one after another: the mask and the surface settings'
// texture are shared by all steps of a group.
#include <algorithm>
#include <cmath>
#include <iomanip>
#include <limits>
#include <sstream>

#include "Core/math/grid/grid_loops.h"
#include "Core/simulation/objects/simulation_emission.h"
#include "Core/simulation/fluid_system.h"
#include "Core/simulation/voxelization/mesh_emission.h"
#include "Core/simulation/voxelization/particle_splatting.h"
#include "Core/simulation/pipeline/pipeline_field_operations.h"
#include "Core/simulation/objects/simulation_object.h"
#include "Core/simulation/objects/simulation_object_group.h"
#include "Core/simulation/pipeline/simulation_pipeline_manager.h"
#include "Core/simulation/voxelization/surface_settings.h"
#include "Core/simulation/modules/velocity_field.h"
#include "Core/util/system/log.h"
#include "Core/util/common/timer.h"

namespace nbx {

namespace {

// Float bound to a cell bound; values past the int32 range saturate so a
// huge or infinite box clamps to the container instead of wrapping.
int32_t to_cell(double v) {
    if (!(v >= -2147483648.0)) return std::numeric_limits<int32_t>::min();
    if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(v);
}

IntBox shifted(IntBox b, Int3 by) {
    if (b.empty()) return b;
    b.min = Int3{b.min.x + by.x, b.min.y + by.y, b.min.z + by.z};
    b.max = Int3{b.max.x + by.x, b.max.y + by.y, b.max.z + by.z};
    return b;
}

IntBox intersected(const IntBox& a, const IntBox& b) {
    if (a.empty() || b.empty()) return IntBox::empty_box();
    IntBox r;
    r.min = Int3{std::max(a.min.x, b.min.x), std::max(a.min.y, b.min.y), std::max(a.min.z, b.min.z)};
    r.max = Int3{std::min(a.max.x, b.max.x), std::min(a.max.y, b.max.y), std::min(a.max.z, b.max.z)};
    return r.empty() ? IntBox::empty_box() : r;
}

// The cells of a field of n cells: (0,0,0) to n - 1.
IntBox cells_of(Int3 n) {
    IntBox b;
    b.min = Int3{0, 0, 0};
    b.max = Int3{n.x - 1, n.y - 1, n.z - 1};
    return b;
}

// A texture (or none) that may be sampled from a team of threads.
bool texture_allows_team(const std::shared_ptr<VolumeTexture>& texture) {
    return !texture || texture->parallelSafe();
}

// Phase accumulators of the emission line, in its order.
enum Step { RES, BBX, ACQ, CLR, PAR, PVEL, FIL, SRF, TEX, NFRC, ADD, STEPS };

}  // namespace

IntBox group_voxel_range(const FloatBox& bounds, const IntBox& container) {
    if (bounds.empty()) return IntBox::empty_box();
    IntBox r;
    r.min = Int3{to_cell(std::ceil(bounds.min[0])), to_cell(std::ceil(bounds.min[1])), to_cell(std::ceil(bounds.min[2]))};
    r.max = Int3{to_cell(std::floor(bounds.max[0])), to_cell(std::floor(bounds.max[1])),
                 to_cell(std::floor(bounds.max[2]))};
    if (r.empty()) return IntBox::empty_box();
    return intersected(r, container);
}

std::string emission_line(const ObjectUpdateTimings& update, const double* t) {
    std::ostringstream s;
    s.imbue(std::locale::classic());
    s << "emit int(" << update.rebuild << ") prp(" << update.prepare << ") adv(" << update.advance << ") upd("
      << update.update << ") res(" << t[RES] << ") bbx(" << t[BBX] << ") acq(" << t[ACQ] << ") clr(" << t[CLR]
      << ") par(" << t[PAR] << ") pvel(" << t[PVEL] << ") fil(" << t[FIL] << ") srf(" << t[SRF] << ") tex("
      << t[TEX] << ") nfrc(" << t[NFRC] << ") add(" << t[ADD] << ")";
    return s.str();
}

MField& SimulationPipelineManager::forceField(int axis, FieldMemoryType side) {
    MField* f[3] = {&forceU, &forceV, &forceW};
    Int3 n = params.domain_box.extent();
    if (axis == 0) ++n.x;
    if (axis == 1) ++n.y;
    if (axis == 2) ++n.z;
    MField& field = *f[axis];
    if (!field.valid() || field.dims() != n) {
        field.allocate(side, n);
        field.zero();
    }
    return field;
}

MField& SimulationPipelineManager::forceFieldU(FieldMemoryType side) { return forceField(0, side); }
MField& SimulationPipelineManager::forceFieldV(FieldMemoryType side) { return forceField(1, side); }
MField& SimulationPipelineManager::forceFieldW(FieldMemoryType side) { return forceField(2, side); }

void apply_volume_texture(const IntBox& domain, std::shared_ptr<SimulationObjectGroup> group, MField& mask,
                          IntBox range) {
    const std::shared_ptr<VolumeTexture> texture = group->volumeTexture;
    if (!texture) return;
    FieldT<float>& m = mask.cpu();
    const IntBox local = intersected(shifted(range, Int3{-domain.min.x, -domain.min.y, -domain.min.z}),
                                     cells_of(Int3{m.nx(), m.ny(), m.nz()}));
    auto body = [&](int x, int y, int z) {
        float& cell = m(x, y, z);
        if (cell > 0.0f) cell *= texture->sample(Vec3f{float(x), float(y), float(z)});
    };
    if (texture->parallelSafe()) {
        for_each_cell_in_box(local, body, Schedule::Planes);
    } else if (!local.empty()) {
        for (int z = local.min.z; z <= local.max.z; ++z)
            for (int y = local.min.y; y <= local.max.y; ++y)
                for (int x = local.min.x; x <= local.max.x; ++x) body(x, y, z);
    }
}

void SimulationPipelineManager::addEmission(std::shared_ptr<SimulationObjectGroup> group, MField& mask,
                                            IntBox range) {
    const FieldMemoryType side =
        thread_uses_gpu(current_thread_id()) ? FieldMemoryType::CUDA : FieldMemoryType::CPU;
    if (mask.memory_type() != side) {
        // Only the group's own cells cross the bus; the rest of the device
        // mask is cleared there.
        const IntBox& d = params.domain_box;
        mask.set_memory_type_box(side, intersected(shifted(range, Int3{-d.min.x, -d.min.y, -d.min.z}),
                                                   cells_of(mask.dims())));
    }
    const Vec3d& v = group->velocity;
    if (std::max({std::fabs(v[0]), std::fabs(v[1]), std::fabs(v[2])}) > 0.0 && velocityField) {
        mfield_add_scaled_force_to_mac(velocityField->u, velocityField->v, velocityField->w, mask,
                                       Vec3f{float(v[0]), float(v[1]), float(v[2])});
    }
    for (auto& channel : channels) channel->addEmitterValue(*group, mask);

    const auto it = group->channelValues.find("divergence");
    if (it != group->channelValues.end() && !(it->second.amount == 0.0)) {
        const float a = static_cast<float>(it->second.amount);
        // The groups of one sub-step add up.
        if (!divergence.valid() || divergence.dims() != mask.dims()) {
            divergence.allocate(mask.memory_type(), mask.dims());
            mfield_scal_into(divergence, a, mask);
        } else {
            mfield_axpy(divergence, a, mask, divergence);
        }
    }
}

void SimulationPipelineManager::emitSources() {
    double t[STEPS] = {};
    Timer timer;
    timer.start();
    auto lap = [&](Step s) { t[s] += timer.restart(); };
    auto acquireMask = [&] {
        const Int3 size = params.domain_box.extent();
        if (!emissionMask.valid() || emissionMask.dims() != size ||
            emissionMask.memory_type() != FieldMemoryType::CPU)
            emissionMask.allocate(FieldMemoryType::CPU, size);
    };

    std::shared_ptr<SimObjGroupSet> set = objectGroups;
    if (set) set->fitDomain();
    lap(RES);

    const IntBox domain = params.domain_box;
    const Int3 n = domain.extent();
    const IntBox whole = cells_of(n);
    // With no domain there is no cell to emit into.
    if (set && !domain.empty()) {
        for (std::shared_ptr<SimulationObjectGroup> group : set->groups) {
            const IntBox range = group_voxel_range(group->boundingBox(), params.container_box);
            lap(BBX);
            if (range.empty()) continue;
            const std::shared_ptr<SurfaceSettings> surface = group->surface;
            if (!group->particleObjects.empty()) {
                acquireMask();
                lap(ACQ);
                emissionMask.zero();
                lap(CLR);

                if (group->isEmitter() && surface && surface->thickness > 0.0) {
                    MaskSplatContext context{&emissionMask.cpu(), surface, whole};
                    for (auto& object : group->particleObjects) {
                        object->forEachParticleSystem([&](ParticleSystem& system, SimulationObjectGroup& g) {
                            splat_particles(context, system, g);
                        });
                    }
                }
                lap(PAR);
                apply_volume_texture(domain, group, emissionMask, range);
                lap(TEX);
                addEmission(group, emissionMask, range);
                lap(ADD);

                const double strength = group->timeScale * group->particleVelocityStrength;
                if (strength > 0.0 && surface) {
                    surface->texture.reset();
                    FieldT<float>& w = forceFieldW(FieldMemoryType::CPU).cpu();
                    FieldT<float>& v = forceFieldV(FieldMemoryType::CPU).cpu();
                    FieldT<float>& u = forceFieldU(FieldMemoryType::CPU).cpu();
                    VelocitySplatContext context{&u, &v, &w, static_cast<float>(strength), surface, whole};
                    for (auto& object : group->particleObjects) {
                        object->forEachParticleSystem([&](ParticleSystem& system, SimulationObjectGroup& g) {
                            splat_particle_velocity(context, system, g);
                        });
                    }
                }
                lap(PVEL);
            }

            // Meshes: once per motion sub-sample, the last one at the end of
            // the sub-step, each with its own clear, fill, surface, texture,
            // add and force steps.
            const int samples = group->triangleObjects.empty() ? 0 : group->motionSamples;
            for (int k = 0; k < samples; ++k) {
                acquireMask();
                lap(ACQ);
                if (thread_uses_gpu(current_thread_id())) {
                    // Only the group's cells cross the bus; clear only those.
                    emissionMask.cpu().fill_box(
                        0.0f, intersected(shifted(range, Int3{-domain.min.x, -domain.min.y, -domain.min.z}),
                                          whole));
                } else {
                    emissionMask.zero();
                }
                const float fraction = float(k - samples + 1) / float(samples);
                lap(CLR);
                const TriangleObjects& meshes = group->triangleObjects;
                if (group->fill && !group->solid && group->isEmitter())
                    fill_meshes(emissionMask.cpu(), meshes, fraction);
                lap(FIL);
                if (group->isEmitter() && surface && surface->thickness > 0.0) {
                    const MaskSplatContext context{&emissionMask.cpu(), surface, whole};
                    // From the second sub-sample on the surface holds the
                    // group's texture, which may not be sampled from many
                    // threads.
                    for_each_mesh_triangle(meshes, fraction, texture_allows_team(surface->texture),
                                           [&context](VoxelizationTriangle& t) {
                                               emit_triangle_surface(context, t, false);
                                           });
                }
                lap(SRF);
                apply_volume_texture(domain, group, emissionMask, range);
                lap(TEX);
                addEmission(group, emissionMask, range);
                lap(ADD);
                if (!(group->forceStrength == 0.0) && surface && surface->thickness > 0.0) {
                    surface->texture = group->volumeTexture;
                    FieldT<float>& w = forceFieldW(FieldMemoryType::CPU).cpu();
                    FieldT<float>& v = forceFieldV(FieldMemoryType::CPU).cpu();
                    FieldT<float>& u = forceFieldU(FieldMemoryType::CPU).cpu();
                    const VelocitySplatContext context{&u, &v, &w, static_cast<float>(group->forceStrength),
                                                       surface, whole};
                    for_each_mesh_triangle(meshes, fraction, texture_allows_team(group->volumeTexture),
                                           [&context](VoxelizationTriangle& t) {
                                               add_triangle_force(context, t, false);
                                           });
                }
                lap(NFRC);
            }
        }
    }
    // Back to the pool between sub-steps.
    emissionMask.clear();
    log_message(emission_line(objectUpdateTimings, t), 1);
}

}  // namespace nbx
