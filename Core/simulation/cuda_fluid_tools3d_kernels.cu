// Fluid-tool kernel unit: the kernels of the fluid operator launchers
// (divergence, pressure gradient, solids, curl, confinement, forces, curl
// noise). They join this container with their launchers.
#include "Core/util/kernel_containers.h"

namespace nbx {

const KernelContainer& fluid_tools3d_kernels_container() {
    static const KernelContainer container{6, "Core/simulation/cuda_fluid_tools3d_kernels", {}};
    return container;
}

}  // namespace nbx
