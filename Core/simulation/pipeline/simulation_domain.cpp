// The simulation domain: which box of container cells the channel fields
// cover. The emission grows it to take in the emitters; after the emission
// the adaptive domain is rebuilt from the modules' content (so it also
// shrinks); a fixed domain is the whole container. adaptContainer is the one
// writer of the domain box and re-grids every module when the box changes.
#include <algorithm>
#include <sstream>

#include "Core/simulation/fluid_system.h"
#include "Core/simulation/pipeline/simulation_pipeline_manager.h"
#include "Core/simulation/upres/upres_domain.h"
#include "Core/simulation/modules/velocity_field.h"
#include "Core/util/system/log.h"

namespace nbx {

namespace {

std::string bracketed(Int3 v) {
    return '[' + std::to_string(v.x) + ',' + std::to_string(v.y) + ',' + std::to_string(v.z) + ']';
}

IntBox grown(IntBox box, int32_t cells) {
    if (box.empty()) return box;
    box.min = Int3{box.min.x - cells, box.min.y - cells, box.min.z - cells};
    box.max = Int3{box.max.x + cells, box.max.y + cells, box.max.z + cells};
    return box;
}

// The cells an emission asks for: where the domain is fitted, a closed wall
// always bounds it on its side, so content resting on a closed floor is
// never cut off from it.
IntBox emission_request(const IntBox& cells, const SimulationSettings& s) {
    return s.fit_domain ? fit_to_closed_walls(cells, s) : cells;
}

// The domain a request gives outside an upres: an adaptive domain's request
// within the container, a fixed domain's whole container.
IntBox domain_of_request(const IntBox& requested, const SimulationSettings& s) {
    return s.adaptive_domain ? clamp_domain_request(requested, s.container_box) : s.container_box;
}

}  // namespace

Transform3d scale_affine_basis(const Transform3d& t, double factor) {
    Transform3d r = t;
    r.m.a0 = r.m.a0 * factor;
    r.m.a1 = r.m.a1 * factor;
    r.m.a2 = r.m.a2 * factor;
    return r;
}

IntBox clamp_domain_request(const IntBox& requested, const IntBox& container) {
    if (requested.empty() || container.empty()) return IntBox::empty_box();
    IntBox b;
    b.min = Int3{std::max(requested.min.x, container.min.x), std::max(requested.min.y, container.min.y),
                 std::max(requested.min.z, container.min.z)};
    b.max = Int3{std::min(requested.max.x, container.max.x), std::min(requested.max.y, container.max.y),
                 std::min(requested.max.z, container.max.z)};
    // A thinner domain is dropped until a request is large enough.
    const Int3 n = b.extent();
    if (b.empty() || std::min({n.x, n.y, n.z}) < kFewestDomainCells) return IntBox::empty_box();
    return b;
}

IntBox fit_to_closed_walls(IntBox r, const SimulationSettings& s) {
    if (r.empty()) return r;
    const IntBox& c = s.container_box;
    const int32_t open[6] = {s.open_x_min, s.open_x_max, s.open_y_min, s.open_y_max, s.open_z_min, s.open_z_max};
    int32_t* lo[3] = {&r.min.x, &r.min.y, &r.min.z};
    int32_t* hi[3] = {&r.max.x, &r.max.y, &r.max.z};
    const int32_t plane_min[3] = {c.min.x, c.min.y, c.min.z};
    const int32_t plane_max[3] = {c.max.x, c.max.y, c.max.z};
    for (int face = 0; face < 6; ++face) {
        if (open[face] != 0) continue;
        const int a = face / 2;
        const int32_t plane = face % 2 == 0 ? plane_min[a] : plane_max[a];
        *lo[a] = std::min(*lo[a], plane);
        *hi[a] = std::max(*hi[a], plane);
    }
    return r;
}

IntBox first_emission_domain(const IntBox& emitter_cells, const SimulationSettings& settings) {
    return domain_of_request(grown(emission_request(emitter_cells, settings), 1), settings);
}

void SimulationPipelineManager::includeBox(IntBox requested) {
    const IntBox r = emission_request(requested, params);
    fitBox.extend(r);
    IntBox request;
    if (params.domain_box.empty()) {
        request = first_emission_domain(requested, params);
    } else {
        // The emission never shrinks the domain; only the adaptation after
        // it does.
        request = params.domain_box;
        request.extend(r);
    }
    adaptContainer(request);
}

void SimulationPipelineManager::adaptDomain(double time_step, IntBox requested) {
    // Upres runs take their box from the source frame; without one the
    // domain stays as it is, unless the frame was there when the run began:
    // then the source changed under the run, which fails.
    if (params.upres) {
        requireUpresSourceFolder();
        IntBox request;
        if (upres_domain_request(params, request)) adaptContainer(request);
        else requireUpresSourceFrame(static_cast<int32_t>(params.current_time.frame + 1));
        return;
    }
    IntBox request = IntBox::empty_box();
    if (params.adaptive_domain) {
        request = fitBox;
        request.extend(requested);
        for (auto& module : modules) {
            IntBox content = IntBox::empty_box();
            module->contentBox(content);
            request.extend(content);
        }
        if (!request.empty()) {
            if (velocityField) velocityField->advectionBox(time_step, request);
            request = grown(request, 1);
        }
    }
    adaptContainer(request);
}

void SimulationPipelineManager::adaptContainer(IntBox& requested) {
    if (!params.upres) requested = domain_of_request(requested, params);
    const IntBox old = params.domain_box;
    if (requested == old || (requested.empty() && old.empty())) return;

    const Int3 n = requested.extent();
    log_message("Adapting container: " + bracketed(requested.min) + "->" + bracketed(requested.max) + " = " +
                    bracketed(n),
                1);
    Int3 offset{0, 0, 0};
    if (!old.empty() && !requested.empty()) {
        offset = Int3{requested.min.x - old.min.x, requested.min.y - old.min.y, requested.min.z - old.min.z};
    }
    params.domain_box = requested;
    for (auto& module : modules) module->domainChanged(offset);

    // The work fields keep their values at the same container cells; the
    // solid fields are rebuilt by the solids phase and are left alone.
    struct Grid {
        MField* field;
        Int3 size;
    } grids[] = {{&divergence, n},
                 {&forceU, Int3{n.x + 1, n.y, n.z}},
                 {&forceV, Int3{n.x, n.y + 1, n.z}},
                 {&forceW, Int3{n.x, n.y, n.z + 1}}};
    for (Grid& g : grids) {
        if (g.field->valid()) g.field->resize_with_offset(offset, g.size, 0.0f);
    }
}

}  // namespace nbx
