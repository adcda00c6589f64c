#pragma once
// The two menu commands that reach the maker on the web: the help page and
// the update check, which asks the maker's update server whether a newer
// build exists and offers its download.
#include <optional>
#include <string>

#include "C4D/web/web_service_request.h"

namespace nbx {

// The maker's update server.
extern const char* const kUpdateServerUrl;
// Settings keys: the time of the last check, and the total time-out of a
// check in seconds, a number or its text (it shortens the request's own
// default, never lengthens it).
extern const char* const kLastUpdateCheckKey;
extern const char* const kUpdateCheckTimeoutKey;

// Makes the request in `storage` with this build's parameters and runs the
// check with it; the caller destroys the request afterwards.
void check_for_updates(std::optional<WebServiceRequest>& storage, bool manual);
// The check on the main thread (elsewhere it does nothing). A silent
// (non-manual) check asks at most once per 24 hours and shows only an
// offer; a manual one always asks and says what came of it.
void post_update_check(WebServiceRequest& request, bool manual);
// Asks whether to download the update; on Yes opens the address. Control
// characters of the version name are left out of the question.
void offer_update_download(const std::string& download_url, const std::string& version_name);
// Only an HTTPS address may be offered: anything else (file:, plain http,
// other schemes) would hand the browser whatever the reply names. The
// reason an address is refused ("is not https", "is not valid UTF-8",
// "holds a space or a control character"), or "" when it may be offered.
std::string download_refusal(const std::string& url);

// Runs a whole check and releases its request; false (and a log line) when
// the request could not even be made.
bool run_update_check(bool manual);

// The address of the help page: a page among the plug-in's resources.
std::string help_page_address();

bool register_help_tool();
bool register_update_check_tool();

}  // namespace nbx
