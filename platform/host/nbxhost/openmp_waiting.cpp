/*
 * Puts a default waiting policy into the process environment when neither variable is set.
 */
#include "openmp_waiting.h"

#include <cstdlib>

namespace nbx::host {

void choose_openmp_waiting() {
    if (std::getenv("OMP_WAIT_POLICY") || std::getenv("GOMP_SPINCOUNT")) return;
    setenv("OMP_WAIT_POLICY", "passive", 0);
}

}  // namespace nbx::host
