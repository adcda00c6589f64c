#pragma once
// The calls the host, another plug-in or an outside renderer make into us.
// An exception must never leave such a call: the caller is not our code and
// a real host ends the process on one. Every entry runs its body through
// guard_entry, which logs what was thrown and answers the entry's failure.
//
//   Int32 VolumeRenderer::Execute(BaseVideoPost* node, VideoPostStruct* vps) {
//       return guard_entry("VolumeRenderer::Execute()", RENDERRESULT_USERBREAK,
//                          [&] { return execute(node, vps); });
//   }
#include <type_traits>

namespace nbx {

// Logs the exception being handled as "Exception during <what>: <text>"
// ("Unknown exception during <what>" when it is no standard exception).
// Call only inside a catch block; never throws.
void log_current_exception(const char* what) noexcept;

// body() or, when it throws, `failure` after logging once.
template <class Body>
std::invoke_result_t<Body&> guard_entry(const char* entry, std::invoke_result_t<Body&> failure,
                                        Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        log_current_exception(entry);
    }
    return failure;
}

// For entries that answer nothing.
template <class Body>
void guard_entry(const char* entry, Body&& body) noexcept {
    try {
        body();
    } catch (...) {
        log_current_exception(entry);
    }
}

}  // namespace nbx
