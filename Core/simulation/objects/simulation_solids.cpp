// The solids phase of a sub-step: the triangles of every solid group become
// the manager's solid field (a signed squared distance in cells, negative
// inside closed solids) and the solid velocity of every MAC face.
//
// Triangles seed a distance-transform workspace within sqrt(3) cells of
// their surface (squared distance, direction to the surface, label of the
// nearest vertex); axis rays vote the insides of the closed meshes; the
// transform carries the seeds through the inside. Labels select the
// per-vertex motion records, which give each face the velocity of the solid
// it lies in or touches. Everything runs on the CPU whatever device the
// thread is bound to: only seeds near surfaces are measured, and the inside
// is reached by the transform's sweeps.
#include <algorithm>
#include <cstring>
#include <locale>
#include <sstream>
#include <vector>

#include "Core/math/types/dyn_array.h"
#include "Core/simulation/voxelization/distance_transform.h"
#include "Core/simulation/fluid_tools3d.h"
#include "Core/simulation/voxelization/mesh_emission.h"
#include "Core/simulation/objects/object_loops.h"
#include "Core/simulation/objects/simulation_object.h"
#include "Core/simulation/objects/simulation_object_group.h"
#include "Core/simulation/pipeline/simulation_pipeline_manager.h"
#include "Core/simulation/voxelization/triangle_index.h"
#include "Core/util/system/log.h"
#include "Core/util/common/timer.h"

namespace nbx {

static_assert(sizeof(SolidMotion) == sizeof(Transform3f), "motion records share one layout");

namespace {

// The solid groups' meshes, in group order, at the end of the sub-step.
template <class Visit>
void for_each_solid_group(const SimObjGroupSet& set, Visit&& visit) {
    for (const std::shared_ptr<SimulationObjectGroup>& group : set.groups)
        if (group && group->solid) visit(*group);
}

}  // namespace

void SimulationPipelineManager::updateSolids() {
    const std::shared_ptr<SimObjGroupSet> set = objectGroups;
    // Without solids the fields keep what they hold: a solid switched off
    // leaves its last state, and a run that never had one passes nothing.
    if (!set || !set->anyActive()) return;
    const IntBox domain = params.domain_box;
    if (domain.empty()) return;

    Timer timer;
    timer.start();
    const Int3 n = domain.extent();
    const IntBox cells{{0, 0, 0}, {n.x - 1, n.y - 1, n.z - 1}};
    DistanceTransform workspace;
    workspace.reset(n.x, n.y, n.z);

    // Seeds: every cell near a solid triangle, the nearest triangle winning.
    // The z planes are cut into slabs, a few per thread, and each slab is
    // seeded by one worker from every triangle, so workers never meet on a
    // cell: a held cell whose worker is descheduled would stall every other
    // worker near it. Each slab sees the triangles in group, object and
    // polygon order, so equal distances go to the first triangle and the
    // seeds do not depend on the thread count.
    // Called inside a team, the slabs would all run on this worker.
    const int team = in_parallel_region() ? 1 : team_size();
    const int64_t slabs = team > 1 ? std::min<int64_t>(n.z, 2 * int64_t(team)) : 1;
    parallel_for_dynamic(slabs, true, 1, [&](int64_t k) {
        IntBox slab = cells;
        slab.min.z = int(k * n.z / slabs);
        slab.max.z = int((k + 1) * n.z / slabs) - 1;
        // Only inside a team do the objects hand their triangles over one
        // at a time; alone, an object may run its own team, and its
        // triangles then hold the cells they write.
        const bool hold = !in_parallel_region();
        const TriangleCallback seed = [&workspace, slab, hold](VoxelizationTriangle& t) {
            voxelize_solid_triangle_in(workspace, t, true, slab, hold);
        };
        for_each_solid_group(*set, [&](SimulationObjectGroup& group) {
            for (const std::shared_ptr<TriangleSimulationObject>& object : group.triangleObjects)
                object->forEachTriangle(seed, 0.0f);
        });
    });
    const double vox = timer.restart();

    // Inside votes of all solid meshes together.
    {
        VoxelizationMesh mesh;
        for_each_solid_group(*set, [&](SimulationObjectGroup& group) {
            append_meshes(mesh, group.triangleObjects, 0.0f);
        });
        RasterizeContext votes;
        votes.distance = &workspace;
        votes.clamp = cells;
        rasterizeMesh(mesh, votes);
    }
    const double cls = timer.restart();

    solid.allocate(FieldMemoryType::CPU, n);
    DistanceOutput output;
    output.bind(solid.cpu());
    workspace.run(output);
    workspace.release();
    const double pst = timer.restart();

    std::vector<SolidMotion> records;
    {
        DynArray<Transform3f> motion;
        set->vertexMotion(motion);
        records.resize(size_t(motion.count));
        if (motion.count > 0)
            std::memcpy(records.data(), motion.data, sizeof(SolidMotion) * records.size());
    }
    const double rec = timer.restart();
    solidU.allocate(FieldMemoryType::CPU, Int3{n.x + 1, n.y, n.z});
    solidV.allocate(FieldMemoryType::CPU, Int3{n.x, n.y + 1, n.z});
    solidW.allocate(FieldMemoryType::CPU, Int3{n.x, n.y, n.z + 1});
    const double alc = timer.restart();
    solid_face_velocity_cpu(solidU.cpu(), solidV.cpu(), solidW.cpu(), output.solids(), records.data(),
                            records.size());
    const double fcs = timer.restart();

    std::ostringstream line;
    line.imbue(std::locale::classic());
    line << "solid vox(" << vox << ") cls(" << cls << ") pst(" << pst << ") vel(" << rec << ", " << alc
         << ", " << fcs << ")";
    log_message(line.str(), 1);
}

}  // namespace nbx
