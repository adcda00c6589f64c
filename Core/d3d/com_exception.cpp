#include "Core/d3d/com_exception.h"

#include <cstdio>

namespace d3d {

namespace {

// The few codes this platform has a text for: the compiler's missing file
// (a Windows error wrapped in a result) and the common COM failures.
const char* known_text(HRESULT result) {
    switch (static_cast<uint32_t>(result)) {
        case 0x80070002u: return "The system cannot find the file specified.";
        case 0x8007000Eu: return "Not enough memory resources are available to complete this operation.";
        case 0x80070057u: return "The parameter is incorrect.";
        case 0x80004001u: return "Not implemented";
        case 0x80004005u: return "Unspecified error";
        default: return nullptr;
    }
}

}  // namespace

std::string result_text(HRESULT result) {
    if (const char* t = known_text(result)) return t;
    char buf[64];
    std::snprintf(buf, sizeof buf, "Failure with HRESULT of %08X", static_cast<unsigned>(result));
    return buf;
}

com_exception::com_exception(HRESULT result) : result_(result), text_(result_text(result)) {}

}  // namespace d3d
