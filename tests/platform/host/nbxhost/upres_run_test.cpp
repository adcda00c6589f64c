// An upres run of the example through the headless host: simulated, then
// refined by the Upres command, both rendered from the same camera. The
// refined frames must draw the plume where the source frames do, on cells
// the upres factor times smaller.

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "Core/io/simulation_cache_frame.h"
#include "tests/platform/host/nbxhost/host_fixture.h"
#include "tests/platform/host/nbxhost/scene_params.h"
#include "tests/support/reference_image.h"

namespace nbx::test {
namespace {

namespace fs = boost::filesystem;

const std::vector<int> kFrames = {12, 24, 36, 48};
constexpr const char* kSize = "80 120";

// The first row from the top in which at least two pixels differ from the
// background (the top-left pixel, which the plume never reaches) by more
// than a faint haze; the image's height when none does.
int smoke_top(const Image8& im) {
    for (int y = 0; y < im.height; ++y) {
        int n = 0;
        for (int x = 0; x < im.width; ++x) {
            int d = 0;
            for (int c = 0; c < 4; ++c) d += std::abs(im.at(x, y, c) - im.at(0, 0, c));
            n += d > 48 ? 1 : 0;
        }
        if (n >= 2) return y;
    }
    return im.height;
}

// The voxel size of the first frame file in a cache folder (0 when there is none).
double first_frame_voxel_size(const fs::path& dir) {
    std::vector<fs::path> files;
    for (const fs::directory_entry& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".bcf" && e.path().filename() != "LastSimState.bcf") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    if (files.empty()) return 0.0;
    SimulationCacheFrame frame(files.front(), 3);
    return frame.read() ? frame.voxel_size() : 0.0;
}

TEST(UpresRun, RefinedFramesDrawThePlumeWhereTheSourceDoesOnHalfTheCells) {
    // The example at a resolution a test affords, caching the velocity that
    // upres refines.
    const fs::path dir = make_temp_dir("upres");
    std::string text = read_file(std::string(NBX_SOURCE_DIR) + "/examples/plume/plume.json");
    text = adding_param(with_param(text, 1219, "5.0"), 1033, 1106, "true");
    const std::string scene = (dir / "plume.json").string();
    std::ofstream(scene) << text;
    std::string renders;
    auto render_steps = [&](const std::string& stem) {
        for (int f : kFrames)
            renders += " render " + std::to_string(f) + " '" + (dir / (stem + std::to_string(f) + ".png")).string() +
                       "' " + kSize;
    };
    render_steps("source");
    const std::string source_renders = renders;
    renders.clear();
    render_steps("upres");
    const HostRun r = nbxhost(std::string("--ui none --timeout 900 --plugin ") + NBX_PLUGIN_R15 + " open '" + scene +
                              "' command simulate wait 600" + source_renders + " command upres wait 600" + renders);
    ASSERT_EQ(r.exit_code, 0) << r.text();

    for (int f : kFrames) {
        const Image8 source = read_png8((dir / ("source" + std::to_string(f) + ".png")).string());
        const Image8 upres = read_png8((dir / ("upres" + std::to_string(f) + ".png")).string());
        ASSERT_FALSE(source.empty() || upres.empty()) << f;
        const int top = smoke_top(source);
        ASSERT_LT(top, source.height) << "no smoke in source frame " << f;
        EXPECT_NEAR(smoke_top(upres), top, 3) << "frame " << f;
    }

    const double source_cell = first_frame_voxel_size(dir / "caches" / "Cache 001");
    const double upres_cell = first_frame_voxel_size(dir / "caches" / "Cache 001_upres");
    ASSERT_GT(source_cell, 0.0);
    EXPECT_NEAR(upres_cell, source_cell / 2, 1e-6 * source_cell);
}

}  // namespace
}  // namespace nbx::test
