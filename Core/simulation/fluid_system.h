#pragma once
// Compute devices: the display names of devices and the processor label, and
// (from Core/util/compute_device.h) the binding of threads to the CPU or to
// one CUDA device with the fall-back to the CPU when a device runs out of
// memory. This is the device unit: fluid_system.cpp defines the binding too.
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "Core/util/compute_device.h"
#include "Core/util/common/exception.h"
#include "Core/util/system/system_util.h"

namespace nbx {

// For the device lists and the per-frame timing record: the processor label
// for the CPU (or an unbound thread), the CUDA name of a listed device, else
// "GPU " and the device number.
std::string device_display_name(uint64_t thread_id);
// Names of all CUDA devices in index order, queried on the first call of the
// process only. A failing query raises, and the names gathered so far (maybe
// none) are the list from then on.
std::vector<std::string> cuda_device_names();

// The processor label, built on the first call: the cleaned brand string,
// cores and logical processors, e.g. "Intel Core i7-8700K 6C/12T".
std::string cpu_label();

// ---- the pieces of the processor label, for tests ---------------------------------
struct CpuidRegisters {
    uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};
// The CPUID instruction for one leaf and sub-leaf; zeros for a leaf the
// processor does not have.
using CpuidFunction = std::function<CpuidRegisters(uint32_t leaf, uint32_t subleaf)>;
CpuidRegisters native_cpuid(uint32_t leaf, uint32_t subleaf);
// The label from a CPUID source and the number of logical processors.
std::string processor_label(const CpuidFunction& cpuid, int logical_processors);

}  // namespace nbx
