// An upres run of the example through the headless host: simulated, then
// refined by the Upres command, both rendered from the same camera. The
// refined frames must draw the plume where the source frames do, on cells
// the upres factor times smaller. And the source folder stays the upres
// run's while it reads it.

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/regex.hpp>

#include "Core/io/simulation_cache_frame.h"
#include "tests/platform/host/nbxhost/host_fixture.h"
#include "tests/platform/host/nbxhost/scene_params.h"
#include "tests/support/other_user.h"
#include "tests/support/reference_image.h"
#include "tests/support/test_hooks.h"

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

// While an upres run reads its source folder, a run into that folder (here
// from another process) is refused as a second writer would be; a source
// frame that disappears all the same (removed by another program) fails the
// upres with a message that names it, instead of frames made without it.
TEST(UpresRun, TheSourceFolderStaysTheUpresRunsWhileItReadsIt) {
    NBX_SKIP_WITHOUT_TEST_HOOKS();
    const fs::path dir = make_temp_dir("upres_source");
    constexpr int kLast = 99;
    std::string text = read_file(std::string(NBX_SOURCE_DIR) + "/examples/plume/plume.json");
    // Coarse source cells four times refined: a source made in moments and
    // an upres that takes a while.
    text = adding_param(adding_param(with_param(text, 1219, "10.0"), 1033, 1106, "true"), 1033, 1363, "4.0");
    const std::string max = R"("max": {"frame": 48})";
    text.replace(text.find(max), max.size(), R"("max": {"frame": )" + std::to_string(kLast) + "}");
    const std::string scene = (dir / "plume.json").string();
    std::ofstream(scene) << text;
    const fs::path source = dir / "caches" / "Cache 001";
    const fs::path upres = dir / "caches" / "Cache 001_upres";
    const std::string host = std::string("--ui none --plugin ") + NBX_PLUGIN_R15 + " open '" + scene + "' ";
    ASSERT_EQ(nbxhost(host + "command simulate wait 300").exit_code, 0);
    ASSERT_EQ(cache_frame_files(source).size(), size_t(kLast) + 1);

    // The upres held in its first refined frame after frame 0 while the
    // test acts.
    HeldHostRun held("--timeout 300 " + host + "command upres wait 300", "simulated-frame");
    const bool early = held.reached();
    const HostRun second = nbxhost(host + "command simulate wait");
    // The last two thirds of the source go before the upres gets there.
    for (const auto& [n, file] : cache_frame_files(source))
        if (n > kLast / 3) fs::remove(file);
    const HostRun refining = held.release();
    ASSERT_TRUE(early) << "the upres ended before the test could act\n" << refining.text();

    EXPECT_EQ(second.exit_code, 1) << second.text();
    EXPECT_TRUE(second.has("Another simulation is writing into the cache directory")) << second.text();
    EXPECT_FALSE(second.has("[thread]")) << second.text();
    EXPECT_EQ(cache_frame_files(source).size(), size_t(kLast / 3) + 1) << "the refused run changed the source";

    EXPECT_EQ(refining.exit_code, 1) << refining.text();
    EXPECT_TRUE(refining.has("The upres source frame ")) << refining.text();
    EXPECT_TRUE(refining.has("is gone")) << refining.text();
    EXPECT_FALSE(refining.has("Missing velocity cache")) << refining.text();
}

// A run whose emitter starts late holds frames with nothing in the
// container: the upres refines each of them to a frame without cells, goes
// on into the smoke, and the refined frames render from the first.
TEST(UpresRun, FramesWithNothingInTheContainerAreRefinedToFramesWithoutCells) {
    const std::string scene = reduced_plume(
        "upres_late", 8,
        {{R"("1020": true } })", R"("1020": true }, "tracks": [{ "param": 1057, "interp": "step",
             "keys": [{"frame": 0, "value": false}, {"frame": 4, "value": true}] }] })"},
         {R"("1219": 4.0)", R"("1219": 8.0, "1106": true)"}});
    const fs::path dir = fs::path(scene).parent_path();
    const HostRun r = nbxhost(std::string("--ui none --plugin ") + NBX_PLUGIN_R15 + " open '" + scene +
                              "' command simulate wait command upres wait render 0..8:4 '" + dir.string() +
                              "/u%04d.png' 32 48");
    ASSERT_EQ(r.exit_code, 0) << r.text();
    EXPECT_EQ(r.of("upres").size(), 1u) << r.text();
    EXPECT_FALSE(r.has("Missing velocity cache")) << r.text();
    EXPECT_EQ(r.of("render").size(), 3u) << r.text();
    const std::map<int, std::string> refined = cache_frame_files(dir / "caches" / "Cache 001_upres");
    ASSERT_EQ(refined.size(), 9u);
    for (const auto& [n, file] : refined) {
        SimulationCacheFrame frame(file, 3);
        ASSERT_TRUE(frame.read()) << "frame " << n;
        EXPECT_TRUE(frame.has_field("density")) << "frame " << n;
        EXPECT_EQ(frame.bbox().empty(), n <= 4) << "frame " << n;
    }
}

// A source frame whose file is cut short: the upres goes on from the
// velocity before it, names the frame, its file and the reason once, and
// its summary counts the source frames it could not read.
TEST(UpresRun, ASourceFrameCutShortIsNamedOnceAndCountedInTheSummary) {
    const std::string scene = reduced_plume("upres_cut", 6, {{R"("1219": 4.0)", R"("1219": 8.0, "1106": true)"}});
    const fs::path dir = fs::path(scene).parent_path();
    const std::string host = std::string("--ui none --plugin ") + NBX_PLUGIN_R15 + " open '" + scene + "' ";
    ASSERT_EQ(nbxhost(host + "command simulate wait").exit_code, 0);
    const std::string cut = cache_frame_files(dir / "caches" / "Cache 001").at(3);
    fs::resize_file(cut, 2000);

    const HostRun r = nbxhost(host + "command upres wait");
    ASSERT_EQ(r.exit_code, 0) << r.text();
    int said = 0;
    for (const std::string& line : r.lines) said += line.find("source frame 3 ") != std::string::npos;
    EXPECT_EQ(said, 1) << r.text();
    EXPECT_TRUE(r.has("The upres source frame 3 cannot be read (its refined frame goes on from the velocity before "
                      "it): the file \"" + cut + "\" is cut short"))
        << r.text();
    EXPECT_FALSE(r.has("Missing velocity cache")) << r.text();
    const std::vector<std::string> summary = r.of("summary");
    ASSERT_FALSE(summary.empty()) << r.text();
    EXPECT_NE(summary[0].find("upres:"), std::string::npos) << summary[0];
    EXPECT_NE(summary[0].find("7 frames (0 to 6 of 0 to 6)"), std::string::npos) << summary[0];
    EXPECT_NE(summary[0].find("; 1 source frame could not be read"), std::string::npos) << summary[0];
    EXPECT_EQ(cache_frame_files(dir / "caches" / "Cache 001_upres").size(), 7u);
}

// A source frame the system will not let the upres read (here of mode 000,
// to a user other than root) fails the run, and the failure the user reads
// names the frame, its file and the system's reason, not only the log.
TEST(UpresRun, ASourceFrameTheSystemWillNotReadFailsTheRunWithItsReason) {
    const SharedTempDir shared("upres_mode");
    ASSERT_FALSE(shared.path().empty());
    const std::string dir = shared.owned_by_other_user("project");
    ASSERT_FALSE(dir.empty());
    const std::string scene = dir + "/plume.json";
    std::ofstream(scene) << edited(read_file(std::string(NBX_SOURCE_DIR) + "/examples/plume/plume.json"),
                                   {voxel_size("8.0, \"1106\": true"), {R"("max": {"frame": 48})", R"("max": {"frame": 6})"}});
    const std::string prefix = can_act_as_other_user() ? as_other_user(dir) : "";
    const std::string host = std::string("--ui none --plugin ") + NBX_PLUGIN_R15 + " open '" + scene + "' ";
    ASSERT_EQ(run_host(NBX_HOST_EXE, host + "command simulate wait", prefix).exit_code, 0);
    const std::string closed = cache_frame_files(fs::path(dir) / "caches" / "Cache 001").at(3);
    ASSERT_EQ(::chmod(closed.c_str(), 0), 0);

    const HostRun r = run_host(NBX_HOST_EXE, host + "command upres wait", prefix);
    EXPECT_EQ(r.exit_code, 1) << r.text();
    EXPECT_TRUE(r.has("[failure] Simulation failed: frame 3 could not be simulated: The upres source frame 3 cannot be "
                      "read: the file \"" + closed + "\" cannot be read: Permission denied"))
        << r.text();
}

// The host says where an upres run left its frames, and that the container
// now renders them, only when the run made them: after a failed upres (here
// a disk that takes no frame: the file size limit is less than a refined
// frame) it says that it failed, in the user's words, that running it again
// mends it once there is room, and nothing that invites rendering them. An upres a limit stops keeps its refined
// frames but no restart state, so nothing goes on from it: that is a
// failure the host says, not work to continue later.
TEST(UpresRun, TheHostOffersTheUpresFramesOnlyWhenTheRunMadeThem) {
    const struct {
        const char* what;
        std::string prefix, steps;
        int code;
        bool offered;
        std::string failure;
        // The upres held in its frame after frame 0 until the host said
        // the limit that falls in it.
        bool held = false;
    } cases[] = {
        {"upres", "", "command upres wait", 0, true, ""},
        {"failed upres", "trap '' XFSZ; prlimit --fsize=20000", "command upres wait", 1, false,
         "; once there is room on the disk, running the upres again mends it"},
        {"upres stopped by a limit", "", "command upres wait-frames 1 wait 0", 1, false,
         "an upres keeps no restart state, so it cannot be continued; run it again", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.held && !kTestHooks) continue;
        const std::string scene = reduced_plume("upres_offer", 8, {{R"("1219": 4.0)", R"("1219": 4.0, "1106": true)"}});
        const std::string host = std::string("--ui none --plugin ") + NBX_PLUGIN_R15 + " open '" + scene + "' ";
        ASSERT_EQ(nbxhost(host + "command simulate wait").exit_code, 0);
        HostRun r;
        if (c.held) {
            HeldHostRun held(host + c.steps, "simulated-frame", c.prefix);
            EXPECT_TRUE(held.reached()) << held.lines().text();
            held.wait_for([](const HostRun& h) { return !h.of("timeout").empty(); });
            r = held.release();
        } else {
            r = run_host(NBX_HOST_EXE, host + c.steps, c.prefix);
        }
        EXPECT_EQ(r.exit_code, c.code) << r.text();
        EXPECT_EQ(r.of("upres").size(), c.offered ? 1u : 0u) << r.text();
        EXPECT_EQ(r.of("failure").size(), c.failure.empty() ? 0u : 1u) << r.text();
        for (const std::string& line : r.of("failure")) {
            EXPECT_NE(line.find(c.failure), std::string::npos) << line;
            EXPECT_EQ(line.find("Exception"), std::string::npos) << line;
            EXPECT_EQ(line.find(".cpp:"), std::string::npos) << line;
        }
    }
}

// "12.34MB" as bytes; -1 when it does not read.
double size_of(const std::string& text) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str()) return -1.0;
    const std::string unit(end);
    const char* prefixes[] = {"B", "KB", "MB", "GB", "TB"};
    double scale = 1.0;
    for (const char* p : prefixes) {
        if (unit == p) return v * scale;
        scale *= 1000.0;
    }
    return -1.0;
}

// The bytes of fields an upres run said before it started it would hold at
// most, and the peak its summary gives; -1 for one not said.
std::pair<double, double> memory_said_and_peak(const HostRun& r) {
    static const boost::regex said(R"re(\[console\] Upres: .* and up to (\S+) of fields in memory; .*)re");
    static const boost::regex peak(R"re(\[summary\] peak memory: (\S+) of simulation fields)re");
    std::pair<double, double> out{-1.0, -1.0};
    boost::smatch m;
    for (const std::string& line : r.lines) {
        if (boost::regex_match(line, m, said)) out.first = size_of(m[1]);
        if (boost::regex_match(line, m, peak)) out.second = size_of(m[1]);
    }
    return out;
}

// Before an upres starts the console says how much it will write at most,
// where, and what it holds in memory at most: the refined frames take up to the
// factor's cube times the source's disk. A file where its folder goes is named in the user's words
// and refuses the run.
TEST(UpresRun, AnUpresSaysBeforeItStartsAboutHowMuchItWillWriteAndWhere) {
    const std::string scene = reduced_plume("upres_size", 12, {{R"("1219": 4.0)", R"("1219": 4.0, "1106": true)"}});
    const fs::path caches = fs::path(scene).parent_path() / "caches";
    const fs::path upres = caches / "Cache 001_upres";
    const std::string host = std::string("--ui none --plugin ") + NBX_PLUGIN_R15 + " open '" + scene + "' ";
    ASSERT_EQ(nbxhost(host + "command simulate wait").exit_code, 0);
    double source = 0.0;
    for (const auto& [n, file] : cache_frame_files(caches / "Cache 001")) source += double(fs::file_size(file));

    std::ofstream(upres.string()) << "in the way";
    const HostRun refused = nbxhost(host + "command upres wait");
    EXPECT_EQ(refused.exit_code, 1) << refused.text();
    EXPECT_TRUE(refused.has("[console] NBL ERROR: Cannot make the folder \"" + upres.string() +
                            "\" for the refined frames: a file of that name is in the way"))
        << refused.text();
    EXPECT_FALSE(refused.has("boost")) << refused.text();
    EXPECT_FALSE(refused.has("std::")) << refused.text();
    EXPECT_EQ(read_file(upres.string()), "in the way");
    fs::remove(upres);

    const HostRun r = nbxhost(host + "command upres wait");
    ASSERT_EQ(r.exit_code, 0) << r.text();
    static const boost::regex line(R"re(\[console\] Upres: 13 frames, refined 2 times finer, go to "(.*)": )re"
                                   R"re(up to about (\S+) on disk \(8 times the (\S+) of the source frames\) and )re"
                                   R"re(up to (\S+) of fields in memory; the disk has \S+ free)re");
    const int said = r.find("[console] Upres: ");
    ASSERT_GE(said, 0) << r.text();
    EXPECT_LT(said, r.find("[thread] \"Nimbrel Simulation\" started")) << r.text();
    boost::smatch m;
    const std::string text = r.lines[size_t(said)];
    ASSERT_TRUE(boost::regex_match(text, m, line)) << text;
    EXPECT_EQ(m[1], upres.string());
    EXPECT_NEAR(size_of(m[3]), source, 0.01 * source);
    EXPECT_NEAR(size_of(m[2]), 8 * source, 0.08 * source);
    double written = 0.0;
    for (const auto& [n, file] : cache_frame_files(upres)) written += double(fs::file_size(file));
    ASSERT_GT(written, 0.0);
    EXPECT_LE(written, size_of(m[2])) << text;
    const auto [memory, peak] = memory_said_and_peak(r);
    ASSERT_GT(peak, 0.0) << r.text();
    EXPECT_GE(memory, peak) << r.text();
}

// An upres refines the frames of the container's time range, from an empty
// volume at the range's first frame (or the source's first, when the source
// starts later). What it says beforehand counts those frames and their
// source bytes alone; a range that starts after the source's first frame is
// said before the run to give a younger plume than the source's.
TEST(UpresRun, AnUpresSaysWhatItsOwnRangeTakesAndWhenItStartsAfterTheSource) {
    const struct {
        const char* what;
        int source_first, range_first;
        int first;  // the upres's first frame
    } cases[] = {
        {"the source's range", 0, 0, 0},
        {"a range from frame 5 of a source from frame 0", 0, 5, 5},
        {"a range from frame 0 of a source from frame 3", 3, 0, 3},
    };
    static const boost::regex line(R"re(\[console\] Upres: (\d+) frames, refined 2 times finer, go to .*: )re"
                                   R"re(up to about \S+ on disk \(8 times the (\S+) of the source frames\) .*)re");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string source_first = std::to_string(c.source_first);
        const std::string scene =
            reduced_plume("upres_range", 12,
                          {{R"("1219": 4.0)", R"("1219": 4.0, "1106": true)"},
                           {R"("min": {"frame": 0})", R"("min": {"frame": )" + source_first + "}"}});
        const fs::path caches = fs::path(scene).parent_path() / "caches";
        const std::string host = std::string("--ui none --plugin ") + NBX_PLUGIN_R15 + " open '";
        ASSERT_EQ(nbxhost(host + scene + "' command simulate wait").exit_code, 0);
        double source = 0.0;
        for (const auto& [n, file] : cache_frame_files(caches / "Cache 001"))
            if (n >= c.first) source += double(fs::file_size(file));

        const std::string range =
            scene_copy_beside(scene, "range.json",
                              {{R"("min": {"frame": )" + source_first + "}",
                                R"("min": {"frame": )" + std::to_string(c.range_first) + "}"}});
        const HostRun r = nbxhost(host + range + "' command upres wait");
        ASSERT_EQ(r.exit_code, 0) << r.text();
        const int said = r.find("[console] Upres: ");
        ASSERT_GE(said, 0) << r.text();
        boost::smatch m;
        const std::string text = r.lines[size_t(said)];
        ASSERT_TRUE(boost::regex_match(text, m, line)) << text;
        const int frames = 12 - c.first + 1;
        EXPECT_EQ(std::stoi(m[1]), frames) << text;
        EXPECT_NEAR(size_of(m[2]), source, 0.01 * source) << text;
        EXPECT_EQ(cache_frame_files(caches / "Cache 001_upres").size(), size_t(frames));

        const int late = r.find("[console] Upres: the container's time range starts at frame 5, after the source's "
                                "first frame 0: the upres simulates from an empty volume at frame 5");
        EXPECT_EQ(late >= 0, c.range_first > c.source_first) << r.text();
        if (late >= 0) {
            EXPECT_TRUE(r.has("To refine the whole shot, start the time range at frame 0.")) << r.text();
            EXPECT_LT(late, r.find("[thread] \"Nimbrel Simulation\" started")) << r.text();
        }
    }
}

// Smoke that fills its whole container: the fields an upres of it holds
// are as large as they get, and a fast coarse run reads many source frames
// between two of its source cache's timed passes (the frames it holds
// would grow with its pace if it kept them till then). The memory said
// before the run is still at least its peak.
TEST(UpresRun, TheMemoryAnUpresSaysItHoldsAtMostIsAtLeastItsPeakWhenTheSmokeFillsTheContainer) {
    const fs::path dir = make_temp_dir("upres_filled");
    const std::string scene = (dir / "fire.json").string();
    // The example fire in a container 60 x 100 x 60 cm, from the floor up,
    // at cells of 3 cm (21 x 35 x 21): it fills it by frame 12 of 48.
    std::ofstream(scene) << edited(read_file(std::string(NBX_SOURCE_DIR) + "/examples/fire/fire.json"),
                                   {{R"("pos": [0.0, 140.0, 0.0])", R"("pos": [0.0, 50.0, 0.0])"},
                                    {R"("1033": [160.0, 280.0, 160.0])", R"("1033": [60.0, 100.0, 60.0], "1106": true)"},
                                    {R"("1219": 1.5)", R"("1219": 3.0)"}});
    const std::string host = std::string("--ui none --plugin ") + NBX_PLUGIN_R15 + " open '" + scene + "' ";
    const HostRun simulated = nbxhost(host + "command simulate wait");
    ASSERT_EQ(simulated.exit_code, 0) << simulated.text();
    const std::vector<std::string> frames = simulated.of("frame");
    ASSERT_FALSE(frames.empty()) << simulated.text();
    ASSERT_NE(frames.back().find("grid 21x35x21="), std::string::npos) << simulated.text();

    const HostRun r = nbxhost(host + "command upres wait");
    ASSERT_EQ(r.exit_code, 0) << r.text();
    ASSERT_NE(r.of("frame").back().find("grid 40x69x40="), std::string::npos) << r.text();
    const auto [memory, peak] = memory_said_and_peak(r);
    ASSERT_GT(peak, 0.0) << r.text();
    EXPECT_GE(memory, peak) << r.text();
}

// Another program moves an upres run's source folder aside, or removes it
// with all it holds, and makes it again, and a run simulates into the new
// one, while the upres is held (as its first refined frame is renamed into
// place, or as it keeps a refined frame): the upres fails, saying its
// source folder is gone, instead of refining the new folder's frames.
TEST(UpresRun, AnUpresWhoseSourceFolderIsReplacedFailsNamingIt) {
    NBX_SKIP_WITHOUT_TEST_HOOKS();
    const struct {
        const char* what;
        const char* point;  // where the upres is held
        bool moved;         // moved aside, its lock file still in it; else removed
    } cases[] = {{"moved aside", "cache-file-rename", true}, {"removed", "simulated-frame@2", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dir = make_temp_dir("upres_replaced");
        std::string text = read_file(std::string(NBX_SOURCE_DIR) + "/examples/plume/plume.json");
        text = adding_param(with_param(text, 1219, "10.0"), 1033, 1106, "true");
        const std::string max = R"("max": {"frame": 48})";
        text.replace(text.find(max), max.size(), R"("max": {"frame": 12})");
        const std::string scene = (dir / "plume.json").string();
        std::ofstream(scene) << text;
        const fs::path source = dir / "caches" / "Cache 001";
        const std::string host = std::string("--ui none --plugin ") + NBX_PLUGIN_R15 + " open '" + scene + "' ";
        ASSERT_EQ(nbxhost(host + "command simulate wait 300").exit_code, 0);

        HeldHostRun upres("--timeout 300 " + host + "command upres wait 300", c.point);
        const bool reached = upres.reached();
        HostRun other;
        if (reached) {
            if (c.moved)
                fs::rename(source, dir / "caches" / "moved");
            else
                fs::remove_all(source);
            fs::create_directories(source);
            other = nbxhost(host + "command simulate wait 300");
        }
        const HostRun refining = upres.release();

        ASSERT_TRUE(reached) << "the upres never reached the point\n" << refining.text();
        EXPECT_EQ(other.exit_code, 0) << other.text();
        EXPECT_EQ(refining.exit_code, 1) << refining.text();
        EXPECT_TRUE(refining.has("[failure] ")) << refining.text();
        EXPECT_TRUE(refining.has("The cache folder \"" + source.string() + "\" is gone")) << refining.text();
        EXPECT_FALSE(refining.has("The run's lock file")) << refining.text();
    }
}

}  // namespace
}  // namespace nbx::test
