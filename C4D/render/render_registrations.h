#pragma once
// The start-up's rows that belong to rendering: the render effect (video
// post 1023164) and the renderer library (1023830) that other renderers
// and other copies of the plug-in look up.

#include "C4D/library/nbl_library.h"
#include "C4D/render/volume_renderer.h"

namespace nbx {

constexpr int kNblLibraryId = NBL_LIBRARY_ID;

}  // namespace nbx
