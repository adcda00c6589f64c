// Sampler kernel unit. No launcher of the system runs a kernel of this
// unit, so it holds none.
#include "Core/util/kernel_containers.h"

namespace nbx {

const KernelContainer& sampler_kernels_container() {
    static const KernelContainer container{9, "Core/rendering/cuda_sampler_kernels", {}};
    return container;
}

}  // namespace nbx
