/*
 * Translates runtime error codes into names and texts, and reports the error recorded for a
 * thread. The lookups share one constant table, searched linearly, so they take no lock and their
 * strings stay valid for the whole run. The error queries ask the thread's current device first:
 * one marked broken, as a failed kernel launch leaves it, answers with its sticky code. Otherwise
 * the last recorded error comes back, and the clearing query also resets it to success.
 */
#include "state.h"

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
    {cudaErrorCudartUnloading, "cudaErrorCudartUnloading", "driver shutting down"},
    {cudaErrorInvalidConfiguration, "cudaErrorInvalidConfiguration",
     "invalid configuration argument"},
    {cudaErrorInvalidPitchValue, "cudaErrorInvalidPitchValue", "invalid pitch argument"},
    {cudaErrorInvalidChannelDescriptor, "cudaErrorInvalidChannelDescriptor",
     "invalid channel descriptor"},
    {cudaErrorInvalidMemcpyDirection, "cudaErrorInvalidMemcpyDirection",
     "invalid copy direction for memcpy"},
    {cudaErrorInsufficientDriver, "cudaErrorInsufficientDriver",
     "CUDA driver version is insufficient for CUDA runtime version"},
    {cudaErrorInvalidDeviceFunction, "cudaErrorInvalidDeviceFunction", "invalid device function"},
    {cudaErrorNoDevice, "cudaErrorNoDevice", "no CUDA-capable device is detected"},
    {cudaErrorInvalidDevice, "cudaErrorInvalidDevice", "invalid device ordinal"},
    {cudaErrorAlreadyMapped, "cudaErrorAlreadyMapped", "resource already mapped"},
    {cudaErrorNotMapped, "cudaErrorNotMapped", "resource not mapped"},
    {cudaErrorInvalidGraphicsContext, "cudaErrorInvalidGraphicsContext",
     "invalid OpenGL or DirectX context"},
    {cudaErrorInvalidResourceHandle, "cudaErrorInvalidResourceHandle", "invalid resource handle"},
    {cudaErrorIllegalAddress, "cudaErrorIllegalAddress",
     "an illegal memory access was encountered"},
    {cudaErrorLaunchOutOfResources, "cudaErrorLaunchOutOfResources",
     "too many resources requested for launch"},
    {cudaErrorLaunchTimeout, "cudaErrorLaunchTimeout", "the launch timed out and was terminated"},
    {cudaErrorAssert, "cudaErrorAssert", "device-side assert triggered"},
    {cudaErrorLaunchFailure, "cudaErrorLaunchFailure", "unspecified launch failure"},
    {cudaErrorNotSupported, "cudaErrorNotSupported", "operation not supported"},
    {cudaErrorUnknown, "cudaErrorUnknown", "unknown error"},
};

// Null means the code is not in the table; each caller supplies its own fallback.
const ErrorInfo* find(cudaError_t e) {
    for (const auto& info : kErrors)
        if (info.code == e) return &info;
    return nullptr;
}

}  // namespace

const char* cudaGetErrorString(cudaError_t error) {
    const ErrorInfo* info = find(error);
    return info ? info->text : "unrecognized error code";
}

// An unlisted code gets the same name as the listed cudaErrorUnknown, although cudaGetErrorString
// words the two differently.
const char* cudaGetErrorName(cudaError_t error) {
    const ErrorInfo* info = find(error);
    return info ? info->name : "cudaErrorUnknown";
}

namespace {

// A broken device keeps reporting its error; anything else is handed out once.
cudaError_t last_error(bool clear) {
    using namespace cudaemu::detail;
    if (cudaError_t e = enter(clear ? Call::GetLastError : Call::PeekAtLastError)) return e;
    ThreadState& t = thread_state();
    State& s = state();
    {
        // break_device in launch.cpp writes sticky under this same mutex. A device index that is
        // negative or past the list skips the lookup, and the thread's own error is used.
        std::lock_guard lock(s.mutex);
        if (t.device >= 0 && t.device < static_cast<int>(s.devices.size()) &&
            s.devices[t.device].sticky != cudaSuccess)
            return s.devices[t.device].sticky;
    }
    const cudaError_t e = t.last;
    // A sticky error returns earlier, so it leaves t.last in place even for the clearing query.
    // With t.last at cudaErrorInvalidValue, peeking leaves it there, while clearing returns it and
    // stores cudaSuccess.
    if (clear) t.last = cudaSuccess;
    return e;
}

}  // namespace

cudaError_t cudaGetLastError(void) { return last_error(true); }
cudaError_t cudaPeekAtLastError(void) { return last_error(false); }
