// A cache frame damaged on disk, met by the host's renderer and by another
// renderer through the function library: the host goes on, the frame is as
// missing, and the log says why once.

#include <cstdlib>
#include <string>

#include <boost/regex.hpp>

#include "tests/platform/host/nbxhost/host_fixture.h"
#include "tests/support/damaged_file.h"

namespace nbx::test {
namespace {

namespace fs = boost::filesystem;

constexpr int kFrame = 6;
const char* const kDecodeFailure = "Failed to read grid from cache file";

// The file of frame n in the example's cache folder.
std::string frame_path(const std::string& scene, int n) {
    const fs::path dir = fs::path(scene).parent_path() / "caches" / "Cache 001";
    const boost::regex name(".*nbx_sim_cache_0*" + std::to_string(n) + "\\.bcf");
    for (fs::directory_iterator it(dir), end; it != end; ++it)
        if (boost::regex_match(it->path().filename().string(), name)) return it->path().string();
    return "";
}

// Pixels that differ from the background (the top left corner's colour,
// which the plume never reaches) by more than rounding: smoke.
int smoke_pixels(const std::string& png) {
    BaseBitmap bmp;
    if (bmp.Init(Filename(String(png))) != IMAGERESULT_OK) return -1;
    UInt16 r0, g0, b0;
    bmp.GetPixel(0, 0, &r0, &g0, &b0);
    return count_pixels(png, [&](int r, int g, int b) {
        return std::abs(r - int(r0)) + std::abs(g - int(g0)) + std::abs(b - int(b0)) > 3;
    });
}

int lines_with(const HostRun& r, const std::string& text) {
    int n = 0;
    for (const std::string& l : r.lines) n += l.find(text) != std::string::npos;
    return n;
}

TEST(DamagedFrame, RendersAsMissingAndTheLibraryAnswersNull) {
    const std::string scene = reduced_plume("damaged", kFrame);
    const std::string host = "--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " open '" + scene + "' ";
    const HostRun sim = nbxhost(host + "command simulate wait");
    ASSERT_EQ(sim.exit_code, 0) << sim.text();
    const std::string dir = fs::path(scene).parent_path().string();
    const std::string frame = frame_path(scene, kFrame);
    ASSERT_FALSE(frame.empty());

    const std::string whole = dir + "/whole.png", damaged = dir + "/damaged.png";
    const std::string render = "render " + std::to_string(kFrame) + " '";
    const HostRun before = nbxhost(host + render + whole + "' 80 120");
    ASSERT_EQ(before.exit_code, 0) << before.text();
    ASSERT_GT(smoke_pixels(whole), 20);

    ASSERT_TRUE(damage_payload(frame));
    const HostRun after = nbxhost(host + render + damaged + "' 80 120");
    EXPECT_EQ(after.exit_code, 0) << after.text();
    EXPECT_EQ(smoke_pixels(damaged), 0);
    EXPECT_EQ(lines_with(after, kDecodeFailure), 1) << after.text();
    // The console says it in the user's words; the log keeps where it failed.
    EXPECT_TRUE(after.has("[console] NBL ERROR: Rendering object Plume without its frame: " + std::string(kDecodeFailure)))
        << after.text();
    EXPECT_EQ(lines_with(after, "Exception in"), 0) << after.text();
    const std::string log = read_file(after.of("log copy").at(0));
    EXPECT_NE(log.find("without its frame: Exception in Core/io/"), std::string::npos) << log;

    const HostRun lib = nbxhost(host + "time " + std::to_string(kFrame) +
                                " libcall 1023830 shader /Plume smoke 0 100 0");
    EXPECT_EQ(lib.exit_code, 1) << lib.text();
    EXPECT_TRUE(lib.has("libcall: no shader")) << lib.text();
    EXPECT_EQ(lines_with(lib, kDecodeFailure), 1) << lib.text();
}

}  // namespace
}  // namespace nbx::test
