#pragma once
// The start-up's rows that belong to rendering: the render effect (video
// post 1023164) and the renderer library (1023830) that other renderers
// and other copies of the plug-in look up.
//
// Until the render effect and the library are built, the effect registers
// under its id and name as a plain node (scenes holding it load; nothing
// renders) and the library installs its table with its entries empty, so a
// second copy of the plug-in still finds it taken and declines to start.

namespace nbx {

constexpr int kNblLibraryId = 1023830;

// False when the effect's name resource is empty or the host refuses it.
bool register_volume_renderer();
bool register_nbl_library();

}  // namespace nbx
