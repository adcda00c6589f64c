// The web service request against loopback servers with a certificate
// authority made for the test: what it sends, what it accepts as a reply,
// which redirects and certificates it refuses, and how it walks the
// proxies of the standard variables.

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "C4D/web/web_service_request.h"
#include "tests/support/loopback_web.h"

namespace nbx {
namespace {

using test::TestCa;
using test::TunnelProxy;
using test::WebReply;
using test::WebRequest;
using test::WebServer;

// The tests send requests to loopback servers that count what reaches them, so a refusal is proven
// by the error text and by the absence of a hit. post() takes one address and follows its
// redirects, while request() also walks the proxies named in the environment until an attempt
// succeeds. Both report failure by an exception, which error_of turns into text. This address
// serves the proxy tests, where a tunnel leads its host name to a local server.
const char* const kMakerUrl = "https://updates.korvex.com/nimbrel/check";

// The handler holds its own copies of status and body, because server threads call it after this
// function has returned.
WebServer::Handler answer(int status, const std::string& body) {
    return [=](const WebRequest&) {
        WebReply r;
        r.status = status;
        r.body = body;
        return r;
    };
}

// The error text of `f`, or "" when it succeeds.
std::string error_of(const std::function<void()>& f) {
    // Only a runtime_error counts as the request's own failure; an exception of another type
    // passes through and fails the test.
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// Starts each test without proxies, so that loopback addresses are reached directly, and with the
// test authority as the trusted one. Tests that need something else change the environment
// themselves.
class WebRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* v : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
            unsetenv(v);
        setenv("CURL_CA_BUNDLE", ca.ca_file().c_str(), 1);
    }

    TestCa ca;
    const TestCa::Issued cert = ca.issue({"updates.korvex.com"});
};

TEST_F(WebRequestTest, TheFormIsEscapedAndSentAsItStands) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> pairs;
        std::string form;
    };
    // A space becomes %20, not a plus sign, and an ampersand inside a value becomes %26 so that it
    // cannot start a new pair. Pairs without a name are dropped along with their separator, while
    // an empty value keeps its equals sign.
    const Case cases[] = {
        {{{"a", "1"}, {"b", "2"}}, "a=1&b=2"},
        {{{"v", "x y&z"}}, "v=x%20y%26z"},
        {{{"", "skipped"}, {"a", "1"}, {"", "x"}}, "a=1"},
        {{{"a b", ""}}, "a%20b="},
    };
    for (const Case& c : cases) {
        // A new server for each case makes its first request the one to look at.
        WebServer server(answer(200, "ok"), &cert);
        WebServiceRequest r;
        for (const auto& [name, value] : c.pairs) r.add(name, value);
        EXPECT_EQ(r.form(), c.form);
        EXPECT_EQ(error_of([&] { r.post(server.origin() + "/check"); }), "");
        ASSERT_EQ(server.hits(), 1);
        EXPECT_EQ(server.requests()[0].method, "POST");
        EXPECT_EQ(server.requests()[0].body, c.form);
    }
}

TEST_F(WebRequestTest, OnlyStatus200OverHttpsWithFewRedirectsIsAnAnswer) {
    WebServer target(answer(200, "version_name=y"), &cert);
    WebServer plain(answer(200, "version_name=plain"));
    // Without a certificate this server speaks plain HTTP.
    WebServer redirects(
        [&](const WebRequest& q) {
            // Each answer under /loop/ adds an x to the path: /loop/, /loop/x, /loop/xx. No
            // address comes up twice, so only a count of redirects can end the chain.
            WebReply r;
            r.status = 302;
            if (q.path == "/to-https") r.location = target.origin() + "/answer";
            else if (q.path == "/to-http") r.location = plain.origin() + "/answer";
            else if (q.path == "/to-file") r.location = "file:///etc/passwd";
            else if (q.path.compare(0, 6, "/loop/") == 0) r.location = "/loop/" + q.path.substr(6) + "x";
            else r.status = 404;
            return r;
        },
        &cert);
    struct Case {
        std::string url;
        std::string error;   // "" for success
        std::string body;
    };
    // A scheme other than HTTPS is refused both as the first address and as the target of a
    // redirect.
    const Case cases[] = {
        {redirects.origin() + "/to-https", "", "version_name=y"},
        {redirects.origin() + "/to-http", "Unsupported protocol", ""},
        {redirects.origin() + "/to-file", "Unsupported protocol", ""},
        {redirects.origin() + "/loop/", "Number of redirects hit maximum amount", ""},
        {redirects.origin() + "/missing", "Unexpected HTTP response code 404", ""},
        {plain.origin() + "/answer", "Unsupported protocol", ""},
    };
    for (const Case& c : cases) {
        WebServiceRequest r;
        r.add("a", "1");
        EXPECT_EQ(error_of([&] { r.post(c.url); }), c.error) << c.url;
        if (c.error.empty()) {
            EXPECT_EQ(r.body(), c.body) << c.url;
        }
    }
    // Refused addresses were not even asked, so no form data went out unencrypted.
    EXPECT_EQ(plain.hits(), 0);
    EXPECT_EQ(target.hits(), 1);
    // The first address and the capped number of redirects after it.
    int loop_hits = 0;
    for (const WebRequest& q : redirects.requests()) loop_hits += q.path.compare(0, 6, "/loop/") == 0;
    EXPECT_EQ(loop_hits, WebServiceRequest::kMaxRedirects + 1);
}

TEST_F(WebRequestTest, ACertificateThatDoesNotProveTheServerFailsWhateverItsReply) {
    // The foreign certificate carries the right name, so the authority that signed it is the only
    // thing wrong with it.
    TestCa stranger;
    const TestCa::Issued foreign_cert = stranger.issue({"updates.korvex.com"});
    WebServer impostor(answer(200, "download_url=https://evil/"), &foreign_cert);
    WebServer own(answer(200, "download_url=https://evil/"), &cert);
    // Leads every host name to the own server, which lets a name the certificate does not cover
    // reach it without any name lookup.
    TunnelProxy to_own(own.port());
    struct Case {
        const char* what;
        std::string url;
        std::string proxy;
        std::string ca_file;   // "": the system's store
    };
    const Case cases[] = {
        {"signed by another authority", impostor.origin() + "/check", "", ca.ca_file()},
        {"certificate for another name", "https://other.korvex.com/check", to_own.address(), ca.ca_file()},
        {"test authority not trusted", own.origin() + "/check", "", ""},
        {"certificate file unreadable", own.origin() + "/check", "", ca.ca_file() + ".missing"},
    };
    for (const Case& c : cases) {
        // Both variables are set or removed in every round, so no case inherits them from the one
        // before.
        if (!c.ca_file.empty()) setenv("CURL_CA_BUNDLE", c.ca_file.c_str(), 1);
        else unsetenv("CURL_CA_BUNDLE");
        if (c.proxy.empty()) unsetenv("https_proxy");
        else setenv("https_proxy", c.proxy.c_str(), 1);
        WebServiceRequest r;
        const std::string error = error_of([&] { r.request(c.url); });
        EXPECT_NE(error, "") << c.what;
        EXPECT_EQ(r.response().count("download_url"), 0u) << c.what;
    }
    // The handshake fails before the request is sent, so neither server sees a path or a form.
    EXPECT_EQ(impostor.hits(), 0);
    EXPECT_EQ(own.hits(), 0);
    // The single tunnel belongs to the case with the other name. It shows that the connection was
    // made and that the certificate, not a missing route, ended the request.
    EXPECT_EQ(to_own.tunnels(), 1);
}

TEST_F(WebRequestTest, ProxiesAreTriedInTurnAndOnlyTheLastAttemptsReplyIsRead) {
    WebServer good(answer(200, "version_name=y"), &cert);
    WebServer missing(answer(404, "download_url=https://stale/"), &cert);
    WebServer failing(answer(503, "download_url=file:///x\nstale=1"), &cert);
    TunnelProxy to_good(good.port());
    TunnelProxy to_missing(missing.port());
    TunnelProxy to_failing(failing.port());
    TunnelProxy forbidding(0);
    const std::string refused = test::refused_address();
    struct Case {
        std::string first, second;   // https_proxy, all_proxy
        std::string error;
        std::map<std::string, std::string> reply;
    };
    // A refused connection, a refused tunnel and a 503 all lead on to the second proxy, and the
    // keys of the 503 reply must not show up in the result. When both attempts fail, the error is
    // that of the last one: a 404 followed by a refused connection reports the connection.
    const Case cases[] = {
        {refused, to_good.address(), "", {{"version_name", "y"}}},
        {forbidding.address(), to_good.address(), "", {{"version_name", "y"}}},
        {to_failing.address(), to_good.address(), "", {{"version_name", "y"}}},
        {to_missing.address(), refused, "Couldn't connect to server", {}},
        {refused, to_missing.address(), "Unexpected HTTP response code 404", {}},
    };
    for (const Case& c : cases) {
        // The variable for HTTPS is tried before the general one, so these two fix the order of
        // the attempts.
        setenv("https_proxy", c.first.c_str(), 1);
        setenv("ALL_PROXY", c.second.c_str(), 1);
        WebServiceRequest r;
        r.add("a", "1");
        EXPECT_EQ(error_of([&] { r.request(kMakerUrl); }), c.error) << c.first << " " << c.second;
        if (c.error.empty()) {
            EXPECT_EQ(r.response(), c.reply) << c.first << " " << c.second;
        }
    }
    // Every tunnel asked for the maker's server, which only the proxy reaches.
    for (const std::string& target : to_good.targets()) EXPECT_EQ(target, "updates.korvex.com:443");
    // One hit for each of the first three cases, the ones whose second proxy leads here.
    EXPECT_EQ(good.hits(), 3);
    EXPECT_EQ(to_failing.tunnels(), 1);
}

TEST_F(WebRequestTest, TheProxyListComesFromTheStandardVariables) {
    struct Case {
        std::map<std::string, std::string> env;
        std::vector<std::string> proxies;
    };
    // The lower-case name wins over the upper-case one, so b:2 is left out. The HTTPS proxy comes
    // before the general one, and the same address in both gives one entry, which saves trying a
    // dead proxy twice.
    const Case cases[] = {
        {{}, {}},
        {{{"HTTPS_PROXY", "http://a:1"}}, {"http://a:1"}},
        {{{"https_proxy", "http://a:1"}, {"HTTPS_PROXY", "http://b:2"}}, {"http://a:1"}},
        {{{"HTTPS_PROXY", "http://a:1"}, {"all_proxy", "http://c:3"}}, {"http://a:1", "http://c:3"}},
        {{{"ALL_PROXY", "http://c:3"}}, {"http://c:3"}},
        {{{"https_proxy", "http://a:1"}, {"all_proxy", "http://a:1"}}, {"http://a:1"}},
    };
    for (const Case& c : cases) {
        for (const char* v : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
        for (const auto& [name, value] : c.env) setenv(name.c_str(), value.c_str(), 1);
        EXPECT_EQ(discover_proxies(), c.proxies);
    }
}

TEST_F(WebRequestTest, RepliesAreReadAsKeyValueLines) {
    struct Case {
        std::string body;
        std::map<std::string, std::string> reply;
    };
    // A line is split at its first equals sign, so "k=v=w" gives "v=w", and spaces around key and
    // value are trimmed. A line without the sign becomes its own key and value; one with an empty
    // key is dropped.
    const Case cases[] = {
        {"download_url=x\nversion_name=y", {{"download_url", "x"}, {"version_name", "y"}}},
        {"a line without equals\nk = v \n", {{"a line without equals", "a line without equals"}, {"k", "v"}}},
        {"=dropped\nk=v=w", {{"k", "v=w"}}},
        {"", {}},
    };
    for (const Case& c : cases) {
        WebServer server(answer(200, c.body), &cert);
        WebServiceRequest r;
        r.post(server.origin() + "/check");
        EXPECT_EQ(r.response(), c.reply) << c.body;
    }
}

TEST_F(WebRequestTest, AStalledServerEndsTheRequestAtTheTimeOut) {
    WebServer stalling(
        [](const WebRequest&) {
            WebReply r;
            r.body = "version_name=never";
            // The connection and the headers succeed, so the connect limit cannot catch this; one
            // of the limits on the transfer has to.
            r.stall_after_headers = true;
            return r;
        },
        &cert);
    WebServiceRequest r;
    // The connect limit stays at its default, and the two set below keep the test to about a
    // second.
    WebServiceRequest::Limits limits;
    limits.total_seconds = 1;
    limits.low_speed_seconds = 1;
    r.set_limits(limits);
    EXPECT_EQ(error_of([&] { r.post(stalling.origin() + "/check"); }), "Timeout was reached");
    // After a timeout there is no reply to read, although the status line had already arrived.
    EXPECT_TRUE(r.response().empty());
}

}  // namespace
}  // namespace nbx
