// A container that simulates at render time, rendered through the headless
// host: the render shows the frames of a simulation that runs beside it, and
// the run is stopped and its thread ended when the render ends.

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "c4d.h"
#include "tests/platform/host/nbxhost/host_fixture.h"

namespace nbx::test {
namespace {

namespace fs = boost::filesystem;

// The example plume at a coarse voxel size (14 x 30 x 14 cells), simulating
// at render time, with `from` replaced by `to`; no cache exists before the
// render.
std::string render_time_plume(const std::string& stem, const std::string& from = "", const std::string& to = "") {
    std::vector<SceneEdit> edits = {{kExampleVoxelSize, R"("1219": 10.0, "1074": true)"},
                                    {R"("5008": 160.0, "5009": 240.0)", R"("5008": 64.0, "5009": 96.0)"}};
    if (!from.empty()) edits.emplace_back(from, to);
    return plume_copy(stem, edits);
}

// Pixels of a PNG brighter than the scene's dark background.
int lit_pixels(const std::string& png) {
    return count_pixels(png, [](int r, int g, int b) { return r + g + b > 3 * 60; });
}

std::string log_text(const HostRun& r) {
    const std::vector<std::string> paths = r.of("log");
    return paths.empty() ? std::string() : read_file(paths.front());
}

TEST(RenderSimulation, TheRenderShowsTheLiveFramesAndEndsTheRun) {
    const std::string scene = render_time_plume("rtsim");
    const std::string out = fs::path(scene).parent_path().string() + "/f%04d.png";
    const HostRun r = nbxhost(std::string("--ui none --render-threads 2 --plugin ") + NBX_PLUGIN_R15 + " open '" +
                              scene + "' render 1..3 '" + out + "'");
    ASSERT_EQ(r.exit_code, 0) << r.text();
    EXPECT_EQ(r.of("render").size(), 3u) << r.text();
    // The simulation thread ran and had ended before the host shut down.
    const int started = r.find("[thread] \"Nimbrel Simulation\" started");
    ASSERT_GE(started, 0) << r.text();
    EXPECT_GT(r.find("[thread] \"Nimbrel Simulation\" ended", started), started) << r.text();
    EXPECT_FALSE(r.has("[fault]")) << r.text();
    // Each frame took the run's own frame: there was no cache to read.
    const std::string log = log_text(r);
    for (int f = 1; f <= 3; ++f)
        EXPECT_NE(log.find("Renderer acquired frame " + std::to_string(f)), std::string::npos) << f << "\n" << log;
    EXPECT_EQ(log.find("Failed to load frame"), std::string::npos) << log;
    EXPECT_EQ(log.find("not available"), std::string::npos) << log;
    const std::string dir = fs::path(scene).parent_path().string();
    EXPECT_GT(lit_pixels(dir + "/f0003.png"), 10) << r.text();
    // The frames the render let go of went to the container's cache.
    int frame_files = 0;
    for (fs::directory_iterator it(dir + "/caches/Cache 001"), end; it != end; ++it)
        frame_files += it->path().extension() == ".bcf" && it->path().filename() != "LastSimState.bcf";
    EXPECT_GE(frame_files, 3);
}

// A locked cache keeps its frames: the render shows them and starts no run
// that would write over them.
TEST(RenderSimulation, ALockedCacheIsRenderedAndNotOverwritten) {
    const std::string scene = render_time_plume("rtlocked");
    const std::string dir = fs::path(scene).parent_path().string();
    const std::string plugin = std::string("--ui none --plugin ") + NBX_PLUGIN_R15;
    const HostRun sim = nbxhost(plugin + " open '" + scene + "' command simulate wait");
    ASSERT_EQ(sim.exit_code, 0) << sim.text();
    const fs::path cache_dir = dir + "/caches/Cache 001";
    std::vector<std::pair<fs::path, std::string>> frames;
    for (fs::directory_iterator it(cache_dir), end; it != end; ++it)
        if (it->path().extension() == ".bcf") frames.emplace_back(it->path(), read_file(it->path().string()));
    ASSERT_GE(frames.size(), 3u);
    std::ofstream((cache_dir / "CacheLock.lck").string());

    const HostRun r = nbxhost(plugin + " open '" + scene + "' render 1..2 '" + dir + "/f%04d.png'");
    ASSERT_EQ(r.exit_code, 0) << r.text();
    EXPECT_EQ(r.of("render").size(), 2u) << r.text();
    EXPECT_FALSE(r.has("[thread]")) << r.text();
    EXPECT_NE(log_text(r).find("Cache Locked"), std::string::npos) << log_text(r);
    EXPECT_GT(lit_pixels(dir + "/f0002.png"), 10) << r.text();
    for (const auto& [path, bytes] : frames) EXPECT_EQ(read_file(path.string()), bytes) << path;
}

// A run that cannot start (too big for the machine's memory, and the
// question whether to go on is declined) stops the render instead of
// rendering pictures without the container.
TEST(RenderSimulation, ARunThatCannotStartStopsTheRender) {
    const std::string scene =
        render_time_plume("rtbig", R"("1033": [180.0, 300.0, 180.0])", R"("1033": [1e5, 2e5, 1e5])");
    const std::string out = fs::path(scene).parent_path().string() + "/f%04d.png";
    const HostRun r = nbxhost(std::string("--ui none --answer-default no --plugin ") + NBX_PLUGIN_R15 + " open '" +
                              scene + "' render 1..2 '" + out + "'");
    EXPECT_EQ(r.exit_code, 1) << r.text();
    EXPECT_EQ(r.of("question").size(), 1u) << r.text();
    EXPECT_TRUE(r.of("render").empty()) << r.text();
    EXPECT_FALSE(r.has("[thread]")) << r.text();
    EXPECT_FALSE(r.has("[fault]")) << r.text();
}

}  // namespace
}  // namespace nbx::test
