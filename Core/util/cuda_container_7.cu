// A kernel unit without kernels: registered like the others, launched never.
#include "Core/util/kernel_containers.h"

namespace nbx {

const KernelContainer& kernelless_container_7() {
    static const KernelContainer container{7, "Core/util/cuda_container_7", {}};
    return container;
}

}  // namespace nbx
