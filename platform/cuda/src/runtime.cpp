/*
 * Turns runtime error codes into names and texts by searching one constant table, without touching
 * any device state.
 */
#include <cuda_runtime.h>

namespace {

struct ErrorInfo {
    cudaError_t code;
    const char* name;
    const char* text;
};

// Texts as the CUDA runtime documents them.
constexpr ErrorInfo kErrors[] = {
    {cudaSuccess, "cudaSuccess", "no error"},
    {cudaErrorInvalidValue, "cudaErrorInvalidValue", "invalid argument"},
    {cudaErrorMemoryAllocation, "cudaErrorMemoryAllocation", "out of memory"},
    {cudaErrorInitializationError, "cudaErrorInitializationError", "initialization error"},
    {cudaErrorInsufficientDriver, "cudaErrorInsufficientDriver",
     "CUDA driver version is insufficient for CUDA runtime version"},
    {cudaErrorNoDevice, "cudaErrorNoDevice", "no CUDA-capable device is detected"},
    {cudaErrorInvalidDevice, "cudaErrorInvalidDevice", "invalid device ordinal"},
    {cudaErrorIllegalAddress, "cudaErrorIllegalAddress",
     "an illegal memory access was encountered"},
    {cudaErrorLaunchFailure, "cudaErrorLaunchFailure", "unspecified launch failure"},
    {cudaErrorUnknown, "cudaErrorUnknown", "unknown error"},
};

// Returns the first match, or null for a code that is not listed; both callers must handle the
// null.
const ErrorInfo* find(cudaError_t e) {
    for (const auto& info : kErrors)
        if (info.code == e) return &info;
    return nullptr;
}

}  // namespace

const char* cudaGetErrorString(cudaError_t error) {
    const ErrorInfo* info = find(error);
    // Codes such as cudaErrorNotSupported, which cudaMalloc3DArray can return, are not in the
    // table and get this text.
    return info ? info->text : "unrecognized error code";
}

const char* cudaGetErrorName(cudaError_t error) {
    const ErrorInfo* info = find(error);
    // An unlisted code shares its name with the real cudaErrorUnknown, so only the text tells the
    // two apart.
    return info ? info->name : "cudaErrorUnknown";
}
