#include "Core/util/random.h"

#include <random>

namespace nbx {

uint32_t random_uint32() {
    thread_local std::mt19937 engine(5489u);
    return static_cast<uint32_t>(engine());
}

}  // namespace nbx
