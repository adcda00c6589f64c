/*
 * Drives the groups of simulation objects through a sub-step and gathers what they report. The set
 * forwards each phase to its groups in order, and a group forwards it to its objects. prepare must
 * come before finishUpdate, with the scene's time advance between them, so that the objects see
 * two different samples. Boxes merge upward from object to group to set, and the manager is
 * reached through the owner pointers.
 */
#include "Core/simulation/objects/simulation_object_group.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "Core/simulation/pipeline/fluid_container.h"
#include "Core/simulation/objects/object_loops.h"
#include "Core/simulation/pipeline/simulation_pipeline_manager.h"
#include "Core/simulation/voxelization/surface_settings.h"

namespace nbx {

// ---- groups -------------------------------------------------------------------------

SimulationPipelineManager* SimulationObjectGroup::manager() const {
    return owner ? owner->owner : nullptr;
}

void SimulationObjectGroup::update() {
    // Without a manager both transforms keep their earlier values, but the objects are still
    // updated.
    if (SimulationPipelineManager* m = manager()) {
        worldToGrid = m->worldToGrid();
        worldToContainer = transform_inverse(m->fluidContainer().gridTransform());
    }
    for_each_object(static_cast<int64_t>(objects.size()), [&](int64_t i) {
        const std::shared_ptr<SimulationObject> object = objects[i];
        object->update();
    });
}

void SimulationObjectGroup::updateTransforms() {
    // Restarting at 1 gives the floor and drops the previous maximum.
    motionSamples = 1;
    std::atomic_ref<int32_t> samples(motionSamples);
    for_each_object(static_cast<int64_t>(objects.size()), [&](int64_t i) {
        const std::shared_ptr<SimulationObject> object = objects[i];
        object->updateTransform();
        const int32_t n = object->motionSamples();
        int32_t seen = samples.load(std::memory_order_relaxed);
        // Atomic maximum: a failed exchange reloads seen, so with 3 stored meanwhile, n = 2 stops
        // and n = 5 tries again.
        while (n > seen && !samples.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
        }
    });
}

FloatBox SimulationObjectGroup::boundingBox() {
    FloatBox box;
    for (const auto& object : objects) box.extend(object->boundingBox());
    return box;
}

bool SimulationObjectGroup::isEmitter() const {
    if (std::fabs(velocity[0]) > 0.0 || std::fabs(velocity[1]) > 0.0 ||
        std::fabs(velocity[2]) > 0.0)
        return true;
    for (const auto& entry : channelValues)
        if (!(entry.second.amount == 0.0)) return true;
    return false;
}

// ---- the set --------------------------------------------------------------------------

void SimObjGroupSet::prepare() {
    for (const auto& g : groups) g->update();
}

void SimObjGroupSet::finishUpdate() {
    // Must precede the loop, in which solid meshes number their vertices from this counter.
    totalVertices.store(0);
    for (const auto& g : groups) g->updateTransforms();
}

IntBox SimObjGroupSet::cells() {
    FloatBox all;
    for (const auto& g : groups) all.extend(g->boundingBox());
    return inner_cell_range(all);
}

void SimObjGroupSet::fitDomain() {
    // The domain grows first, so that domainChanged sees the final box.
    if (owner) owner->includeBox(cells());
    for (const auto& g : groups) g->domainChanged();
}

bool SimObjGroupSet::anyActive() const {
    return std::any_of(groups.begin(), groups.end(), [](const auto& g) { return g->solid; });
}

void SimObjGroupSet::vertexMotion(DynArray<Transform3f>& out) {
    const int64_t n = std::max<int32_t>(totalVertices.load(), 0);
    // Borrowed storage is replaced even when the size fits. Growing from 3 to 5 records keeps 0 to
    // 2 and makes 3 and 4 the identity.
    if (out.count != n || out.borrowed) {
        DynArray<Transform3f> fresh;
        fresh.resize(n, false);
        std::fill(fresh.begin(), fresh.end(), affine_identity());
        std::copy(out.begin(), out.begin() + std::min(n, out.count), fresh.begin());
        out = std::move(fresh);
    }
    for (const auto& g : groups) {
        const std::shared_ptr<SimulationObjectGroup> group = g;
        // Groups are not filtered by solid here, so vertexMotion also runs on meshes whose
        // firstVertex is -1.
        for_each_object(static_cast<int64_t>(group->triangleObjects.size()), [&](int64_t i) {
            const std::shared_ptr<TriangleSimulationObject> object = group->triangleObjects[i];
            object->vertexMotion(out);
        });
    }
}

}  // namespace nbx
