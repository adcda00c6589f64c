#pragma once
// A small owned-or-borrowed array of int32 (Core/math/types/dyn_array.h).
#include <cstdint>

#include "Core/math/types/dyn_array.h"

namespace nbx {

using IntArray = DynArray<int32_t>;

}  // namespace nbx
