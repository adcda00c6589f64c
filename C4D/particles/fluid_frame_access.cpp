/*
 * Opens a cached frame for reading and prepares what tracing needs from it: the handle that holds
 * the frame, the world-to-cell transform, the cell length and the velocity grids. open_fluid_frame
 * comes first, and only its Ok result leaves a frame to hand to velocity_channels.
 */
#include "C4D/particles/fluid_frame_access.h"

#include <cmath>

#include "C4D/c4d_fluid_container.h"
#include "C4D/library/nbl_library.h"
#include "Core/io/simulation_cache.h"
#include "Core/util/common/exception.h"

namespace nbx {

FrameResult open_fluid_frame(C4DFluidContainer* container, int32_t frame_number, FluidFrame& out) {
    out = FluidFrame{};
    std::shared_ptr<SimulationCache> cache;
    container->simulationCache(cache, false);
    if (!cache) return FrameResult::NoCache;
    out.handle = cache->sequence_cache().get(frame_number);
    out.frame = out.handle.get<CacheFrameGuard>().get();
    if (!out.frame || !out.frame->is_loaded()) {
        out = FluidFrame{};
        return FrameResult::NotLoaded;
    }
    const IntBox box = out.frame->bbox();
    out.size = box.extent();
    if (!box.empty()) out.origin = box.min;
    out.world_to_cell =
        transform_inverse(frame_cell_to_world(container->gridTransform(), out.frame->voxel_size(), out.origin));
    // This length is taken as cells per host unit, and 0.01 turns host units into metres: cells of
    // 5 units give 0.2 and so 0.05 m. A zero length becomes a tiny one to keep the division
    // finite.
    double axis = length(out.world_to_cell.m.a0);
    if (axis == 0.0) axis = 2.220446049250313e-16;
    out.voxel_metres = 0.01 / axis;
    return FrameResult::Ok;
}

bool velocity_channels(FieldSet& frame, std::shared_ptr<const FieldT<float>> out[3]) {
    const char* names[3] = {"velocity.u", "velocity.v", "velocity.w"};
    for (int k = 0; k < 3; ++k) {
        MField f = frame.get_field(names[k]);
        std::shared_ptr<FieldT<float>> grid = f.valid() ? f.cpu_ptr() : nullptr;
        if (!grid || grid->empty()) {
            // A missing first channel is taken as a frame without velocity, an ordinary case; a
            // gap after it means an incomplete set, which is an error.
            if (k == 0) return false;
            throw Exception(std::string("Empty field: ") + names[k], __FILE__, __LINE__, "velocity_channels");
        }
        out[k] = std::move(grid);
    }
    return true;
}

}  // namespace nbx
