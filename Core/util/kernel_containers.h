#pragma once
// The ten kernel containers: every kernel unit (*.cu) of the system and the
// kernels it holds, in registration order. Under nvcc each unit is a fat
// binary that the toolkit registers with the runtime when the library loads;
// on the CPU-backed runtime a kernel becomes known through its typed entry.
// This list is the system's own record of what exists: each entry carries
// the kernel's address (its key for the runtime and the attribute cache) and
// a typed attribute query, and referring to every unit's container keeps
// all ten units linked in.
//
// A unit lists the kernels its launchers launch. Kernels that no launcher of
// the system launches are not built.
#include <cuda_runtime.h>

#include <string>
#include <vector>

#include "Core/math/grid/cuda_launch_config.h"

namespace nbx {

struct KernelEntry {
    std::string name;            // as declared, e.g. "nbx::axpy_d"
    const void* address;         // the launch entry
    KernelAttributeQuery query;  // cudaFuncGetAttributes through the typed entry
};

struct KernelContainer {
    int index;         // registration order, 0 to 9
    std::string unit;  // the kernel unit, without extension
    std::vector<KernelEntry> kernels;
};

template <class... P>
KernelEntry kernel_entry(std::string name, void (*kernel)(P...)) {
    return KernelEntry{std::move(name), reinterpret_cast<const void*>(kernel),
                       attribute_query_of(kernel)};
}

// The ten containers in registration order, made once.
const std::vector<const KernelContainer*>& kernel_containers();

// Each unit's container, defined in the unit, in registration order:
//   0 Core/math/cuda_field_kernels            5 Core/simulation/cuda_advection
//   1 Core/math/cuda_multigrid_kernels        6 Core/simulation/cuda_fluid_tools3d_kernels
//   2 Core/util/cuda_container_2 (none)       7 Core/util/cuda_container_7 (none)
//   3 Core/math/cuda_rational_spline_kernels  8 Core/rendering/cuda_pixel_filter_kernels
//   4 Core/math/cuda_wavelet_noise_kernels    9 Core/rendering/cuda_sampler_kernels
const KernelContainer& field_kernels_container();
const KernelContainer& multigrid_kernels_container();
const KernelContainer& kernelless_container_2();
const KernelContainer& rational_spline_kernels_container();
const KernelContainer& wavelet_noise_kernels_container();
const KernelContainer& advection_kernels_container();
const KernelContainer& fluid_tools3d_kernels_container();
const KernelContainer& kernelless_container_7();
const KernelContainer& pixel_filter_kernels_container();
const KernelContainer& sampler_kernels_container();

}  // namespace nbx
