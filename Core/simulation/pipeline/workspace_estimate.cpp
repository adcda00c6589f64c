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

namespace {

std::string centimetres(double metres) {
    std::ostringstream s;
    s.imbue(std::locale::classic());
    s << metres * 100.0;
    return s.str();
}

// "up to 2.50GB" of a need. A need past 64 bits was counted as the largest
// 64-bit number: it is more than that, not that.
std::string need_text(uint64_t bytes) {
    return (bytes == std::numeric_limits<uint64_t>::max() ? "more than " : "up to ") + format_si(bytes, "B", 2);
}

std::string cells_text(const CellCounts& n) {
    return std::to_string(n.x) + " x " + std::to_string(n.y) + " x " + std::to_string(n.z) + " cells";
}

// " at the voxel size of 0.25 cm", or an upres's refined size with the
// source's and the factor.
std::string voxel_text(const WorkspaceReckoning& w) {
    if (w.upres_factor > 0)
        return " at the upres's voxel size of " + centimetres(w.voxel_size) + " cm (the source's " +
               centimetres(w.voxel_size * w.upres_factor) + " cm refined " + std::to_string(w.upres_factor) +
               " times finer)";
    return " at the voxel size of " + centimetres(w.voxel_size) + " cm";
}

}  // namespace

std::string workspace_beyond_machine(const WorkspaceReckoning& w, uint64_t machine_bytes) {
    if (machine_bytes == 0 || w.first_bytes <= machine_bytes) return std::string();
    std::string cells;
    switch (w.first_domain) {
        case FirstDomain::Container:
            cells = "the container's " + cells_text(w.first);
            break;
        case FirstDomain::Emitters:
            cells = "the " + cells_text(w.first) + " its first frame takes around the emitters";
            break;
        case FirstDomain::RefinedFrame:
            cells = "the " + cells_text(w.first) + " of its first refined frame";
            break;
    }
    std::string text = "The simulation needs " + need_text(w.first_bytes) + " of memory for " + cells +
                       voxel_text(w) + ", more than this machine's memory and swap together (" +
                       format_si(machine_bytes, "B", 2) + "), so it cannot run here.";
    if (w.upres_factor > 0)
        return text + " Make the upres factor smaller (half the factor needs an eighth of the memory).";
    return text + " The voxel size is in centimetres, the scene's unit: make it larger (twice as large needs an "
                  "eighth of the memory) or the " +
           (w.first_domain == FirstDomain::Emitters ? "emitters" : "container") + " smaller.";
}

std::string workspace_question(const WorkspaceReckoning& w, uint64_t physical_bytes) {
    std::string text = "The simulation may need " + need_text(w.container_bytes) +
                       " of memory for the container's " + cells_text(w.container) + voxel_text(w) +
                       ", more than this machine's memory" +
                       (physical_bytes > 0 ? " (" + format_si(physical_bytes, "B", 2) + ")" : std::string());
    // A first frame with nothing in it (emitters that give off nothing yet,
    // a source frame that cannot be read) has no cells to name.
    const bool starts_empty = w.first.x <= 0 || w.first.y <= 0 || w.first.z <= 0;
    const std::string first = cells_text(w.first) + " (" + need_text(w.first_bytes) + ")";
    switch (w.first_domain) {
        case FirstDomain::Container:
            text += ".";
            break;
        case FirstDomain::Emitters:
            text += (starts_empty ? "; its domain starts empty" : "; its domain starts with the " + first +
                                                                     " around the emitters") +
                    " and grows only as far as the smoke and fire reach.";
            break;
        case FirstDomain::RefinedFrame:
            text += starts_empty ? "; each refined frame takes as many cells as its source frame holds."
                                 : "; its first refined frame takes " + first +
                                       ", and each later one as many as its source frame holds.";
            break;
    }
    if (w.upres_factor == 0)
        text += " The voxel size is in centimetres, the scene's unit: a larger one needs less (twice as large, an "
                "eighth of the memory).";
    return text;
}

}  // namespace nbx
