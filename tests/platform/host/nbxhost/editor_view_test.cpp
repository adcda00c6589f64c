// The editor view of the headless host without a display: the draw step
// and interactive runs say that they need one.

#include "tests/platform/host/nbxhost/host_fixture.h"

namespace nbx::test {
namespace {

TEST(EditorViewWithoutDisplay, DrawAndInteractiveRunsSayTheyNeedADisplay) {
    const std::string scene = reduced_plume("noview", 2);
    struct Case {
        const char* steps;
        const char* says;
    } cases[] = {
        {" draw 0 out.png", "draw: the editor view needs a display"},
        {" command interactive", "interactive runs need a display"},
    };
    for (const Case& c : cases) {
        const HostRun r = run_host(NBX_HOST_EXE, "--plugin " + std::string(NBX_PLUGIN_R15) + " open " + scene + c.steps,
                                   "env -u DISPLAY");
        EXPECT_EQ(r.exit_code, 2) << r.text();
        EXPECT_TRUE(r.has(c.says)) << r.text();
        // Nothing started: no run waits for a view that will never draw.
        EXPECT_FALSE(r.has("[thread]")) << r.text();
    }
}

}  // namespace
}  // namespace nbx::test
