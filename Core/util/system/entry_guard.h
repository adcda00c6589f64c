#pragma once
// The calls the host, another plug-in or an outside renderer make into us.
// An exception must never leave such a call: the caller is not our code and
// a real host ends the process on one. Every entry runs its body through
// guard_entry, which logs what was thrown and answers the entry's failure.
//
//   Int32 VolumeRenderer::Execute(BaseVideoPost* node, VideoPostStruct* vps) {
//       return guard_entry({"VolumeRenderer::Execute()", "The volume renderer could not render ..."},
//                          RENDERRESULT_USERBREAK, [&] { return execute(node, vps); });
//   }
#include <string>
#include <type_traits>

namespace nbx {

// The console's words for the failure of a step a user does not know by
// itself.
inline constexpr const char* kInternalStepFailed = "An internal step failed";

// An operation as a handler names it: by its code name for the log
// ("lib_nbl_shader()"), and in the console's words for its failure, as a
// user knows what failed ("A request of another plug-in to the fluid
// containers failed"); by default, an internal step.
struct Operation {
    Operation(const char* name, const char* words = kInternalStepFailed) : name(name), words(words) {}
    const char* name;
    const char* words;
};

// The exception being handled as the console says it after an operation's
// words: "<words>: <current_exception_user_text()>". Call only inside a
// catch block; never throws.
std::string failure_text(const std::string& words) noexcept;

// Logs the exception being handled as "Exception during <name>: <text>"
// ("Unknown exception during <name>" when it is no standard exception);
// the console shows failure_text(words). Call only inside a catch block;
// never throws.
void log_current_exception(const Operation& operation) noexcept;

// body() or, when it throws, `failure` after logging once.
template <class Body>
std::invoke_result_t<Body&> guard_entry(const Operation& entry, std::invoke_result_t<Body&> failure,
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
void guard_entry(const Operation& entry, Body&& body) noexcept {
    try {
        body();
    } catch (...) {
        log_current_exception(entry);
    }
}

}  // namespace nbx
