// Pixel-filter kernel unit. No launcher of the system runs a kernel of this
// unit, so it holds none.
#include "Core/util/kernel_containers.h"

namespace nbx {

const KernelContainer& pixel_filter_kernels_container() {
    static const KernelContainer container{8, "Core/rendering/cuda_pixel_filter_kernels", {}};
    return container;
}

}  // namespace nbx
