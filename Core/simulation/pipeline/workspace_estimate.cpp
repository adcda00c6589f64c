#include "Core/simulation/pipeline/workspace_estimate.h"

#include <algorithm>
#include <limits>
#include <locale>
#include <sstream>

#include "Core/util/common/text_util.h"

namespace nbx {

namespace {

// Counts whose product passes 64 bits give the largest 64-bit number: the
// estimate of a grid far too large for any machine stays far too large.
uint64_t times(uint64_t a, uint64_t b) {
    const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
    return p > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(p);
}

}  // namespace

int64_t cells_along(const IntBox& box, int axis) {
    if (box.empty()) return 0;
    const int32_t lo = axis == 0 ? box.min.x : axis == 1 ? box.min.y : box.min.z;
    const int32_t hi = axis == 0 ? box.max.x : axis == 1 ? box.max.y : box.max.z;
    return int64_t{hi} - lo + 1;
}

CellCounts padded_field_cells(const CellCounts& n) {
    CellCounts p{2, 2, 2};
    if (n.x <= n.y && n.x <= n.z) {
        p.x = 3;
    } else if (n.y <= n.z) {
        p.y = 3;
    } else {
        p.z = 3;
    }
    return {std::max<int64_t>(n.x, 0) + p.x, std::max<int64_t>(n.y, 0) + p.y, std::max<int64_t>(n.z, 0) + p.z};
}

WorkspaceFields workspace_fields(const ChannelNameSet& simulated, const ChannelNameSet& cached, bool low_memory,
                                 bool gpu, bool sol, bool upres) {
    const bool cpu_solids = !gpu && !upres && sol;
    const uint64_t O = cpu_solids ? 7 : 3;
    // Back-trace buffers, CPU runs only: one set of three fields (a single
    // channel's departure points), two sets while several channels share
    // their departure and forward points; the velocity's two fields of
    // limiter ranges, one component at a time, fit in either.
    const uint64_t traces = gpu || low_memory ? 0 : (!upres && simulated.size() > 1 ? 6 : 3);
    const uint64_t Q = 2 + traces;
    const uint64_t M = Q + (gpu ? 0 : 3) + (upres ? 0 : 3);
    const uint64_t U = upres ? 6 : 0;
    const uint64_t P = cpu_solids ? 5 : 0;
    const uint64_t G = upres ? 0 : (sol ? 3 : 0) + (gpu && sol ? 6 : 5);
    const bool texture = simulated.count("texture.u") != 0;
    const uint64_t T = texture ? 2 : (upres ? 3 : 0);

    WorkspaceFields fields;
    fields.working = simulated.size() + O + std::max({M, U, P, G}) + T;
    if (texture && cached.count("texture.u")) fields.stored += 2;
    if (cached.count("velocity.u")) fields.stored += 3;
    if (sol && cached.count("solid")) fields.stored += 1;
    for (const std::string& name : simulated) fields.stored += cached.count(name);
    return fields;
}

uint64_t estimate_workspace_bytes(const CellCounts& n, const ChannelNameSet& simulated, const ChannelNameSet& cached,
                                  bool low_memory, bool gpu, bool sol, bool upres, uint64_t& frame_bytes) {
    const CellCounts p = padded_field_cells(n);
    const uint64_t field = times(times(times(4, uint64_t(p.x)), uint64_t(p.y)), uint64_t(p.z));
    const WorkspaceFields fields = workspace_fields(simulated, cached, low_memory, gpu, sol, upres);
    frame_bytes = times(fields.stored, field);
    return times(low_memory ? fields.working : fields.working + fields.stored, field);
}

std::string workspace_beyond_machine(uint64_t workspace, uint64_t machine_bytes, const CellCounts& grid,
                                     double voxel_size, int32_t upres_factor) {
    if (machine_bytes == 0 || workspace <= machine_bytes) return std::string();
    const auto length = [](double metres) {
        std::ostringstream s;
        s.imbue(std::locale::classic());
        s << metres * 100.0;
        return s.str();
    };
    const std::string cells =
        std::to_string(grid.x) + " x " + std::to_string(grid.y) + " x " + std::to_string(grid.z) + " cells";
    const std::string needs = "The simulation needs up to " + format_si(workspace, "B", 2) + " of memory for ";
    const std::string beyond = ", more than this machine's memory and swap together (" +
                               format_si(machine_bytes, "B", 2) + "), so it cannot run here.";
    if (upres_factor > 0)
        return needs + "the container's " + cells + " at the upres's voxel size of " + length(voxel_size) +
               " cm (the source's " + length(voxel_size * upres_factor) + " cm refined " +
               std::to_string(upres_factor) + " times finer)" + beyond +
               " Make the upres factor smaller (half the factor needs an eighth of the memory) or the container "
               "smaller.";
    return needs + "the container's " + cells + " at the voxel size of " + length(voxel_size) + " cm" + beyond +
           " The voxel size is in centimetres, the scene's unit: make it larger (twice as large needs an eighth of "
           "the memory) or the container smaller.";
}

}  // namespace nbx
