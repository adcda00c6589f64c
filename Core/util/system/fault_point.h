#pragma once
// Named points where a test can have the process killed, as a power cut or
// SIGKILL would end it, to show that what is on disk at that moment is
// still sound. Only test builds (NBX_FAULT_POINTS) read the environment
// variable NBX_FAULT_POINT; elsewhere a point does nothing.
namespace nbx {

// Ends the process at once with SIGKILL when NBX_FAULT_POINT names `name`.
void fault_point(const char* name);

}  // namespace nbx
