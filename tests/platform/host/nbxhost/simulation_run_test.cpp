// A simulation run through the headless host: the example scene opened and
// simulated with the Simulate command, and the starts the plug-in refuses.

#include <fstream>
#include <string>

#include "tests/platform/host/nbxhost/host_fixture.h"

namespace nbx::test {
namespace {

namespace fs = boost::filesystem;

HostRun simulate(const std::string& scene, const std::string& steps = "command simulate wait") {
    return nbxhost(std::string("--ui none --plugin ") + NBX_PLUGIN_R15 + " open '" + scene + "' " + steps);
}

TEST(SimulationRun, TheExampleSceneRunsToItsEndThroughTheSimulateCommand) {
    const HostRun r = simulate(plume_copy("plume"));
    ASSERT_EQ(r.exit_code, 0) << r.text();
    const int started = r.find("[thread] \"Nimbrel Simulation\" started");
    ASSERT_GE(started, 0) << r.text();
    EXPECT_GT(r.find("[thread] \"Nimbrel Simulation\" ended", started), started);
    // The window shows the whole range done: frames 0 to 48.
    EXPECT_TRUE(r.has("[dialog 1023906] 100104 \"Frame 49/49")) << r.text();
    EXPECT_TRUE(r.has("[dialog 1023906] 100106 \"Ready\"")) << r.text();
}

TEST(SimulationRun, RefusedStartsSayWhyAndFailTheStep) {
    // A locked cache folder, and a scene without a container.
    const std::string locked = plume_copy("locked");
    const fs::path cache = fs::path(locked).parent_path() / "caches" / "Cache 001";
    fs::create_directories(cache);
    std::ofstream(cache / "CacheLock.lck") << "";
    const HostRun a = simulate(locked);
    EXPECT_EQ(a.exit_code, 1) << a.text();
    EXPECT_TRUE(a.has("Cache Locked")) << a.text();
    EXPECT_FALSE(a.has("[thread]")) << a.text();

    const std::string empty = make_temp_dir("empty") + "/empty.json";
    std::ofstream(empty) << R"({"format": "nbxscene", "version": 1, "document": {"fps": 24}, "objects": []})";
    const HostRun b = simulate(empty);
    EXPECT_EQ(b.exit_code, 1) << b.text();
    EXPECT_TRUE(b.has("No Fluid Container")) << b.text();

    // Stop and continue need a run or a restart state: disabled here.
    const HostRun c = simulate(empty, "command stop");
    EXPECT_EQ(c.exit_code, 1) << c.text();
    EXPECT_TRUE(c.has("disabled")) << c.text();
}

}  // namespace
}  // namespace nbx::test
