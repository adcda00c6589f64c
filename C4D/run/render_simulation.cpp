#include "C4D/run/render_simulation.h"

#include <mutex>

namespace nbx {

namespace {
RenderSimulationFactory& factory() {
    static RenderSimulationFactory f;
    return f;
}
}  // namespace

// Installed once at start-up, before any render.
void set_render_simulation_factory(RenderSimulationFactory f) { factory() = std::move(f); }
const RenderSimulationFactory& render_simulation_factory() { return factory(); }

}  // namespace nbx
