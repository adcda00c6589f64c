// Registrations of the 2023 build made while the library is loaded: the
// module of the host's component system with the frameworks it uses, the
// container's render-object component, and the viewport-render domain the
// module adds when the host initialises it.

#include <memory>

#include "C4D/drawport/d3d/fluid_container_renderer.h"
#include "nbxsdk/maxon.h"

namespace nbx {
namespace {

std::unique_ptr<maxon::ViewportRenderObjectBaseInterface> make_container_renderer() {
    return std::make_unique<FluidContainerRenderer>();
}

// Held for the life of the module.
std::shared_ptr<maxon::DomainRef> g_viewport_domain;

maxon::Result add_viewport_domain() {
    g_viewport_domain = maxon::AddDomain("com.korvex.viewport", "c4d");
    return g_viewport_domain ? maxon::Result::Ok() : maxon::Result::Error("AddDomain failed");
}

maxon::ModuleDeclaration nimbrel_module() {
    maxon::ModuleDeclaration m;
    m.id = "com.korvex.nimbrel";
    for (const char* name :
         {"net.maxon.c4d.cinema.framework", "net.maxon.core.framework", "net.maxon.crypt.framework",
          "net.maxon.drawport.framework", "net.maxon.drawport_functioncache.framework",
          "net.maxon.drawport_misc.framework", "net.maxon.drawport_selector.framework", "net.maxon.geom.framework",
          "net.maxon.image.framework", "net.maxon.math.framework", "net.maxon.mesh_misc.framework",
          "net.maxon.python.framework", "net.maxon.viewport_nodegraph.framework",
          "net.maxon.viewport_render.framework"})
        m.frameworks.push_back(maxon::Id(name));
    return m;
}

const bool g_module_declared = maxon::DeclareModule(&g_viewport_domain, nimbrel_module());
const bool g_component_registered = maxon::RegisterComponentClass(maxon::REGISTRY_RENDER_OBJECT_CLASSES,
                                                                  kContainerRenderObjectId, &make_container_renderer);
const bool g_domain_initialiser = maxon::AddModuleInitialiser(&g_viewport_domain, &add_viewport_domain);

}  // namespace

// For tests: whether the load-time registrations succeeded.
bool viewport_registrations_made() { return g_module_declared && g_component_registered && g_domain_initialiser; }

}  // namespace nbx
