// A simulation run through the headless host: the example scene opened and
// simulated with the Simulate command, and the starts the plug-in refuses.

#include <fstream>
#include <string>
#include <vector>

#include "tests/platform/host/nbxhost/host_fixture.h"

namespace nbx::test {
namespace {

namespace fs = boost::filesystem;

HostRun simulate(const std::string& scene, const std::string& steps = "command simulate wait") {
    return nbxhost(std::string("--ui none --plugin ") + NBX_PLUGIN_R15 + " open '" + scene + "' " + steps);
}

TEST(SimulationRun, TheExampleSceneRunsToItsEndThroughTheSimulateCommand) {
    const HostRun r = simulate(reduced_plume("plume", 48));
    ASSERT_EQ(r.exit_code, 0) << r.text();
    const int started = r.find("[thread] \"Nimbrel Simulation\" started");
    ASSERT_GE(started, 0) << r.text();
    EXPECT_GT(r.find("[thread] \"Nimbrel Simulation\" ended", started), started);
    // The window shows the whole range done: frames 0 to 48.
    EXPECT_TRUE(r.has("[dialog 1023906] 100104 \"Frame 49/49")) << r.text();
    EXPECT_TRUE(r.has("[dialog 1023906] 100106 \"Ready\"")) << r.text();
    // The window's progress bar moves up to the whole run.
    const std::vector<std::string> progress = r.of("progress 1023906");
    ASSERT_GE(progress.size(), 2u) << r.text();
    EXPECT_EQ(progress.back(), "1");
    for (size_t i = 1; i < progress.size(); ++i) EXPECT_GE(std::stod(progress[i]), std::stod(progress[i - 1]));
}

// The plug-in starts its log afresh in every process; the host keeps a copy
// of each run's, so rendering after simulating loses nothing.
TEST(SimulationRun, EachRunKeepsACopyOfItsLog) {
    const std::string scene = reduced_plume("logs", 2);
    const HostRun sim = simulate(scene);
    ASSERT_EQ(sim.exit_code, 0) << sim.text();
    const std::string dir = fs::path(scene).parent_path().string();
    const std::string kept = dir + "/logs/render.log";
    const HostRun render = simulate(scene, "render 2 '" + dir + "/out.png' 16 24");
    ASSERT_EQ(render.exit_code, 0) << render.text();
    const HostRun chosen = nbxhost(std::string("--ui none --keep-log '") + kept + "' --plugin " + NBX_PLUGIN_R15 +
                                   " open '" + scene + "' render 2 '" + dir + "/out.png' 16 24");
    ASSERT_EQ(chosen.exit_code, 0) << chosen.text();

    ASSERT_EQ(sim.of("log copy").size(), 1u) << sim.text();
    ASSERT_EQ(render.of("log copy").size(), 1u) << render.text();
    const std::string sim_copy = read_file(sim.of("log copy")[0]);
    const std::string render_copy = read_file(render.of("log copy")[0]);
    EXPECT_NE(sim_copy.find("Sim using"), std::string::npos) << sim_copy;
    EXPECT_EQ(render_copy.find("Sim using"), std::string::npos) << render_copy;
    EXPECT_NE(sim.of("log copy")[0], render.of("log copy")[0]);
    // The copy is the whole log as the run left it.
    EXPECT_EQ(chosen.of("log copy"), std::vector<std::string>{kept}) << chosen.text();
    EXPECT_EQ(read_file(kept), read_file(chosen.of("log")[0]));
}

TEST(SimulationRun, RefusedStartsSayWhyAndFailTheStep) {
    // A locked cache folder, and a scene without a container.
    const std::string locked = reduced_plume("locked", 48);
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
