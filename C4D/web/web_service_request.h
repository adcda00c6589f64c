#pragma once
// One form-encoded HTTPS POST to a web service of the maker and its reply of
// key=value lines, on one libcurl easy handle, synchronously on the caller's
// thread.
//
// The request reaches only what it should: HTTPS alone (redirects included,
// and only a few of them), certificates verified against the system's store
// or against the file the standard CURL_CA_BUNDLE variable names, proxies
// from the standard proxy variables without any automatic log-on, and a
// total time limit so a stalled server cannot hold the caller for long.
// The reply is a few short lines, so at most kMaxReplyBytes of it are kept:
// a longer or endless reply (a broken server, a hostile proxy) ends the
// attempt with the error "reply too large" instead of filling memory.

#include <cstddef>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <curl/curl.h>

namespace nbx {

class WebServiceRequest {
public:
    // Bounds of one attempt. A stalled transfer ends at the total time-out
    // or when fewer than `low_speed_bytes` arrive per second for
    // `low_speed_seconds`, whichever comes first.
    struct Limits {
        long connect_seconds = 10;
        long total_seconds = 60;
        long low_speed_bytes = 1;
        long low_speed_seconds = 30;
    };
    static constexpr long kMaxRedirects = 5;
    // 64 KiB: hundreds of times what the update server's reply needs.
    static constexpr size_t kMaxReplyBytes = 64 * 1024;

    // Raises std::runtime_error when libcurl cannot make a handle or take
    // an option.
    WebServiceRequest();
    ~WebServiceRequest();
    WebServiceRequest(const WebServiceRequest&) = delete;
    WebServiceRequest& operator=(const WebServiceRequest&) = delete;

    void set_limits(const Limits& limits);
    const Limits& limits() const { return limits_; }

    // Appends the pair escaped, joined by "&"; an empty name adds nothing.
    void add(const std::string& name, const std::string& value);
    std::string form() const { return form_.str(); }

    // Posts the form to `url` directly (no proxy); only status 200 counts.
    // Raises std::runtime_error with libcurl's text, "Unexpected HTTP
    // response code N" or "reply too large".
    void post(const std::string& url);
    // Posts through each proxy of discover_proxies in turn until one
    // succeeds, or directly when there is none; raises the last failure.
    void request(const std::string& url);
    // The reply of the last attempt as key=value lines.
    std::map<std::string, std::string> response() const;

    // Bytes of the last attempt's reply.
    const std::string& body() const { return body_; }

private:
    static size_t write_body(char* data, size_t size, size_t count, void* self);
    void set_proxy(const std::string& proxy);
    void perform(const std::string& url);

    CURL* handle_ = nullptr;
    std::ostringstream form_;
    std::string body_;
    bool too_large_ = false;   // the last attempt's reply passed kMaxReplyBytes
    Limits limits_;
};

// The proxies the standard environment variables name for HTTPS requests:
// https_proxy (else HTTPS_PROXY), then all_proxy (else ALL_PROXY), empty
// values and repeats left out. Hosts listed in no_proxy go direct; libcurl
// reads that variable itself.
std::vector<std::string> discover_proxies();

}  // namespace nbx
