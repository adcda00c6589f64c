// The demo command as a user runs it, on a coarse copy of the example: it
// leaves alone what it did not make, refuses a second demo on a folder in
// use, takes an absolute build folder, and builds nothing when the build is
// up to date.

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/platform/host/nbxhost/host_fixture.h"

namespace nbx::test {
namespace {

namespace fs = boost::filesystem;

// The demo on `dir`, coarse and with small pictures, with the test's build
// folder given by its absolute path.
std::string demo_command(const fs::path& dir) {
    return "env NBX_BUILD_DIR='" + std::string(NBX_BUILD_DIR) + "' NBX_DEMO_DIR='" + dir.string() +
           "' NBX_DEMO_VOXEL=5.0 NBX_DEMO_PICTURE=40x60 bash '" + NBX_SOURCE_DIR + "/scripts/demo' 2>&1";
}

HostRun run_shell(const std::string& command) {
    HostRun r;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return r;
    std::string line;
    for (int c; (c = std::fgetc(p)) != EOF;) {
        if (c != '\n') {
            line += static_cast<char>(c);
            continue;
        }
        r.lines.push_back(line);
        line.clear();
    }
    if (!line.empty()) r.lines.push_back(line);
    const int status = ::pclose(p);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

TEST(DemoScript, KeepsWhatItDidNotMakeAndRefusesASecondDemoOnItsFolder) {
    const fs::path dir = make_temp_dir("demo");
    // What a user made in the folder, and a picture of an earlier demo.
    fs::create_directories(dir / "movie");
    std::ofstream(dir / "movie" / "plume.mp4") << "a movie";
    std::ofstream(dir / "view_0024.png") << "a view";
    fs::create_directories(dir / "renders");
    std::ofstream(dir / "renders" / "plume_0012.png") << "an old picture";

    FILE* first = ::popen(demo_command(dir).c_str(), "r");
    ASSERT_NE(first, nullptr);
    HostRun a;
    auto read_line = [&](std::string* line) {
        line->clear();
        for (int c; (c = std::fgetc(first)) != EOF;) {
            if (c == '\n') return true;
            *line += static_cast<char>(c);
        }
        return !line->empty();
    };
    // The second demo starts once the first is simulating.
    std::string line;
    while (read_line(&line)) {
        a.lines.push_back(line);
        if (line.rfind("[frame] ", 0) == 0) break;
    }
    ASSERT_TRUE(a.has("[frame] ")) << a.text();
    const HostRun b = run_shell(demo_command(dir));
    EXPECT_EQ(b.exit_code, 1) << b.text();
    EXPECT_TRUE(b.has("another demo is running in " + dir.string())) << b.text();
    while (read_line(&line)) a.lines.push_back(line);
    const int status = ::pclose(first);
    a.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;

    // The first ran to its end undisturbed: every frame, every picture.
    ASSERT_EQ(a.exit_code, 0) << a.text();
    EXPECT_EQ(cache_frame_files(dir / "caches" / "Cache 001").size(), 49u) << a.text();
    EXPECT_TRUE(a.has("[summary] simulate:    49 frames (0 to 48 of 0 to 48) in ")) << a.text();
    for (const char* p : {"plume_0012.png", "plume_0024.png", "plume_0036.png", "plume_0048.png"})
        EXPECT_EQ(count_pixels((dir / "renders" / p).string(), [](int, int, int) { return true; }), 40 * 60) << p;
    EXPECT_EQ(read_file((dir / "movie" / "plume.mp4").string()), "a movie");
    EXPECT_EQ(read_file((dir / "view_0024.png").string()), "a view");
    // An up-to-date build: no configuring, building or linking said.
    for (const char* word : {"Configuring", "Re-checking", "Building", "Linking", "no work to do"})
        EXPECT_FALSE(a.has(word)) << word << "\n" << a.text();
}

}  // namespace
}  // namespace nbx::test
