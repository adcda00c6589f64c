#pragma once
#include "Core/util/common/timer.h"

namespace nbx {

// The log clock, started when the library is loaded.
const Timer& load_timer();

}  // namespace nbx
