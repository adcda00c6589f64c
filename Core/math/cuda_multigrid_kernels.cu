// Multigrid kernel unit: the kernels of the GPU multigrid launchers (red-black
// relaxation, restriction, prolongation). They join this container with
// their launchers.
#include "Core/util/kernel_containers.h"

namespace nbx {

const KernelContainer& multigrid_kernels_container() {
    static const KernelContainer container{1, "Core/math/cuda_multigrid_kernels", {}};
    return container;
}

}  // namespace nbx
