#pragma once
// The product's name, version and build date as the start-up report and
// the log banner show them, and the machine's physical memory line.

#include <cstdint>
#include <optional>
#include <string>

namespace nbx {

// "Nimbrel v1.0 Build 1486 Sep  9 2022": the product banner and the date the
// plug-in was compiled, in the compiler's date form.
std::string product_banner();
// The notice line of the start-up report naming the maker.
std::string product_notice();

// Total physical memory in bytes, when the operating system reports it.
std::optional<uint64_t> physical_memory_bytes();
// "Phys. mem: 16384MB" (whole MiB), or nothing without a memory report.
std::optional<std::string> physical_memory_line();

}  // namespace nbx
