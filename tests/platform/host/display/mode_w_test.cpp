// The headless host with wx running in the plug-ins (Mode W, under a
// display such as Xvfb): thread events reach the main thread through the
// host's loop, and the host answers the plug-ins' wx boxes.

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/platform/host/nbxhost/host_fixture.h"
#include "tests/support/loopback_web.h"

namespace nbx::test {
namespace {

class ModeW : public ::testing::Test {
protected:
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) GTEST_SKIP() << "no display (DISPLAY is unset); CI runs these under Xvfb";
    }
};

TEST_F(ModeW, ClosuresFromPluginThreadsRunOnTheMainThreadAndBoxesGetScriptedAnswers) {
    const HostRun r = nbxhost(std::string("--ui wx --plugin ") + NBX_TESTPLUG +
                              " --answer text:Overwrite=yes message 1900006 message 1900003 message 1900004 echo done");
    ASSERT_EQ(r.exit_code, 0) << r.text();
    EXPECT_TRUE(r.has("testplug: wx yes")) << r.text();
    const int closure = r.find("testplug: closure on main thread yes");
    ASSERT_GE(closure, 0) << r.text();
    EXPECT_LT(closure, r.find("[step] message 1900004"));
    EXPECT_TRUE(r.has("[question] - \"Overwrite\" \"Overwrite the cache?\" -> yes (scripted)")) << r.text();
    EXPECT_TRUE(r.has("testplug: answer 4"));   // the plug-in's Yes
}

TEST_F(ModeW, ThePluginBuildStartsItsWxApplication) {
    const HostRun r = nbxhost(std::string("--ui wx --require-start --plugin ") + NBX_PLUGIN_R15 + " registry");
    ASSERT_EQ(r.exit_code, 0) << r.text();
    EXPECT_EQ(r.of("console").size(), 6u);
    ASSERT_EQ(r.of("log").size(), 1u);
    // The application's banner comes before the start-up report.
    const std::string log = read_file(r.of("log")[0]);
    const auto banner = log.find("] Nimbrel v1.0 Build 1486 ");
    ASSERT_NE(banner, std::string::npos) << log;
    EXPECT_LT(banner, log.find("] Running in GUI mode"));
    // The same 28 registrations as without a display (the commands, the
    // preferences, the data types, the container, the effect, the tag, the
    // library, the group and its two operators).
    EXPECT_EQ(r.of("registry").size(), 28u);
}

TEST_F(ModeW, TheUpdateOfferIsAWxBoxAndYesOpensTheDownload) {
    // The maker's server on the loopback interface, behind a proxy.
    TestCa ca;
    const TestCa::Issued cert = ca.issue({"updates.korvex.com"});
    WebServer server(
        [](const WebRequest&) {
            WebReply r;
            r.body = "download_url=https://korvex.com/get/nimbrel\nversion_name=2.0";
            return r;
        },
        &cert);
    TunnelProxy proxy(server.port());
    for (const char* v : {"HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) unsetenv(v);
    setenv("CURL_CA_BUNDLE", ca.ca_file().c_str(), 1);
    setenv("https_proxy", proxy.address().c_str(), 1);
    const HostRun r = nbxhost(std::string("--ui wx --opener none --plugin ") + NBX_PLUGIN_R15 +
                              " --answer \"text:download it now=yes\" command update");
    ASSERT_EQ(r.exit_code, 0) << r.text();
    EXPECT_TRUE(r.has("[question] - \"Update available\" \"Update 2.0 is available.")) << r.text();
    EXPECT_EQ(r.of("open"), std::vector<std::string>{"https://korvex.com/get/nimbrel"}) << r.text();
    EXPECT_EQ(server.hits(), 1);
}

}  // namespace
}  // namespace nbx::test
