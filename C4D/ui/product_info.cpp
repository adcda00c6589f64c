/*
 * Composes the start-up texts afresh on each call, reading memory through Linux's sysinfo.
 */
#include "C4D/ui/product_info.h"

#include <sys/sysinfo.h>

namespace nbx {

std::string product_banner() { return std::string("Nimbrel v1.0 Build 1486 ") + __DATE__; }

std::string product_notice() { return "(c) Korvex. All rights reserved."; }

std::optional<uint64_t> physical_memory_bytes() {
    struct sysinfo info {};
    if (::sysinfo(&info) != 0 || info.totalram == 0) return std::nullopt;
    // totalram counts units of mem_unit bytes; widening first keeps the product 64-bit where
    // unsigned long is 32.
    return static_cast<uint64_t>(info.totalram) * info.mem_unit;
}

std::optional<std::string> physical_memory_line() {
    const auto bytes = physical_memory_bytes();
    if (!bytes) return std::nullopt;
    // The shift rounds down: 17179869183 bytes reads 16383MB.
    return "Phys. mem: " + std::to_string(*bytes >> 20) + "MB";
}

}  // namespace nbx
