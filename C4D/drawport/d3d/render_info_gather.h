#pragma once
// Fills a container's render info for one Direct3D viewport redraw from the
// container object, its parameters and its document.

#include "Core/d3d/container_render_info.h"
#include "c4d.h"

namespace nbx {

// Never throws: failures are logged ("ContainerRenderInfo: " + text) and
// the record keeps what was filled before. found_container is false for an
// object that is not a usable container.
void gather_container_render_info(BaseObject* object, ContainerRenderInfo& info);

// The transfer part alone (colour table, curve, value mapping, density
// scale) from the parameters.
void read_transfer(BaseDocument* doc, const BaseContainer& bc, ContainerRenderInfo& info);

}  // namespace nbx
