#include "Core/util/system/fault_point.h"

#ifdef NBX_FAULT_POINTS
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#endif

namespace nbx {

void fault_point([[maybe_unused]] const char* name) {
#ifdef NBX_FAULT_POINTS
    const char* armed = std::getenv("NBX_FAULT_POINT");
    if (armed && std::strcmp(armed, name) == 0) ::kill(::getpid(), SIGKILL);
#endif
}

}  // namespace nbx
