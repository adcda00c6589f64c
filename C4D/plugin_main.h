#pragma once
// The plug-in's entry points (PluginStart, PluginMessage, PluginEnd, declared
// by the host SDK) and the host-version gate they share.

namespace nbx {

// Whether this build may serve the running host. The 2023 build refuses
// hosts below 24111 and tells the user so for 24000 to 24110 (at every
// call); the R15 build serves 15000 to 19999 and says nothing.
bool check_host_version();

}  // namespace nbx
