// The help and update check commands in the headless host, as a user runs
// them: the maker's update server is a loopback server reached through a
// proxy of the standard variables, questions are answered by the host's
// script, and the host shows what was asked and what was opened.

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "Core/util/system/settings.h"
#include "host_fixture.h"
#include "tests/support/loopback_web.h"

namespace nbx::test {
namespace {

class UpdateCommands : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* v : {"HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) unsetenv(v);
        setenv("CURL_CA_BUNDLE", ca.ca_file().c_str(), 1);
        setenv("https_proxy", proxy.address().c_str(), 1);
    }

    static HostRun run(const std::string& library, const std::string& args) {
        return nbxhost("--ui none --opener none --plugin " + library + " " + args);
    }

    void serve(const WebReply& r) {
        std::lock_guard<std::mutex> lock(mutex);
        next = r;
    }

    TestCa ca;
    const TestCa::Issued cert = ca.issue({"updates.korvex.com"});
    std::mutex mutex;
    WebReply next;
    WebServer server{[this](const WebRequest&) {
                         std::lock_guard<std::mutex> lock(mutex);
                         return next;
                     },
                     &cert};
    TunnelProxy proxy{server.port()};
};

TEST_F(UpdateCommands, TheUpdateCheckShowsWhatItFoundAndOpensOnlyAnHttpsDownloadOnYes) {
    struct Case {
        std::string reply;
        std::string answer;
        std::string question;   // what the host was asked
        std::vector<std::string> opened;
    };
    const Case cases[] = {
        {"download_url=https://korvex.com/get/nimbrel\nversion_name=2.0", "yes",
         "\"Update available\" \"Update 2.0 is available.", {"https://korvex.com/get/nimbrel"}},
        {"download_url=https://korvex.com/get/nimbrel\nversion_name=2.0", "no",
         "\"Update available\" \"Update 2.0 is available.", {}},
        {"download_url=file:///x\nversion_name=2.0", "yes",
         "\"No update available\" \"You are using the latest version.\" -> ok", {}},
        {"download_url=http://korvex.com/get/nimbrel", "yes",
         "\"No update available\" \"You are using the latest version.\" -> ok", {}},
        // An escape sequence that would set the terminal's title.
        {"download_url=https://korvex.com/get/nimbrel\nversion_name=2.0\x1b]0;owned\x07", "no",
         "\"Update available\" \"Update 2.0]0;owned is available.", {}},
    };
    for (const char* library : {NBX_PLUGIN_R15, NBX_PLUGIN_2023}) {
        for (const Case& c : cases) {
            WebReply r;
            r.body = c.reply;
            serve(r);
            const int before = server.hits();
            const HostRun h = run(library, "--answer \"text:Do you want to download it now?=" + c.answer +
                                               "\" --answer-default ok command update");
            EXPECT_EQ(h.exit_code, 0) << h.text();
            EXPECT_EQ(server.hits() - before, 1) << h.text();
            EXPECT_TRUE(h.has("[question] - " + c.question)) << h.text();
            EXPECT_EQ(h.of("open"), c.opened) << h.text();
            EXPECT_EQ(h.text().find('\x1b'), std::string::npos) << h.text();
        }
    }
}

TEST_F(UpdateCommands, AStalledServerEndsTheCheckWithinItsTimeOut) {
    // A one-second check; the host's own watchdog is far longer, so a hang
    // shows as its time-out (exit code 3) instead of passing.
    boost::filesystem::create_directories(Settings::file_path().parent_path());
    std::ofstream(Settings::file_path().string()) << "{\"update_check_timeout\": \"1\"}";
    WebReply r;
    r.body = "download_url=https://korvex.com/get/nimbrel";
    r.stall_after_headers = true;
    serve(r);
    const HostRun h = run(NBX_PLUGIN_R15, "--timeout 30 command update echo responsive");
    EXPECT_EQ(h.exit_code, 0) << h.text();
    EXPECT_TRUE(h.has("[question] - \"Error\" \"Failed to check for updates. Error:")) << h.text();
    EXPECT_TRUE(h.has("Timeout was reached")) << h.text();
    EXPECT_TRUE(h.has("[echo] responsive")) << h.text();
    EXPECT_TRUE(h.of("open").empty()) << h.text();
}

TEST_F(UpdateCommands, HelpOpensThePageThatShipsWithThePlugin) {
    for (const char* library : {NBX_PLUGIN_R15, NBX_PLUGIN_2023}) {
        // Loaded by a path relative to the host's folder, as a user may
        // give it: the address is still the whole path.
        const boost::filesystem::path lib(library);
        const HostRun h = run_host(NBX_HOST_EXE, "--ui none --opener none --plugin ./" + lib.filename().string() +
                                                     " command help",
                                   "cd '" + lib.parent_path().string() + "' &&");
        EXPECT_EQ(h.exit_code, 0) << h.text();
        const std::vector<std::string> opened = h.of("open");
        ASSERT_EQ(opened.size(), 1u) << h.text();
        const std::string page = boost::filesystem::path(library).parent_path().string() + "/res/help/index.html";
        EXPECT_EQ(opened[0], "file://" + page);
        EXPECT_NE(read_file(page).find("<title>Nimbrel Help</title>"), std::string::npos);
        EXPECT_EQ(server.hits(), 0);
    }
    // The desktop's opener gets the address as one argument of its own.
    const HostRun h = nbxhost(std::string("--ui none --opener echo --plugin ") + NBX_PLUGIN_R15 + " command help");
    EXPECT_EQ(h.exit_code, 0) << h.text();
    ASSERT_EQ(h.of("open").size(), 1u) << h.text();
    int echoed = 0;
    for (const std::string& line : h.lines) echoed += line == h.of("open")[0];
    EXPECT_EQ(echoed, 1) << h.text();
}

}  // namespace
}  // namespace nbx::test
