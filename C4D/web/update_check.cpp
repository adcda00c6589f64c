#include "C4D/web/update_check.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <exception>
#include <map>
#include <optional>
#include <memory>
#include <stdexcept>
#include <utility>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>

#include "C4D/c4d_util.h"
#include "C4D/ui/wx_app.h"
#include "Core/util/system/log.h"
#include "Core/util/system/settings.h"
#include "Core/util/system/system_util.h"
#include "Core/util/common/text_util.h"
#include "c4d.h"

namespace nbx {

const char* const kUpdateServerUrl = "https://updates.korvex.com/nimbrel/check";
const char* const kLastUpdateCheckKey = "last_update_check";
const char* const kUpdateCheckTimeoutKey = "update_check_timeout";

namespace {

constexpr Int32 kHelpToolId = 1024833;
constexpr Int32 kUpdateCheckToolId = 1024925;

// What this build tells the server, in this order and exactly so: the
// server may rely on every value, the platform name included.
const std::pair<const char*, const char*> kBuildParameters[] = {
    {"operating_system", "windows"}, {"host_package", "c4d"}, {"host_package_version", "API_VERSION"},
    {"product", "nbl"},              {"edition", "professional"}, {"version", "1.0.1486"},
    {"version_major", "1"},          {"version_minor", "0"},      {"build", "1486"},
    {"revision", "1486"},
};

// A silent check asks at most once in this span.
const boost::posix_time::time_duration kThrottle = boost::posix_time::hours(24);

void tell(const std::string& caption, const std::string& text, unsigned icon) { ask_user(caption, text, 1 | icon); }

// The total time-out from the settings, in seconds, as a number or as its
// text: it may shorten a check (for a slow proxy, a test) but never lengthen
// it past the default, and the connection and low-speed limits never exceed
// it. A value that is no time at all leaves the defaults.
void apply_time_limit(WebServiceRequest& request, const Settings& settings) {
    WebServiceRequest::Limits limits;
    const std::optional<double> seconds = settings.get_number(kUpdateCheckTimeoutKey);
    if (!seconds || !(*seconds > 0)) {
        if (seconds || !settings.get_string(kUpdateCheckTimeoutKey, "").empty())
            log_message(std::string("Settings: \"") + kUpdateCheckTimeoutKey +
                            "\" is not a number of seconds greater than 0; the update check takes up to " +
                            std::to_string(limits.total_seconds) + " s",
                        2);
        return;
    }
    // Whole seconds, rounded up: a fraction never turns into no limit.
    const long total = *seconds >= static_cast<double>(limits.total_seconds)
                           ? limits.total_seconds
                           : static_cast<long>(std::ceil(*seconds));
    limits.total_seconds = total;
    limits.connect_seconds = std::min(limits.connect_seconds, total);
    limits.low_speed_seconds = std::min(limits.low_speed_seconds, total);
    request.set_limits(limits);
}

std::string value_of(const std::map<std::string, std::string>& reply, const char* key) {
    const auto it = reply.find(key);
    return it == reply.end() ? std::string() : it->second;
}

// Characters a path may keep in a file address; all others are escaped.
bool plain_in_address(unsigned char c) {
    return std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
}

class UpdateCheckTool : public CommandData {
public:
    Bool Execute(BaseDocument*) override {
        run_update_check(true);
        return true;
    }
    Int32 GetState(BaseDocument*) override { return CMD_ENABLED; }
};

class HelpTool : public CommandData {
public:
    Bool Execute(BaseDocument*) override {
        try {
            return GeOpenHTML(String(help_page_address()));
        } catch (const std::exception& e) {
            log_message(std::string("Cannot open the help page: ") + e.what(), 3);
            return false;
        }
    }
    Int32 GetState(BaseDocument*) override { return CMD_ENABLED; }
};

}  // namespace

std::string download_refusal(const std::string& url) {
    static const std::string scheme = "https://";
    if (url.size() <= scheme.size()) return "is not https";
    for (size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return "is not https";
    // The address goes to the desktop as it stands, and the user is shown
    // what is opened: no bytes a browser or a terminal would read otherwise.
    if (!is_valid_utf8(url)) return "is not valid UTF-8";
    if (url.find(' ') != std::string::npos || printable_utf8(url) != url)
        return "holds a space or a control character";
    return std::string();
}

void offer_update_download(const std::string& download_url, const std::string& version_name) {
    // The name comes from the server as it stands; the host shows questions
    // on a terminal too, where an escape sequence would act.
    const std::string name = printable_utf8(version_name);
    const std::string what = name.empty() ? std::string("An update") : "Update " + name;
    const int answer = ask_user("Update available", what + " is available.\nDo you want to download it now?",
                                4 | 8 | kIconInformation);
    // The host opens addresses on the user's desktop (and shows what it
    // opened), as it does for the help page.
    if (answer == kAnswerYes) GeOpenHTML(String(download_url));
}

void post_update_check(WebServiceRequest& request, bool manual) {
    if (!is_main_thread()) return;
    try {
        const std::shared_ptr<Settings> settings = Settings::instance();
        const boost::posix_time::ptime now = boost::posix_time::second_clock::universal_time();
        if (!manual) {
            const auto last = settings->get_date(kLastUpdateCheckKey);
            if (last && now <= *last + kThrottle) return;
        }
        // Stored before asking, so a check that fails or hangs counts too.
        settings->set_date(kLastUpdateCheckKey, now);
        settings->save();
        apply_time_limit(request, *settings);

        request.request(kUpdateServerUrl);
        const std::map<std::string, std::string> reply = request.response();
        const std::string download_url = value_of(reply, "download_url");
        if (!download_url.empty()) {
            const std::string refusal = download_refusal(download_url);
            if (refusal.empty()) {
                offer_update_download(download_url, value_of(reply, "version_name"));
                return;
            }
            log_message("Update offer ignored: its download address " + refusal, 1);
        }
        if (manual) tell("No update available", "You are using the latest version.", kIconInformation);
    } catch (const std::exception& e) {
        if (manual) tell("Error", std::string("Failed to check for updates. Error:\n") + e.what(), kIconError);
    } catch (...) {
        if (manual) tell("Error", "Failed to check for updates.", kIconError);
    }
}

void check_for_updates(std::optional<WebServiceRequest>& storage, bool manual) {
    storage.emplace();
    for (const auto& [name, value] : kBuildParameters) storage->add(name, value);
    post_update_check(*storage, manual);
}

bool run_update_check(bool manual) {
    try {
        std::optional<WebServiceRequest> request;
        check_for_updates(request, manual);
        return true;
    } catch (const std::exception& e) {
        log_message(std::string("Update check failed: ") + e.what(), 3);
    } catch (...) {
        log_message("Update check failed", 3);
    }
    return false;
}

std::string help_page_address() {
    // The plug-in may have been loaded by a relative path; an address needs
    // the whole one.
    const std::string path =
        boost::filesystem::absolute(
            (GeGetPluginPath() + Filename("res") + Filename("help") + Filename("index.html")).GetString().Utf8())
            .lexically_normal()
            .string();
    std::string address = "file://";
    for (const char c : path) {
        const auto u = static_cast<unsigned char>(c);
        if (plain_in_address(u)) {
            address += c;
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", u);
            address += escaped;
        }
    }
    return address;
}

bool register_help_tool() {
    return register_named_command(kHelpToolId, 10062, "icon_help.png",
                                  []() -> CommandData* { return new HelpTool(); });
}

bool register_update_check_tool() {
    return register_named_command(kUpdateCheckToolId, 10069, "icon_update.png",
                                  []() -> CommandData* { return new UpdateCheckTool(); });
}

}  // namespace nbx
