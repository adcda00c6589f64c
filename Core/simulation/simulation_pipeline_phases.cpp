// The phases the frame loop calls that have units of their own: the run
// preparation, the frame storage and restart state, the object update, the
// emission, the domain adaptation and the solids. Until those units are
// written, each phase here does only the part the loop relies on:
//   prepare: the container's settings, the time range and the run flags
//     (no cache directory, object groups, workspace check or saved state);
//   updateObjects: the whole object update (without its interactive
//     hand-over, which is the host's);
//   includeBox: the fit box only (the domain request is the domain
//     adaptation's);
//   adaptDomain: the upres runs' domain only (others keep theirs);
//   storeFrame, storeLastState, emitSources: nothing (no cache, no
//     emitters).
#include <algorithm>
#include <locale>
#include <sstream>

#include "Core/simulation/fluid_container.h"
#include "Core/simulation/simulation_object_group.h"
#include "Core/simulation/simulation_pipeline_manager.h"
#include "Core/simulation/upres_domain.h"
#include "Core/util/field_pool.h"
#include "Core/util/log.h"

namespace nbx {

bool SimulationPipelineManager::prepare() {
    stopAfterFrame.store(false, std::memory_order_relaxed);
    abortNow.store(false, std::memory_order_relaxed);
    clear_field_pools();

    FluidContainer& container = fluidContainer();
    container.getChannelSets(params.simulated_channels, params.cached_channels, params.upres);
    container.prepareUpres(params);
    container.getSimulationSettings(params, params);
    setTime(params.current_time, params.start_time);

    progress.start(static_cast<int>(params.start_time.frame), static_cast<int>(params.end_time.frame));
    firstFrame = true;

    if (runMode != 2) {
        while (params.resume_time.frame > params.current_time.frame) {
            advanceTime(params.current_time, Rational(1, 1));
        }
    }
    const Rational& rate = params.current_time.rate;
    params.frame_start_time = params.current_time.seconds() * params.time_scale;
    params.frame_step = Rational(rate.den, rate.num).to_double() * params.time_scale;
    frameCounter = static_cast<int32_t>(params.current_time.frame);
    progress.update(frameCounter, 0, 1, 0, 1);
    running = true;
    return true;
}

double SimulationPipelineManager::updateObjects() { return updateObjectsAt(params, params); }

double SimulationPipelineManager::updateObjectsAt(SimulationParameters& in, SimulationParameters& out) {
    Timer timer;
    timer.start();
    if (objectGroups) objectGroups->rebuild();
    objectUpdateTimings.rebuild = timer.restart();
    if (objectGroups) objectGroups->prepare();
    objectUpdateTimings.prepare = timer.restart();

    // The sub-step's share of what is left of the frame.
    const int32_t n = std::max(remainingSubsteps, 1);
    const Rational step = remainingFraction / Rational(n, 1);
    advanceTime(out.current_time, step);
    fluidContainer().getSimulationSettings(in, out);
    objectUpdateTimings.advance = timer.restart();

    if (objectGroups) objectGroups->finishUpdate();
    objectUpdateTimings.update = timer.restart();
    return objectUpdateTimings.update;
}

void SimulationPipelineManager::storeFrame() {}

void SimulationPipelineManager::storeLastState() {}

void SimulationPipelineManager::emitSources() {}

void SimulationPipelineManager::includeBox(IntBox requested) {
    IntBox r = requested;
    if (params.fit_domain && !r.empty()) {
        // A closed wall always bounds the domain on its side.
        const IntBox& c = params.container_box;
        const int32_t open[6] = {params.open_x_min, params.open_x_max, params.open_y_min,
                                 params.open_y_max, params.open_z_min, params.open_z_max};
        int32_t* lo[3] = {&r.min.x, &r.min.y, &r.min.z};
        int32_t* hi[3] = {&r.max.x, &r.max.y, &r.max.z};
        const int32_t cmin[3] = {c.min.x, c.min.y, c.min.z};
        const int32_t cmax[3] = {c.max.x, c.max.y, c.max.z};
        for (int face = 0; face < 6; ++face) {
            if (open[face] != 0) continue;
            const int a = face / 2;
            const int32_t plane = face % 2 == 0 ? cmin[a] : cmax[a];
            *lo[a] = std::min(*lo[a], plane);
            *hi[a] = std::max(*hi[a], plane);
        }
    }
    fitBox.extend(r);
}

void SimulationPipelineManager::adaptDomain(double, IntBox) {
    if (params.upres) {
        IntBox request;
        if (upres_domain_request(params, request)) adaptContainer(request);
    }
}

void SimulationPipelineManager::adaptContainer(IntBox& B) {
    const IntBox& container = params.container_box;
    if (!params.upres) {
        if (params.adaptive_domain) {
            B.min = Int3{std::max(B.min.x, container.min.x), std::max(B.min.y, container.min.y),
                         std::max(B.min.z, container.min.z)};
            B.max = Int3{std::min(B.max.x, container.max.x), std::min(B.max.y, container.max.y),
                         std::min(B.max.z, container.max.z)};
            const Int3 e = B.extent();
            if (B.empty() || std::min({e.x, e.y, e.z}) < 2) B = IntBox::empty_box();
        } else {
            B = container;
        }
    }
    IntBox& current = params.domain_box;
    if (B == current || (B.empty() && current.empty())) return;

    const Int3 n = B.empty() ? Int3{0, 0, 0} : B.extent();
    std::ostringstream line;
    line.imbue(std::locale::classic());
    line << "Adapting container: " << B.min << "->" << B.max << " = " << n;
    log_message(line.str(), 1);

    const Int3 offset =
        current.empty() || B.empty()
            ? Int3{0, 0, 0}
            : Int3{B.min.x - current.min.x, B.min.y - current.min.y, B.min.z - current.min.z};
    current = B;
    for (auto& m : modules) m->domainChanged(offset);
    const auto follow = [&](MField& f, Int3 size) {
        if (f.valid()) f.resize_with_offset(offset, size, 0.0f);
    };
    follow(divergence, n);
    follow(forceU, Int3{n.x + 1, n.y, n.z});
    follow(forceV, Int3{n.x, n.y + 1, n.z});
    follow(forceW, Int3{n.x, n.y, n.z + 1});
}

}  // namespace nbx
