// Advection kernel unit: the kernels of the advection launchers (semi-Lagrangian
// and MacCormack over the velocity textures). They join this container with
// their launchers.
#include "Core/util/kernel_containers.h"

namespace nbx {

const KernelContainer& advection_kernels_container() {
    static const KernelContainer container{5, "Core/simulation/cuda_advection", {}};
    return container;
}

}  // namespace nbx
