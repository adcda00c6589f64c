// The update check against a loopback server that stands in for the maker's
// update server, reached through a proxy of the standard variables: what
// it sends, how often it asks, what it shows and what it opens.

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "C4D/web/update_check.h"
#include "Core/util/system/settings.h"
#include "Core/util/system/system_util.h"
#include "nbxhost_ext.h"
#include "nbxsdk/hostapp.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_web.h"
#include "tests/support/test_env.h"

namespace nbx {
namespace {

using boost::posix_time::hours;
using boost::posix_time::ptime;
using test::TestCa;
using test::TunnelProxy;
using test::WebReply;
using test::WebRequest;
using test::WebServer;

// Each test runs real checks over HTTPS: the check opens a tunnel at the proxy, which leads to the
// fixture's own server, whose certificate comes from a test authority. Boxes and opened addresses
// are caught by two host callbacks and collected in `shown` and `opened`, which check() empties
// before a run and returns after it. The time of the last check lives in the shared Settings
// object, so tests that depend on it set or remove it first. Server threads share the reply and
// their observations with the test under the mutex.
class UpdateCheck : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        // Any of these left over from the user's environment could lead the request past the
        // fixture's proxy or add a second one to try.
        for (const char* v : {"HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) unsetenv(v);
        setenv("CURL_CA_BUNDLE", ca.ca_file().c_str(), 1);
        setenv("https_proxy", proxy.address().c_str(), 1);
        // A check off the main thread does nothing, so the thread running the tests has to be
        // known as the main one before the first check.
        init_main_thread();
        // The member `answer` is read when a box comes up, not when the source is installed, so a
        // test can change the reply between checks.
        host::set_answer_source([this](const std::string& caption, const std::string& text, Int32) {
            shown.push_back(caption + ": " + text);
            return answer;
        });
        // Output of other kinds also arrives here and is ignored; only "open" carries an address
        // the check wants to open.
        host::set_output_sink([this](const std::string& kind, const std::string& text, const std::string&) {
            if (kind == "open") opened.push_back(text);
        });
    }
    // Both callbacks capture this fixture and must be gone before it is destroyed. The timeout is
    // removed because Settings outlives the test and would shorten the checks of later ones.
    void TearDown() override {
        Settings::instance()->remove(kUpdateCheckTimeoutKey);
        host::set_answer_source(nullptr);
        host::set_output_sink(nullptr);
    }

    // Runs one check and returns what it showed and opened, forgetting both.
    std::pair<std::vector<std::string>, std::vector<std::string>> check(bool manual) {
        shown.clear();
        opened.clear();
        // The result is true for failed checks and for those skipped as too early, so it tells
        // nothing about the outcome. Tests read that from the boxes, the opened addresses and the
        // server's hits.
        EXPECT_TRUE(run_update_check(manual));
        return {shown, opened};
    }

    static std::optional<ptime> stored_time() { return Settings::instance()->get_date(kLastUpdateCheckKey); }

    // The other fields of the reply keep their defaults, so nothing from an earlier case, such as
    // an endless body, carries over.
    void serve(int new_status, const std::string& new_reply) {
        WebReply r;
        r.status = new_status;
        r.body = new_reply;
        serve(r);
    }
    void serve(const WebReply& r) {
        // A server thread may be copying the reply at the same moment.
        std::lock_guard<std::mutex> lock(mutex);
        next = r;
    }

    TestCa ca;
    // The name has to be the host the check asks for, since the certificate is verified against it
    // even though the connection ends at a loopback server.
    const TestCa::Issued cert = ca.issue({"updates.korvex.com"});
    // What the server answers and what it saw, shared with its threads.
    std::mutex mutex;
    // An empty download address means that there is no update, so a test that sets no reply gets
    // the "latest version" box from a manual check.
    WebReply next = [] {
        WebReply r;
        r.body = "download_url=\n";
        return r;
    }();
    // Whether the settings file on disk held the time when a request came.
    std::vector<bool> time_on_disk;
    // The order of the members matters. The server is built after the certificate, mutex and reply
    // it uses, and is destroyed before them, so its threads never touch a dead member.
    WebServer server{[this](const WebRequest&) {
                         // Looking at the file instead of the Settings object proves that the time
                         // was written out before the request, not just set in memory. The read
                         // happens before the lock is taken, so the mutex is not held during file
                         // access.
                         const bool stored = test::read_file(Settings::file_path().string()).find(kLastUpdateCheckKey) !=
                                             std::string::npos;
                         std::lock_guard<std::mutex> lock(mutex);
                         time_on_disk.push_back(stored);
                         return next;
                     },
                     &cert};
    // The port is known only once the server exists, so the proxy has to be declared after it.
    TunnelProxy proxy{server.port()};
    Int32 answer = NBXHOST_ANSWER_OK;
    std::vector<std::string> shown, opened;
};

const std::string kLatest = "No update available: You are using the latest version.";

TEST_F(UpdateCheck, SendsThisBuildsParametersLiterallyAfterStoringTheTime) {
    EXPECT_FALSE(stored_time());
    EXPECT_EQ(check(true).first, std::vector<std::string>{kLatest});
    ASSERT_EQ(server.hits(), 1);
    // The body is compared as a whole, so the order of the fields counts too. The version 1.0.1486
    // is sent once complete and once in parts, with 1486 as both build and revision, and
    // API_VERSION goes out as that very text.
    EXPECT_EQ(server.requests()[0].body,
              "operating_system=windows&host_package=c4d&host_package_version=API_VERSION&product=nbl"
              "&edition=professional&version=1.0.1486&version_major=1&version_minor=0&build=1486&revision=1486");
    // The proxy sees no more than the host and port of the tunnel. Port 443 shows that the check
    // asked for the real HTTPS service and not for the loopback port.
    EXPECT_EQ(proxy.targets(), std::vector<std::string>{"updates.korvex.com:443"});
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(time_on_disk, std::vector<bool>{true});
    EXPECT_TRUE(stored_time());
}

TEST_F(UpdateCheck, SilentChecksAskAtMostOncePerDayManualOnesAlways) {
    const ptime now = boost::posix_time::second_clock::universal_time();
    struct Case {
        const char* what;
        std::optional<ptime> stored;
        bool manual;
        bool asks;
    };
    // For silent checks the age of the stored time decides: 25 hours is more than a day and asks,
    // 1 hour does not. A time 5 hours ahead gives a negative age and holds the check back as well.
    // The manual case has the same age as the third one and still asks.
    const Case cases[] = {
        {"never checked", std::nullopt, false, true},
        {"checked 25 hours ago", now - hours(25), false, true},
        {"checked an hour ago", now - hours(1), false, false},
        {"stored time in the future", now + hours(5), false, false},
        {"manual, an hour after the last", now - hours(1), true, true},
    };
    for (const Case& c : cases) {
        const std::shared_ptr<Settings> settings = Settings::instance();
        if (c.stored) settings->set_date(kLastUpdateCheckKey, *c.stored);
        else settings->remove(kLastUpdateCheckKey);
        // Hits add up over the whole loop, so each case looks at the difference.
        const int before = server.hits();
        const auto [boxes, opens] = check(c.manual);
        EXPECT_EQ(server.hits() - before, c.asks ? 1 : 0) << c.what;
        // A silent check that finds nothing says nothing.
        EXPECT_EQ(boxes.size(), c.manual ? 1u : 0u) << c.what;
        if (c.asks) {
            // The manual case stored exactly one hour ago, so the strict comparison fails unless
            // the check wrote a new time.
            EXPECT_GT(*stored_time(), now - hours(1)) << c.what;
        } else {
            // A skipped check must leave the time alone; if it renewed it, a host started several
            // times a day would never ask again.
            EXPECT_EQ(stored_time(), c.stored) << c.what;
        }
    }
    // Two silent checks in a row: one request.
    Settings::instance()->remove(kLastUpdateCheckKey);
    const int before = server.hits();
    check(false);
    // The first check stored its time before asking, and that holds this one back.
    check(false);
    EXPECT_EQ(server.hits() - before, 1);
}

TEST_F(UpdateCheck, OnlyAnHttpsDownloadIsOfferedAndOnlyYesOpensIt) {
    const std::string offer = "Update available: Update 2.0 is available.\nDo you want to download it now?";
    struct Case {
        std::string reply;
        bool manual;
        Int32 answer;
        std::vector<std::string> shown;
        std::vector<std::string> opened;
    };
    // The scheme is compared without regard to case, and the address is opened exactly as
    // received, capitals included. An address with nothing after the scheme is no offer. A missing
    // version name changes only the wording. A refused or missing address looks like "no update":
    // a manual check says so and a silent one shows no box.
    const Case cases[] = {
        {"download_url=https://korvex.com/get\nversion_name=2.0", true, NBXHOST_ANSWER_YES, {offer},
         {"https://korvex.com/get"}},
        {"download_url=https://korvex.com/get\nversion_name=2.0", true, NBXHOST_ANSWER_NO, {offer}, {}},
        {"download_url=HTTPS://korvex.com/get\nversion_name=2.0", false, NBXHOST_ANSWER_YES, {offer},
         {"HTTPS://korvex.com/get"}},
        {"download_url=https://korvex.com/get", true, NBXHOST_ANSWER_YES,
         {"Update available: An update is available.\nDo you want to download it now?"},
         {"https://korvex.com/get"}},
        {"download_url=file:///x\nversion_name=2.0", true, NBXHOST_ANSWER_YES, {kLatest}, {}},
        {"download_url=http://korvex.com/get\nversion_name=2.0", true, NBXHOST_ANSWER_YES, {kLatest}, {}},
        {"download_url=javascript:alert(1)", true, NBXHOST_ANSWER_YES, {kLatest}, {}},
        {"download_url=https://\nversion_name=2.0", true, NBXHOST_ANSWER_YES, {kLatest}, {}},
        {"download_url=file:///x\nversion_name=2.0", false, NBXHOST_ANSWER_YES, {}, {}},
        {"version_name=2.0", true, NBXHOST_ANSWER_YES, {kLatest}, {}},
        {"not a reply at all", false, NBXHOST_ANSWER_YES, {}, {}},
    };
    for (const Case& c : cases) {
        // Without this the time stored by the previous case would keep the silent cases from
        // asking at all.
        Settings::instance()->remove(kLastUpdateCheckKey);
        serve(200, c.reply);
        answer = c.answer;
        const auto [boxes, opens] = check(c.manual);
        EXPECT_EQ(boxes, c.shown) << c.reply;
        EXPECT_EQ(opens, c.opened) << c.reply;
    }
}

TEST_F(UpdateCheck, AFailedCheckStillCountsAndOnlyAManualOneSaysWhy) {
    struct Case {
        int status;
        bool proxy_works;
        bool manual;
        std::vector<std::string> shown;
    };
    // In the rows with a proxy that does not work, the status is never served, because the
    // connection fails before any server is reached.
    const Case cases[] = {
        {404, true, true, {"Error: Failed to check for updates. Error:\nUnexpected HTTP response code 404"}},
        {200, false, true, {"Error: Failed to check for updates. Error:\nCouldn't connect to server"}},
        {404, true, false, {}},
        {200, false, false, {}},
    };
    for (const Case& c : cases) {
        Settings::instance()->remove(kLastUpdateCheckKey);
        serve(c.status, "download_url=\n");
        setenv("https_proxy", c.proxy_works ? proxy.address().c_str() : test::refused_address().c_str(), 1);
        EXPECT_EQ(check(c.manual).first, c.shown) << c.status;
        // Since the time is stored ahead of the request, a failure uses up the day's silent check
        // too, and a server in trouble is not asked again at every start.
        EXPECT_TRUE(stored_time()) << c.status;
    }
}

// Replies a broken server or a hostile proxy may give: none fills memory,
// none reaches the user's terminal as anything but text, and an address
// that is not clean text is never offered.
TEST_F(UpdateCheck, HostileRepliesAreCutOffCleanedOrRefused) {
    // Ends an endless reply after ten seconds should the size cap not stop it, so the test fails
    // instead of hanging for the default time.
    Settings::instance()->set_string(kUpdateCheckTimeoutKey, "10");
    answer = NBXHOST_ANSWER_YES;
    // The sizes cap and cap + 1 pin the limit to the byte. The 5 subtracted in `padded` covers the
    // four characters of "pad=" and the final newline.
    const size_t cap = WebServiceRequest::kMaxReplyBytes;
    const std::string offer = "download_url=https://korvex.com/get\nversion_name=2.0\n";
    // A reply of `size` bytes: the offer and a line of padding.
    const auto padded = [&](size_t size) { return offer + "pad=" + std::string(size - offer.size() - 5, 'x') + "\n"; };
    const auto reply = [](const std::string& body, bool endless = false, unsigned long long declared = 0) {
        WebReply r;
        r.body = body;
        r.endless = endless;
        r.declared_length = declared;
        return r;
    };
    const std::string too_large = "Error: Failed to check for updates. Error:\nreply too large";
    const std::string offered = "Update available: Update 2.0 is available.\nDo you want to download it now?";
    const std::vector<std::string> get = {"https://korvex.com/get"};
    struct Case {
        const char* what;
        WebReply reply;
        std::vector<std::string> shown;
        std::vector<std::string> opened;
        std::string logged;   // "": no offer is refused
    };
    // The version name is cleaned and still shown: dropping \x1b and \x07 leaves "2.0]0;owned",
    // and dropping the C1 code, both as UTF-8 and as a bare byte, leaves "2.02J". A bad address is
    // refused instead, since a cleaned one would lead somewhere else. The literal before "2J" is
    // split because the hex escape would otherwise take the 2 as another digit.
    const Case cases[] = {
        {"endless body", reply(offer, true), {too_large}, {}, ""},
        {"endless body announcing 10^11 bytes", reply(offer, true, 100000000000ull), {too_large}, {}, ""},
        {"a byte over the cap", reply(padded(cap + 1)), {too_large}, {}, ""},
        {"exactly the cap", reply(padded(cap)), {offered}, get, ""},
        {"escape sequence in the name", reply("download_url=https://korvex.com/get\nversion_name=2.0\x1b]0;owned\x07"),
         {"Update available: Update 2.0]0;owned is available.\nDo you want to download it now?"}, get, ""},
        {"C1 escape in the name", reply("download_url=https://korvex.com/get\nversion_name=2.0\xc2\x9b" "2J\x9b"),
         {"Update available: Update 2.02J is available.\nDo you want to download it now?"}, get, ""},
        {"invalid UTF-8 address", reply("download_url=https://korvex.com/get\xff\xfe\nversion_name=2.0"), {kLatest},
         {}, "Update offer ignored: its download address is not valid UTF-8"},
        {"C1 control in the address", reply("download_url=https://korvex.com/\xc2\x85get\nversion_name=2.0"),
         {kLatest}, {}, "Update offer ignored: its download address holds a space or a control character"},
    };
    for (const Case& c : cases) {
        // A new capture for each case keeps an earlier refusal from being counted again.
        const test::LogCapture log;
        serve(c.reply);
        // A manual check asks whatever time the case before it stored.
        const auto [boxes, opens] = check(true);
        EXPECT_EQ(boxes, c.shown) << c.what;
        EXPECT_EQ(opens, c.opened) << c.what;
        std::vector<std::string> refusals;
        for (const std::string& line : log.lines())
            if (line.find("Update offer ignored") != std::string::npos) refusals.push_back(line);
        EXPECT_EQ(refusals, c.logged.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.logged})
            << c.what;
    }
    // The endless bodies were left unread after the cap: what the server got
    // rid of is at most what the sockets between it and the check hold.
    EXPECT_LT(server.endless_bytes(), 64ull << 20);
}

// "update_check_timeout" in seconds, as a number or as its text, shortens a
// check; more than the default is held to the default, and a value that is
// no time leaves the defaults. No value makes the check itself fail.
TEST_F(UpdateCheck, TheTimeOutSettingIsSecondsUpToTheDefault) {
    // Expected values refer to the default limits, so changing a default leaves most rows valid;
    // the row with 20 also needs a total and a low-speed default of at least 20.
    const WebServiceRequest::Limits standard;
    struct Case {
        const char* value;   // as the settings file holds it
        long total, connect, low_speed;
    };
    // Each limit is the smaller of the setting and its own default: 5 shortens all three, while 20
    // leaves the connect limit at its default. A fraction is rounded, 2.5 to 3. The huge values
    // must end at the defaults and not overflow on the way to whole seconds.
    const Case cases[] = {
        {"5", 5, 5, 5},
        {"\"5\"", 5, 5, 5},
        {"2.5", 3, 3, 3},
        {"20", 20, standard.connect_seconds, 20},
        {"1e12", standard.total_seconds, standard.connect_seconds, standard.low_speed_seconds},
        {"\"99999999999\"", standard.total_seconds, standard.connect_seconds, standard.low_speed_seconds},
        {"0", standard.total_seconds, standard.connect_seconds, standard.low_speed_seconds},
        {"-4", standard.total_seconds, standard.connect_seconds, standard.low_speed_seconds},
        {"\"soon\"", standard.total_seconds, standard.connect_seconds, standard.low_speed_seconds},
    };
    for (const Case& c : cases) {
        // The next use of Settings has to load the file written below; a living instance would go
        // on answering from memory.
        Settings::release_instance();
        boost::filesystem::create_directories(Settings::file_path().parent_path());
        // Raw JSON lets a case choose between a number and a quoted text. The temporary stream is
        // closed at the end of the statement, so the file is complete before the check reads it.
        std::ofstream(Settings::file_path().string(), std::ios::trunc)
            << "{\"" << kUpdateCheckTimeoutKey << "\": " << c.value << "}";
        shown.clear();
        // Calling the inner function directly leaves the request in this variable, where its
        // limits can be read afterwards.
        std::optional<WebServiceRequest> request;
        check_for_updates(request, true);
        EXPECT_EQ(shown, std::vector<std::string>{kLatest}) << c.value;
        ASSERT_TRUE(request) << c.value;
        EXPECT_EQ(request->limits().total_seconds, c.total) << c.value;
        EXPECT_EQ(request->limits().connect_seconds, c.connect) << c.value;
        EXPECT_EQ(request->limits().low_speed_seconds, c.low_speed) << c.value;
    }
}

TEST_F(UpdateCheck, OffTheMainThreadNothingHappens) {
    Settings::instance()->remove(kLastUpdateCheckKey);
    // A manual check would ask regardless of the stored time, so only the wrong thread can be what
    // stops it. The join comes before the fixture's members are read.
    std::thread([this] { EXPECT_TRUE(run_update_check(true)); }).join();
    EXPECT_EQ(server.hits(), 0);
    EXPECT_TRUE(shown.empty());
    // No time is stored either, so the next silent check on the main thread is not held back.
    EXPECT_FALSE(stored_time());
}

}  // namespace
}  // namespace nbx
