// Wavelet noise kernel unit. No launcher of the system runs a kernel of this
// unit, so it holds none.
#include "Core/util/kernel_containers.h"

namespace nbx {

const KernelContainer& wavelet_noise_kernels_container() {
    static const KernelContainer container{4, "Core/math/cuda_wavelet_noise_kernels", {}};
    return container;
}

}  // namespace nbx
