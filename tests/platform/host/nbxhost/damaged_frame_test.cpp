// A cache frame damaged or cut short on disk, met by the host's renderer
// and by another renderer through the function library: it is a frame the
// container does not have. A render of it fails as for a missing frame (a
// batch script can tell), a render over a range stops there, the library
// answers as for a missing frame, and the words name the frame, its file
// and what is wrong with it once; the log keeps where it failed.

#include <cstdlib>
#include <fstream>
#include <string>

#include <boost/regex.hpp>

#include "tests/platform/host/nbxhost/host_fixture.h"
#include "tests/support/damaged_file.h"

namespace nbx::test {
namespace {

namespace fs = boost::filesystem;

constexpr int kFrame = 6;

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

// The start of the line that says the container has no frame n.
std::string not_loaded(int n) { return "Failed to load frame " + std::to_string(n) + " from cache "; }

TEST(DamagedFrame, RendersAsMissingAndTheLibraryAnswersAsWithoutTheFrame) {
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
    EXPECT_EQ(after.exit_code, 1) << after.text();
    EXPECT_TRUE(after.has("[result] render: frame " + std::to_string(kFrame) +
                          " not rendered: a render effect is missing its assets for this frame"))
        << after.text();
    EXPECT_FALSE(fs::exists(damaged));   // no picture without its smoke
    // Said once, in the user's words: the frame, the object, the file and
    // what is wrong with it; the log keeps where it failed.
    EXPECT_EQ(lines_with(after, not_loaded(kFrame)), 1) << after.text();
    EXPECT_EQ(lines_with(after, frame), 1) << after.text();
    const int line = after.find("[console] NBL ERROR: " + not_loaded(kFrame));
    ASSERT_GE(line, 0) << after.text();
    EXPECT_NE(after.lines[size_t(line)].find(" for object Plume: the file \"" + frame + "\" is damaged: "),
              std::string::npos)
        << after.lines[size_t(line)];
    EXPECT_EQ(lines_with(after, "Exception in"), 0) << after.text();
    EXPECT_EQ(lines_with(after, "without its frame"), 0) << after.text();
    const std::string log = read_file(after.of("log copy").at(0));
    EXPECT_NE(log.find("is damaged: "), std::string::npos) << log;
    EXPECT_NE(log.find("Exception in Core/io/"), std::string::npos) << log;

    // The library answers frame 6 as it answers frame 7, which the run
    // never made, and says why once for each call: the shader, which
    // decodes the channels, and the bounds after it (a box alone is read
    // from the file's index: a payload is found damaged when it is read).
    const auto lib = [&](int n) {
        return nbxhost(host + "time " + std::to_string(n) +
                       " libcall 1023830 shader /Plume smoke 0 100 0 libcall 1023830 bounds /Plume");
    };
    const HostRun at_damaged = lib(kFrame), at_missing = lib(kFrame + 1);
    EXPECT_EQ(at_damaged.exit_code, at_missing.exit_code) << at_damaged.text();
    EXPECT_EQ(at_damaged.of("libcall"), at_missing.of("libcall")) << at_damaged.text() << at_missing.text();
    EXPECT_EQ(lines_with(at_damaged, not_loaded(kFrame)), 2) << at_damaged.text();
    EXPECT_EQ(lines_with(at_damaged, frame), 2) << at_damaged.text();
}

// Frame 5 of a run cut short (to 1,000 bytes, or to half its size, as a
// disk that filled, a copy that stopped): a render of it fails and says so,
// a render of the range stops there as for a missing frame, and the
// library's bounds there are those of a frame the container does not have.
TEST(DamagedFrame, AFrameCutShortIsAFrameTheContainerDoesNotHave) {
    constexpr int kCut = 5, kLast = 10;
    const std::string scene = reduced_plume("cut_short", kLast);
    const std::string dir = fs::path(scene).parent_path().string();
    const std::string host = "--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " open '" + scene + "' ";
    const HostRun sim = nbxhost(host + "command simulate wait");
    ASSERT_EQ(sim.exit_code, 0) << sim.text();
    const std::string frame = frame_path(scene, kCut);
    ASSERT_FALSE(frame.empty());
    const std::string bytes = read_file(frame);
    ASSERT_GT(bytes.size(), 2000u);

    // The bounds of a frame the container does not have: past the run.
    const std::string bounds = "libcall 1023830 bounds /Plume";
    const HostRun no_frame = nbxhost(host + "time " + std::to_string(kLast + 1) + " " + bounds);
    ASSERT_EQ(no_frame.exit_code, 0) << no_frame.text();
    ASSERT_EQ(no_frame.of("libcall").size(), 1u) << no_frame.text();

    const std::string words = " for object Plume: the file \"" + frame + "\" is cut short";
    for (const size_t size : {size_t(1000), bytes.size() / 2}) {
        SCOPED_TRACE("cut to " + std::to_string(size) + " bytes");
        std::ofstream(frame, std::ios::binary | std::ios::trunc) << bytes.substr(0, size);

        const HostRun one = nbxhost(host + "render " + std::to_string(kCut) + " '" + dir + "/one.png' 32 48");
        EXPECT_NE(one.exit_code, 0) << one.text();
        const int line = one.find("[console] NBL ERROR: " + not_loaded(kCut));
        ASSERT_GE(line, 0) << one.text();
        EXPECT_NE(one.lines[size_t(line)].find(words), std::string::npos) << one.lines[size_t(line)];
        EXPECT_EQ(lines_with(one, "cut short"), 1) << one.text();
        EXPECT_FALSE(fs::exists(dir + "/one.png"));

        const HostRun range = nbxhost(host + "render 0.." + std::to_string(kLast) + " '" + dir + "/r%04d.png' 32 48");
        EXPECT_NE(range.exit_code, 0) << range.text();
        EXPECT_EQ(range.of("render").size(), size_t(kCut)) << range.text();
        EXPECT_TRUE(range.has("[result] render: frame " + std::to_string(kCut) +
                              " not rendered: a render effect is missing its assets for this frame"))
            << range.text();
        EXPECT_TRUE(range.has(words)) << range.text();
        EXPECT_EQ(lines_with(range, "cut short"), 1) << range.text();
        EXPECT_TRUE(fs::exists(dir + "/r0004.png"));
        EXPECT_FALSE(fs::exists(dir + "/r0005.png"));
        EXPECT_FALSE(fs::exists(dir + "/r0006.png"));

        const HostRun lib = nbxhost(host + "time " + std::to_string(kCut) + " " + bounds);
        EXPECT_EQ(lib.exit_code, no_frame.exit_code) << lib.text();
        EXPECT_EQ(lib.of("libcall"), no_frame.of("libcall")) << lib.text();
        EXPECT_EQ(lines_with(lib, "cut short"), 1) << lib.text();

        for (const char* f : {"/r0000.png", "/r0001.png", "/r0002.png", "/r0003.png", "/r0004.png"})
            fs::remove(dir + f);
    }
}

}  // namespace
}  // namespace nbx::test
