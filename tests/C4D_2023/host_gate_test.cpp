// The 2023 build's host-version gate, which c4d_main never lets a host
// below 2023000 reach.

#include <gtest/gtest.h>

#include "C4D/plugin_main.h"
#include "c4d.h"
#include "nbxhost_ext.h"
#include "nbxsdk/hostapp.h"

namespace nbx {
namespace {

TEST(HostGate2023, RefusesOlderHostsAndTellsTheUserFromR24OnAtEveryCall) {
    std::vector<std::string> shown;
    host::set_answer_source([&](const std::string&, const std::string& text, Int32) {
        shown.push_back(text);
        return Int32(NBXHOST_ANSWER_OK);
    });
    struct Case {
        Int32 version;
        bool passes;
        size_t boxes;
    };
    // The versions sit on either side of two limits: 23999 is refused silently, 24110 is refused
    // with a message, and 24111 is the first to pass.
    for (const Case& c : {Case{23999, false, 0}, Case{24110, false, 2}, Case{24111, true, 0}, Case{2023200, true, 0}}) {
        shown.clear();
        host::HostIdentity id;
        id.version = c.version;
        host::set_host_identity(id);
        EXPECT_EQ(check_host_version(), c.passes) << c.version;
        // Asked a second time because the message is not shown just once: 24110 gives one box per
        // call, hence its count of 2.
        EXPECT_EQ(check_host_version(), c.passes) << c.version;
        ASSERT_EQ(shown.size(), c.boxes) << c.version;
        if (c.boxes) {
            EXPECT_EQ(shown[0].rfind("Nimbrel v1.0 Build 1486 requires Cinema 4D R24.111 (SP1) or newer.", 0), 0u);
        }
    }
    // The answer source holds a reference to the local list, which ends with this test.
    host::set_answer_source(nullptr);
}

}  // namespace
}  // namespace nbx
