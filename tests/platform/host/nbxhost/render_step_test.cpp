// Rendering through the headless host: frames to PNG files, the asset
// list, another render engine, the picture viewer command.

#include <cstring>
#include <fstream>
#include <regex>

#include "c4d.h"
#include "tests/Core/framework/api_test_util.h"
#include "tests/platform/host/nbxhost/host_fixture.h"
#include "tests/support/copied_folder.h"
#include "tests/support/other_user.h"
#include "tests/support/reference_image.h"

namespace nbx::test {
namespace {

namespace fs = boost::filesystem;

// A scene beside its cache: a ball of smoke in "caches/Ball" (frames 0 and
// 1, and a last-state file), a lamp and a camera.
std::string write_scene(const std::string& dir, const std::string& render_params = "") {
    const std::string cache = dir + "/caches/Ball";
    fs::create_directories(cache);
    for (int n = 0; n < 2; ++n)
        write_frame(cache, n,
                    {{"density", field_of({16, 16, 16}, [](int i, int j, int k) {
                          return (i - 7.5) * (i - 7.5) + (j - 7.5) * (j - 7.5) + (k - 7.5) * (k - 7.5) < 30 ? 1.0f
                                                                                                        : 0.0f;
                      })}},
                    Int3{-8, -8, -8}, 0.05);
    std::ofstream(cache + "/LastSimState.bcf") << "state";
    const std::string scene = dir + "/ball.json";
    std::ofstream(scene) << R"({"format": "nbxscene", "version": 1,
      "document": {"fps": 25, "time": {"frame": 0}, "min": {"frame": 0}, "max": {"frame": 10}, "active_camera": "/Cam"},
      "render_data": [{"name": "R", "active": true, "params": {"5008": 32.0, "5009": 24.0)" + render_params + R"(},
                       "nbx": {"background": [0.25, 0.5, 0.75]}, "video_posts": [{"type": 1023164}]}],
      "objects": [
        {"name": "Cam", "type": "camera", "psr": {"pos": [0, 0, -300]}},
        {"name": "Lamp", "type": "light", "psr": {"pos": [300, 0, 0]}, "light": {"kind": "point", "shadow": true}},
        {"name": "Ball", "type": 1023131, "params": {"1186": 1097,
          "1161": {"data": 1024587, "level": 1, "hf": [["str", "caches"], ["str", "Ball"], ["str", ""]]}}}]})";
    return scene;
}

// Pixels of a PNG that differ from the colour given.
int pixels_other_than(const std::string& png, int r, int g, int b) {
    return count_pixels(png, [&](int pr, int pg, int pb) { return pr != r || pg != g || pb != b; });
}

TEST(RenderStep, RendersFramesToPngAndListsTheFrameFiles) {
    const std::string dir = make_temp_dir("render");
    const std::string scene = write_scene(dir);
    const HostRun r = nbxhost("--ui none --render-threads 3 --plugin " + std::string(NBX_PLUGIN_R15) + " open " +
                              scene + " render 0..1 " + dir + "/f%04d.png assets");
    ASSERT_EQ(r.exit_code, 0) << r.text();
    EXPECT_EQ(r.of("render").size(), 2u) << r.text();
    // The ball covers the middle; the corners keep the background (sRGB of
    // 0.25, 0.5, 0.75).
    for (const char* f : {"/f0000.png", "/f0001.png"}) {
        const int differ = pixels_other_than(dir + f, 137, 188, 225);
        EXPECT_GT(differ, 20) << f;
        EXPECT_LT(differ, 32 * 24 - 100) << f;
    }
    const std::vector<std::string> assets = r.of("asset");
    ASSERT_EQ(assets.size(), 3u) << r.text();
    for (int i = 0; i < 2; ++i) EXPECT_NE(assets[size_t(i)].find("nbx_sim_cache_"), std::string::npos);
    EXPECT_EQ(assets[2], "2 files");
}

// A picture that cannot be written (a file size limit stands for a full
// disk) fails the render in the user's words: the picture's line and a
// failure line say which frame and why, libpng adds no bare line of its
// own, and the pictures before it stay whole.
TEST(RenderStep, APictureThatCannotBeWrittenFailsTheRenderWithAFailureLine) {
    // A file size limit stands in for a full disk, whether whoever set it
    // ignores its signal or leaves it as a shell's `ulimit -f` does (where
    // the signal would end the host without a word).
    for (const char* limit : {"trap '' XFSZ; prlimit --fsize=", "ulimit -f "}) {
        SCOPED_TRACE(limit);
        const std::string dir = make_temp_dir("render_unwritten");
        const std::string scene = write_scene(dir);
        const std::string args = "--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " open " + scene +
                                 " render 0..1 " + dir + "/f%04d.png 640 480";
        ASSERT_EQ(nbxhost(args).exit_code, 0);
        const uintmax_t bytes = fs::file_size(dir + "/f0000.png");
        fs::remove(dir + "/f0000.png");
        fs::remove(dir + "/f0001.png");
        // prlimit takes bytes, the shell's ulimit blocks of 512.
        const uintmax_t size = std::strcmp(limit, "ulimit -f ") == 0 ? bytes / 2 / 512 : bytes / 2;
        const HostRun r = run_host(NBX_HOST_EXE, args, limit + std::to_string(size) + (*limit == 'u' ? ";" : " "));
        EXPECT_EQ(r.exit_code, 1) << r.text();
        EXPECT_TRUE(r.has("[failure] The picture of frame 0 could not be written: " + dir +
                          "/f0000.png: cannot be written (" + std::strerror(EFBIG) + ")"))
            << r.text();
        EXPECT_FALSE(r.has("libpng")) << r.text();
        EXPECT_FALSE(fs::exists(dir + "/f0000.png"));
        EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2)
            << "only the scene and caches";
    }
#ifdef NBX_RENDER_FRAME
    // The tool that writes a picture where the user says fails so too.
    const std::string dir = make_temp_dir("tool_unwritten");
    const HostRun r = run_program(NBX_RENDER_FRAME, "--sphere 8 --size 256x192 --light none " + dir + "/p.png",
                                  "ulimit -f 1;");
    EXPECT_EQ(r.exit_code, 1) << r.text();
    EXPECT_TRUE(r.has("nbx_render_frame: " + dir + "/p.png: cannot be written (" + std::strerror(EFBIG) + ")"))
        << r.text();
    EXPECT_TRUE(fs::is_empty(dir)) << "a temporary was left";
#endif
}

// The pictures hold the render settings' background as an opaque image, so
// they look on any page as they did in the render; an alpha channel only
// when the settings ask for one. The folder of the pictures is made.
TEST(RenderStep, PicturesAreOpaqueUnlessTheRenderSettingsAskForAlpha) {
    const std::string dir = make_temp_dir("opaque");
    const std::string scene = write_scene(dir);
    const std::string pictures = dir + "/new/deeper";
    const HostRun r = nbxhost("--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " open " + scene +
                              " render 0..1 " + pictures + "/f%04d.png");
    ASSERT_EQ(r.exit_code, 0) << r.text();
    const Image8 opaque = read_png8(pictures + "/f0000.png");
    ASSERT_FALSE(opaque.empty()) << r.text();
    EXPECT_EQ(read_png8(pictures + "/f0001.png").width, 32);
    int translucent = 0;
    for (int y = 0; y < opaque.height; ++y)
        for (int x = 0; x < opaque.width; ++x) translucent += opaque.at(x, y, 3) != 255;
    EXPECT_EQ(translucent, 0);
    EXPECT_EQ(opaque.at(0, 0, 0), 137);   // the background, sRGB of 0.25, 0.5, 0.75
    EXPECT_EQ(opaque.at(0, 0, 2), 225);

    std::string text = read_file(scene);
    const std::string nbx = R"("nbx": {"background": [0.25, 0.5, 0.75]})";
    text.replace(text.find(nbx), nbx.size(), R"("nbx": {"background": [0.25, 0.5, 0.75], "alpha": true})");
    std::ofstream(scene, std::ios::trunc) << text;
    const HostRun a = nbxhost("--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " open " + scene + " render 0 " +
                              dir + "/alpha.png");
    ASSERT_EQ(a.exit_code, 0) << a.text();
    const Image8 alpha = read_png8(dir + "/alpha.png");
    ASSERT_FALSE(alpha.empty());
    EXPECT_EQ(alpha.at(0, 0, 3), 0);                                   // background only
    EXPECT_GT(alpha.at(alpha.width / 2, alpha.height / 2, 3), 128);   // the ball
    for (int c = 0; c < 3; ++c) EXPECT_EQ(alpha.at(alpha.width / 2, alpha.height / 2, c), opaque.at(16, 12, c));
}

// A frame that no container in view has in its cache is not rendered: the
// render stops there and fails, so a batch script can tell, and the console
// names the container, the frame and the file looked for. A container
// without its frame beside one with it is named too, and the picture shows
// the one that has it.
TEST(RenderStep, AFrameNoContainerHasCachedFailsTheRenderAndEachMissingOneIsNamed) {
    const std::string dir = make_temp_dir("missing");
    const std::string scene = write_scene(dir);
    const HostRun r = nbxhost("--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " open " + scene +
                              " render 0..7:5 " + dir + "/f%04d.png");
    EXPECT_EQ(r.exit_code, 1) << r.text();
    // Each rendered frame's line ends with the time the frame took.
    const int line = r.find("[render] frame 0 -> " + dir + "/f0000.png");
    ASSERT_GE(line, 0) << r.text();
    EXPECT_TRUE(std::regex_search(r.lines[size_t(line)], std::regex(R"(\.png \(\d+\.\d s\)$)"))) << r.lines[size_t(line)];
    EXPECT_TRUE(r.has("[result] render: frame 5 not rendered: a render effect is missing its assets for this frame")) << r.text();
    EXPECT_TRUE(r.has("[console] NBL ERROR: Failed to load frame 5 from cache " + dir +
                      "/caches/Ball for object Ball: there is no file \"" + frame_file(dir + "/caches/Ball", 5).string() +
                      "\""))
        << r.text();
    EXPECT_FALSE(fs::exists(dir + "/f0005.png"));

    // A second container whose cache folder holds no frames.
    const std::string ball = R"({"name": "Ball", "type": 1023131)";
    const std::string text = read_file(scene);
    std::ofstream(scene, std::ios::trunc) << edited(text, {{ball, R"({"name": "Vapour", "type": 1023131, "params": {
        "1186": 1097, "1161": {"data": 1024587, "level": 1, "hf": [["str", "caches"], ["str", "Vapour"], ["str", ""]]}}},
        )" + ball}});
    fs::create_directories(dir + "/caches/Vapour");
    const HostRun two = nbxhost("--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " open " + scene + " render 0 " +
                                dir + "/two.png");
    EXPECT_EQ(two.exit_code, 0) << two.text();
    EXPECT_TRUE(two.has("Failed to load frame 0 from cache " + dir + "/caches/Vapour for object Vapour: there is no file \"" +
                        frame_file(dir + "/caches/Vapour", 0).string() + "\""))
        << two.text();
    EXPECT_GT(pixels_other_than(dir + "/two.png", 137, 188, 225), 20);
}

// A frame whose file is there but cannot be read whole fails the render,
// whatever the other containers have: beside a container whose frame is
// whole (here "Vapour", drawn in front of the ball) the picture would only
// lack the damaged container's smoke. Its line says what is wrong with
// which file, once.
TEST(RenderStep, AFrameFileThatCannotBeReadFailsTheRenderAndSaysWhy) {
    const std::string dir = make_temp_dir("unreadable");
    const std::string scene = write_scene(dir);
    const std::string file = frame_file(dir + "/caches/Ball", 1).string();
    const std::string bytes = read_file(file);
    // The one record ("density"): its times after the payload size, the
    // name's length and 7 bytes, and the codec; its payload after the rest
    // of the header (four times, origin, size, matrix).
    const size_t time = 12 + 4 + 4 + 7 + 1;
    const size_t payload = time + 64 + 24 + 128;
    std::string no_denominator = bytes, flipped = bytes;
    std::memset(no_denominator.data() + time + 8, 0, 8);
    for (size_t at = payload; at + 4 < flipped.size(); ++at) flipped[at] ^= 0x5a;
    const struct {
        const char* what;
        std::string bytes;
        std::string words;
    } cases[] = {
        {"invalid time", no_denominator, " holds an invalid frame time"},
        {"cut short", bytes.substr(0, bytes.size() / 2), " is cut short"},
        {"cut to 1,000 bytes", bytes.substr(0, 1000), " is cut short"},
        {"another format", "GIF89a and the rest of a picture", " is of another format: not a frame file"},
        {"damaged", flipped, " is damaged: "},
        {"10 zero bytes after the last record", bytes + std::string(10, '\0'), " has bytes after its last record"},
        {"300 zero bytes after the last record", bytes + std::string(300, '\0'), " has bytes after its last record"},
    };
    // The scene again with a second container, in front of the ball, whose
    // frame 1 is whole.
    const std::string ball = R"({"name": "Ball", "type": 1023131)";
    const std::string two = (fs::path(dir) / "two.json").string();
    std::ofstream(two) << edited(read_file(scene), {{ball, R"({"name": "Vapour", "type": 1023131, "psr": {"pos": [0, 0, -100]},
        "params": {"1186": 1097, "1161": {"data": 1024587, "level": 1, "hf": [["str", "caches"], ["str", "Vapour"], ["str", ""]]}}},
        )" + ball}});
    fs::create_directories(dir + "/caches/Vapour");
    write_frame(dir + "/caches/Vapour", 1, {{"density", field_of({16, 16, 16}, [](int, int, int) { return 1.0f; })}},
                Int3{-8, -8, -8}, 0.02);
    for (const std::string& opened : {scene, two}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (opened == two ? ", beside a whole frame" : ""));
            std::ofstream(file, std::ios::binary | std::ios::trunc) << c.bytes;
            fs::remove(dir + "/f.png");
            const HostRun r = nbxhost("--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " open " + opened +
                                      " render 1 " + dir + "/f.png");
            EXPECT_EQ(r.exit_code, 1) << r.text();
            EXPECT_TRUE(
                r.has("[result] render: frame 1 not rendered: a render effect is missing its assets for this frame"))
                << r.text();
            const std::string line = "[console] NBL ERROR: Failed to load frame 1 from cache " + dir +
                                     "/caches/Ball for object Ball: the file \"" + file + "\"" + c.words;
            const int at = r.find(line);
            EXPECT_GE(at, 0) << r.text();
            EXPECT_LT(r.find(file, at + 1), 0) << "said more than once\n" << r.text();
            EXPECT_FALSE(r.has("Vapour")) << r.text();
            EXPECT_FALSE(r.has("Exception in")) << r.text();
            EXPECT_FALSE(fs::exists(dir + "/f.png"));
        }
    }
    // Whole again, both containers render.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    const HostRun whole = nbxhost("--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " open " + two + " render 1 " +
                                  dir + "/f.png");
    EXPECT_EQ(whole.exit_code, 0) << whole.text();
}

// A project copied elsewhere keeps its frame files' names, whose prefix
// comes from the folder they were written in. Finding that prefix needs
// only to read the folder: a copy the user may only read (another user's,
// or one made read-only) renders and answers the library as a writable
// copy does, and a frame that is not there is named by the file looked for.
TEST(RenderStep, ACopiedCacheFolderTheUserMayOnlyReadRenders) {
    const std::string dir = make_temp_dir("original");
    write_scene(dir);
    const SharedTempDir shared("read_only_copy");
    ASSERT_FALSE(shared.path().empty());
    for (const FolderCopy& c : kFolderCopies) {
        SCOPED_TRACE(c.what);
        if (!CopiedFolder::shown_here(c)) continue;
        const std::string n = std::to_string(&c - kFolderCopies);
        const CopiedFolder copied(dir, shared.path() + "/" + n, c);
        ASSERT_TRUE(copied.made());
        const std::string& copy = copied.path();
        const std::string cache = copy + "/caches/Ball";
        const std::string home = shared.owned_by_other_user("home" + n);
        ASSERT_FALSE(home.empty());
        const HostRun r = run_host(NBX_HOST_EXE,
                                   "--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " open " + copy +
                                       "/ball.json render 1 " + home + "/f.png time 1 libcall 1023830 bounds /Ball",
                                   copied.reader(home));
        EXPECT_EQ(r.exit_code, 0) << r.text();
        EXPECT_GT(pixels_other_than(home + "/f.png", 137, 188, 225), 20) << r.text();
        const std::vector<std::string> bounds = r.of("libcall");
        EXPECT_EQ(bounds.size(), 1u) << r.text();
        if (!bounds.empty()) {
            EXPECT_NE(bounds[0].find("min (-40, -40, 40) max (35, 35, -35)"), std::string::npos) << bounds[0];
        }

        // Frame 7 is in neither folder: the file looked for has the
        // original folder's prefix.
        const HostRun missing = run_host(NBX_HOST_EXE,
                                         "--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " open " + copy +
                                             "/ball.json render 7 " + home + "/g.png",
                                         copied.reader(home));
        EXPECT_EQ(missing.exit_code, 1) << missing.text();
        const std::string looked_for =
            cache + "/" + frame_file(dir + "/caches/Ball", 7).filename().string();
        EXPECT_TRUE(missing.has("Failed to load frame 7 from cache " + cache + " for object Ball: there is no file \"" +
                                looked_for + "\""))
            << missing.text();
    }
}

// A container whose cache folder is not there (a scene never simulated, or
// copied without its caches) is named with the folder the render looked in.
TEST(RenderStep, AContainerWithoutItsCacheFolderIsNamedWithTheFolder) {
    const std::string dir = make_temp_dir("no_folder");
    const std::string scene = write_scene(dir);
    const std::string text = edited(read_file(scene), {{R"(["str", "caches"])", R"(["str", "elsewhere"])"}});
    std::ofstream(scene, std::ios::trunc) << text;
    const HostRun r = nbxhost("--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " open " + scene + " render 0 " +
                              dir + "/f.png");
    EXPECT_EQ(r.exit_code, 1) << r.text();
    EXPECT_TRUE(r.has("[console] NBL ERROR: No cache for object Ball: there is no cache folder \"" + dir +
                      "/elsewhere/Ball\" (simulate the scene first)"))
        << r.text();
}

// A setting too wide for the table the render builds of it stops the
// render, and the console names the setting and its value (not "an internal
// error"); the same setting on a channel the container does not render is
// no table and stops nothing.
TEST(RenderStep, ASettingTooLargeForItsTableStopsTheRenderNamingIt) {
    const struct {
        const char* what;
        const char* params;
        const char* says;  // nothing: the render goes on
    } cases[] = {
        {"smoke blur", R"("1271": 1e30)",
         "the smoke blur (parameter 1271) of 1e+30 cm is 2e+29 cells at the frame's voxel size of 5 cm, wider than a "
         "blur reaches (1073741824 cells): set a smaller smoke blur"},
        // Just wider than a blur reaches.
        {"fire blur", R"("1162": 1097, "1272": 5.4e9)",
         "the fire blur (parameter 1272) of 5.4e+09 cm is 1.08e+09 cells at the frame's voxel size of 5 cm"},
        {"smoke colour blur without a smoke colour channel", R"("1400": 1e30)", nullptr},
        {"scattering directions", R"("1383": true, "1385": {"i": 2147483647})",
         "the multiple scattering's directions per axis (parameter 1385) of 2147483647 are more than its sweeps hold "
         "(46340): set fewer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = make_temp_dir("too_large");
        const std::string scene = write_scene(dir);
        std::ofstream(scene + ".edited") << edited(read_file(scene), {{R"("1186": 1097,)", R"("1186": 1097, )" +
                                                                                               std::string(c.params) + ","}});
        const HostRun r = nbxhost("--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " open " + scene +
                                  ".edited render 0 " + dir + "/f.png");
        EXPECT_FALSE(r.has("internal error")) << r.text();
        if (!c.says) {
            EXPECT_EQ(r.exit_code, 0) << r.text();
            continue;
        }
        EXPECT_NE(r.exit_code, 0) << r.text();
        EXPECT_TRUE(r.has(std::string("The volume renderer could not render the fluid containers: ") + c.says))
            << r.text();
        EXPECT_FALSE(fs::exists(dir + "/f.png"));
    }
}

TEST(RenderStep, AnotherRenderEngineLeavesTheBackground) {
    const std::string dir = make_temp_dir("engine");
    const std::string scene = write_scene(dir, R"(, "5300": 1025072)");
    const HostRun r = nbxhost("--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " open " + scene + " render 0 " +
                              dir + "/bg.png");
    ASSERT_EQ(r.exit_code, 0) << r.text();
    EXPECT_EQ(pixels_other_than(dir + "/bg.png", 137, 188, 225), 0);
}

TEST(RenderStep, PictureViewerCommandRendersTheCurrentFrame) {
    const std::string dir = make_temp_dir("viewer");
    const std::string scene = write_scene(dir);
    const HostRun r = nbxhost("--ui none --picture-viewer " + dir + " --plugin " + std::string(NBX_PLUGIN_R15) +
                              " open " + scene + " time 1 command 12099");
    ASSERT_EQ(r.exit_code, 0) << r.text();
    EXPECT_TRUE(fs::exists(dir + "/ball_0001.png")) << r.text();
}

// The renderer library as another renderer calls it: the ball's frame,
// cells of 5 cm from -8, read at its centre and at a corner.
TEST(RenderStep, LibraryCallsReadTheCurrentFrame) {
    const std::string dir = make_temp_dir("libcall");
    const std::string scene = write_scene(dir);
    const HostRun r = nbxhost("--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " open " + scene +
                              " libcall 1023830 bounds /Ball libcall 1023830 channel /Ball density 7.5 7.5 7.5" +
                              " libcall 1023830 channel /Ball density 0 0 0 2 libcall 1023830 frame /Ball" +
                              " libcall 1023830 shader /Ball fire 7.5 7.5 7.5");
    ASSERT_EQ(r.exit_code, 0) << r.text();
    const std::vector<std::string> lines = r.of("libcall");
    ASSERT_EQ(lines.size(), 5u) << r.text();
    // World positions in the host's centimetres, and the line says so.
    EXPECT_NE(lines[0].find("min (-40, -40, 40) max (35, 35, -35); world positions in cm (host units), which the "
                            "transform takes to cells"),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(lines[1], "density (7.5, 7.5, 7.5) = 1");
    EXPECT_EQ(lines[2], "density (0, 0, 0) = 0");
    EXPECT_EQ(lines[3], "frame 0");
    EXPECT_EQ(lines[4], "fire (7.5, 7.5, 7.5) = 0 0 0 alpha 0");   // no burn channel
    const HostRun bad = nbxhost("--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " open " + scene +
                                " libcall 1023830 channel /Ball fuel 0 0 0");
    EXPECT_EQ(bad.exit_code, 1) << bad.text();
}

// A frame stored while nothing was in the container (frame 2 here) is
// answered as no frame (frame 3) is, in both builds, where the container
// is: bounds of no size at the container grid's first cell, with that
// grid's cells (not the empty box's corners some 2^31 cells away), a shader
// that gives nothing, no channel.
TEST(RenderStep, LibraryCallsAnswerAFrameWithoutCellsAsNoFrameWhereTheContainerIs) {
    const std::string dir = make_temp_dir("libcall_empty");
    const std::string scene = write_scene(dir);
    // The container moved away from the world's origin.
    std::string text = read_file(scene);
    const std::string ball = R"({"name": "Ball", "type": 1023131,)";
    ASSERT_NE(text.find(ball), std::string::npos);
    text.replace(text.find(ball), ball.size(), ball + R"( "psr": {"pos": [100, 50, -20]},)");
    std::ofstream(scene) << text;
    write_empty_frame(dir + "/caches/Ball", 2, {"density", "velocity.u", "velocity.v", "velocity.w"}, 0.05);
    for (const std::string plugin : {NBX_PLUGIN_R15, NBX_PLUGIN_2023}) {
        SCOPED_TRACE(plugin);
        const auto calls = [&](int frame) {
            return nbxhost("--ui none --plugin " + plugin + " open " + scene + " time " + std::to_string(frame) +
                           " libcall 1023830 bounds /Ball libcall 1023830 shader /Ball smoke 7.5 7.5 7.5");
        };
        const HostRun empty = calls(2), none = calls(3);
        ASSERT_EQ(empty.exit_code, 0) << empty.text();
        ASSERT_EQ(none.exit_code, 0) << none.text();
        const std::vector<std::string> lines = empty.of("libcall"), no_frame = none.of("libcall");
        ASSERT_EQ(lines.size(), 2u) << empty.text();
        ASSERT_EQ(no_frame.size(), 2u) << none.text();
        constexpr const char* kBoundsUnit = "; world positions in cm (host units), which the transform takes to cells";
        // Cells of 5 cm from the container's place; the grid's z runs
        // against the host's.
        EXPECT_EQ(lines[0],
                  "transform off (-20, -10, -4) v1 (0.2, -0, -0) v2 (-0, 0.2, -0) v3 (-0, -0, -0.2) "
                  "min (100, 50, -20) max (100, 50, -20)" + std::string(kBoundsUnit));
        EXPECT_EQ(no_frame[0],
                  "transform off (0, 0, 0) v1 (1, 0, 0) v2 (0, 1, 0) v3 (0, 0, 1) min (0, 0, 0) max (0, 0, 0)" +
                                   std::string(kBoundsUnit));
        EXPECT_EQ(lines[1], "smoke (7.5, 7.5, 7.5) = 0 0 0 alpha 0");
        EXPECT_EQ(lines[1], no_frame[1]);
        const HostRun channel = nbxhost("--ui none --plugin " + plugin + " open " + scene +
                                        " time 2 libcall 1023830 channel /Ball density 0 0 0");
        EXPECT_EQ(channel.exit_code, 1) << channel.text();
        EXPECT_TRUE(channel.has("libcall: no channel \"density\"")) << channel.text();
    }
}

// A render works on a copy of the document, and the copy carries the
// scene's node graph: at render time the fluid data node reads the density
// at a point of the cached smoke and sets the only lamp's intensity from it.
// Inside the smoke the wall behind it is lit; at a point outside the smoke
// the lamp stays at the scene's 0 and the picture black.
TEST(RenderStep, TheRenderedCopyRunsTheScenesGraphs) {
    const std::string dir = make_temp_dir("graph_render");
    const std::string cache = dir + "/caches/Smoke";
    fs::create_directories(cache);
    write_frame(cache, 0, {{"density", field_of({10, 10, 10}, [](int, int, int) { return 1.0f; })}}, Int3{-5, -5, -5},
                0.04);
    auto scene = [&](const std::string& name, const char* at) {
        const std::string path = dir + "/" + name + ".json";
        std::ofstream(path) << R"({"format": "nbxscene", "version": 1,
          "document": {"fps": 25, "time": {"frame": 0}, "min": {"frame": 0}, "max": {"frame": 10}, "active_camera": "/Cam"},
          "render_data": [{"name": "R", "active": true, "params": {"5008": 32.0, "5009": 32.0},
                           "nbx": {"background": [0.0, 0.0, 0.0]}}],
          "objects": [
            {"name": "Cam", "type": "camera", "psr": {"pos": [0, 0, -300]}},
            {"name": "Wall", "type": 5100, "points": [[-400, -400, 100], [-400, 400, 100], [400, 400, 100], [400, -400, 100]],
             "polygons": [[0, 1, 2, 3]]},
            {"name": "Lamp", "type": "light", "psr": {"pos": [0, 0, -200]}, "light": {"kind": "point", "intensity": 0.0}},
            {"name": "Smoke", "type": 1023131,
             "params": {"1161": {"data": 1024587, "level": 1, "hf": [["str", "caches"], ["str", "Smoke"], ["str", ""]]}}},
            {"name": "Graph", "type": "null", "tags": [{"type": 1001149, "xpresso": {
              "nodes": [{"name": "At", "type": "constant", "value": )" << at << R"(},
                        {"name": "Fluid", "type": 1024545, "params": {"1002": {"link": "/Smoke"}}},
                        {"name": "Light", "type": "object", "params": {"1": {"link": "/Lamp"}}, "ports": [90102]}],
              "wires": [{"from": ["At", 1], "to": ["Fluid", 1003]}, {"from": ["Fluid", 1006], "to": ["Light", 90102]}]}}]}]})";
        return path;
    };
    const std::string inside = scene("inside", "[0.0, 0.0, 0.0]"), outside = scene("outside", "[0.0, 0.0, 500.0]");
    for (const std::string& s : {inside, outside}) {
        const HostRun r = nbxhost("--ui none --plugin " + std::string(NBX_PLUGIN_R15) + " open " + s + " render 0 " +
                                  s + ".png");
        ASSERT_EQ(r.exit_code, 0) << r.text();
    }
    const int lit = count_pixels(inside + ".png", [](int r, int g, int b) { return r + g + b > 60; });
    EXPECT_EQ(lit, 32 * 32) << "the lamp lights the whole wall";
    EXPECT_EQ(count_pixels(outside + ".png", [](int r, int g, int b) { return r + g + b > 0; }), 0);
}

}  // namespace
}  // namespace nbx::test
