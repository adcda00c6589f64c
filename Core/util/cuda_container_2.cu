// A kernel unit without kernels: registered like the others, launched never.
#include "Core/util/kernel_containers.h"

namespace nbx {

const KernelContainer& kernelless_container_2() {
    static const KernelContainer container{2, "Core/util/cuda_container_2", {}};
    return container;
}

}  // namespace nbx
