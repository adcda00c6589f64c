#include "C4D/web/web_service_request.h"

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "Core/util/system/entry_guard.h"
#include "Core/util/system/log.h"
#include "Core/util/common/text_util.h"
#include "nbxfiles/read_only.h"

namespace nbx {

namespace {

// libcurl's global set-up is not safe to run beside other threads, so it
// runs once while the plug-in library loads. The library stays loaded
// until the process ends, so nothing undoes it.
const bool g_curl_ready = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK;

[[noreturn]] void fail(CURLcode code) { throw std::runtime_error(curl_easy_strerror(code)); }

template <typename T>
void set(CURL* handle, CURLoption option, T value) {
    const CURLcode code = curl_easy_setopt(handle, option, value);
    if (code != CURLE_OK) fail(code);
}

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// The lower-case spelling wins, as in every other program that reads them.
std::string proxy_variable(const char* lower, const char* upper) {
    std::string value = environment(lower);
    return value.empty() ? environment(upper) : value;
}

struct Escaped {
    char* text;
    ~Escaped() { curl_free(text); }
};

}  // namespace

WebServiceRequest::WebServiceRequest() {
    (void)g_curl_ready;
    handle_ = curl_easy_init();
    if (!handle_) throw std::runtime_error("Failed to initialize CURL");
    try {
        set(handle_, CURLOPT_WRITEDATA, static_cast<void*>(this));
        set(handle_, CURLOPT_WRITEFUNCTION, &WebServiceRequest::write_body);
        set(handle_, CURLOPT_FOLLOWLOCATION, 1L);
        // Only HTTPS, on the first address and on every redirect: a reply
        // must never come from a plain connection or another scheme.
        set(handle_, CURLOPT_PROTOCOLS_STR, "https");
        set(handle_, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        set(handle_, CURLOPT_MAXREDIRS, kMaxRedirects);
        set(handle_, CURLOPT_SSL_VERIFYPEER, 1L);
        set(handle_, CURLOPT_SSL_VERIFYHOST, 2L);
        // A proxy gets only credentials written into its own address; the
        // user's log-on is never offered on their behalf.
        set(handle_, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
        // Time-outs by signal are unsafe in a host with many threads.
        set(handle_, CURLOPT_NOSIGNAL, 1L);
        // A reply that announces more than the cap is refused before its
        // body arrives; one without a length is cut off by the write
        // callback.
        set(handle_, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxReplyBytes));
        set_limits(limits_);
    } catch (...) {
        curl_easy_cleanup(handle_);
        throw;
    }
}

WebServiceRequest::~WebServiceRequest() { curl_easy_cleanup(handle_); }

void WebServiceRequest::set_limits(const Limits& limits) {
    limits_ = limits;
    set(handle_, CURLOPT_CONNECTTIMEOUT, limits.connect_seconds);
    set(handle_, CURLOPT_TIMEOUT, limits.total_seconds);
    set(handle_, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
    set(handle_, CURLOPT_LOW_SPEED_TIME, limits.low_speed_seconds);
}

size_t WebServiceRequest::write_body(char* data, size_t size, size_t count, void* self) {
    const size_t n = size * count;
    WebServiceRequest* request = static_cast<WebServiceRequest*>(self);
    if (n > kMaxReplyBytes - request->body_.size()) {
        request->too_large_ = true;
        return 0;   // libcurl aborts the transfer
    }
    try {
        request->body_.append(data, n);
    } catch (...) {
        return 0;   // libcurl aborts the transfer
    }
    return n;
}

void WebServiceRequest::add(const std::string& name, const std::string& value) {
    if (name.empty()) return;
    const Escaped n{curl_easy_escape(handle_, name.data(), static_cast<int>(name.size()))};
    const Escaped v{curl_easy_escape(handle_, value.data(), static_cast<int>(value.size()))};
    if (!n.text || !v.text) throw std::runtime_error(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    if (form_.tellp() > 0) form_ << '&';
    form_ << n.text << '=' << v.text;
}

void WebServiceRequest::set_proxy(const std::string& proxy) { set(handle_, CURLOPT_PROXY, proxy.c_str()); }

void WebServiceRequest::perform(const std::string& url) {
    // Each attempt starts with an empty reply: what a failed attempt
    // received (a proxy's error page) must never be read as the answer.
    body_.clear();
    too_large_ = false;
    const std::string bundle = environment("CURL_CA_BUNDLE");
    if (!bundle.empty()) {
        // Named but unreadable: fail rather than trust another store.
        std::string pem;
        if (!nbx::files::read_whole(bundle, &pem) || pem.empty())
            throw std::runtime_error("Cannot read the certificate file " + bundle);
        curl_blob blob{pem.data(), pem.size(), CURL_BLOB_COPY};
        set(handle_, CURLOPT_CAINFO_BLOB, &blob);
    }
    const std::string form = form_.str();
    set(handle_, CURLOPT_URL, url.c_str());
    set(handle_, CURLOPT_POST, 1L);
    set(handle_, CURLOPT_POSTFIELDSIZE, static_cast<long>(form.size()));
    set(handle_, CURLOPT_COPYPOSTFIELDS, form.c_str());
    const CURLcode code = curl_easy_perform(handle_);
    if (code == CURLE_FILESIZE_EXCEEDED || (code == CURLE_WRITE_ERROR && too_large_)) {
        // The part that came is no answer either.
        body_.clear();
        throw std::runtime_error("reply too large");
    }
    if (code != CURLE_OK) fail(code);
    long status = 0;
    const CURLcode info = curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
    if (info != CURLE_OK) fail(info);
    if (status != 200) throw std::runtime_error("Unexpected HTTP response code " + std::to_string(status));
}

void WebServiceRequest::post(const std::string& url) {
    // An empty proxy goes direct, whatever the environment says.
    set_proxy("");
    perform(url);
}

void WebServiceRequest::request(const std::string& url) {
    const std::vector<std::string> proxies = discover_proxies();
    if (proxies.empty()) {
        post(url);
        return;
    }
    std::string last_error;
    for (const std::string& proxy : proxies) {
        try {
            set_proxy(proxy);
            perform(url);
            return;
        } catch (const std::runtime_error& e) {
            last_error = e.what();
        }
    }
    throw std::runtime_error(last_error);
}

std::map<std::string, std::string> WebServiceRequest::response() const {
    try {
        return parse_key_value_lines(body_);
    } catch (const std::exception&) {
        log_current_exception("WebServiceRequest::response()");
        return {};
    }
}

std::vector<std::string> discover_proxies() {
    std::vector<std::string> out;
    for (const std::string& p : {proxy_variable("https_proxy", "HTTPS_PROXY"), proxy_variable("all_proxy", "ALL_PROXY")})
        if (!p.empty() && (out.empty() || out.front() != p)) out.push_back(p);
    return out;
}

}  // namespace nbx
