#include "Core/util/kernel_containers.h"

namespace nbx {

const std::vector<const KernelContainer*>& kernel_containers() {
    static const std::vector<const KernelContainer*> containers = {
        &field_kernels_container(),         &multigrid_kernels_container(),
        &kernelless_container_2(),          &rational_spline_kernels_container(),
        &wavelet_noise_kernels_container(), &advection_kernels_container(),
        &fluid_tools3d_kernels_container(), &kernelless_container_7(),
        &pixel_filter_kernels_container(),  &sampler_kernels_container(),
    };
    return containers;
}

namespace {

// Registration at load, as the toolkit registers its fat binaries: the list
// is complete before any thread of the system can ask for it.
[[maybe_unused]] const bool g_registered = (kernel_containers(), true);

}  // namespace

}  // namespace nbx
