// The demo command as a user runs it, on a coarse copy of the example: it
// leaves alone what it did not make, refuses a second demo on a folder in
// use, takes an absolute build folder, and builds nothing when the build is
// up to date.

#include <cstdio>
#include <cstdlib>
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

// Asked for help, the demo and the test command print their usage and do
// nothing else: nothing is configured, built or simulated, not even the
// build folder is made. A word that is no option is refused with the usage.
TEST(DemoScript, TheDemoAndTheTestCommandAnswerHelpWithTheirUsageAlone) {
    const struct {
        const char* script;
        const char* usage;
    } scripts[] = {{"demo", "The demo command: "}, {"test", "The test command: "}};
    for (const auto& s : scripts) {
        SCOPED_TRACE(s.script);
        const fs::path dir = make_temp_dir("help");
        const std::string env = "env NBX_BUILD_DIR='" + (dir / "build").string() + "' NBX_DEMO_DIR='" +
                                (dir / "demo").string() + "' bash '" + NBX_SOURCE_DIR + "/scripts/" + s.script + "' ";
        for (const char* asked : {"--help", "-h"}) {
            const HostRun help = run_shell(env + asked + " 2>&1");
            EXPECT_EQ(help.exit_code, 0) << help.text();
            ASSERT_FALSE(help.lines.empty());
            EXPECT_EQ(help.lines.front().rfind(s.usage, 0), 0u) << help.text();
            EXPECT_TRUE(help.has("NBX_JOBS=2 scripts/")) << help.text();
            EXPECT_FALSE(help.has("set -euo")) << help.text();
        }
        const HostRun wrong = run_shell(env + "--frobnicate 2>&1");
        EXPECT_EQ(wrong.exit_code, 2) << wrong.text();
        EXPECT_TRUE(wrong.has("\"--frobnicate\" is no option")) << wrong.text();
        EXPECT_TRUE(wrong.has(s.usage)) << wrong.text();
        EXPECT_FALSE(fs::exists(dir / "build"));
        EXPECT_FALSE(fs::exists(dir / "demo"));
    }
}

// A first demo says that a first build starts, and about how long it takes,
// before the build's own lines (here a stand-in cmake that says who it is
// and fails, as a build that cannot start would).
TEST(DemoScript, AFirstBuildIsAnnouncedWithItsTimeBeforeTheBuildsOwnLines) {
    const fs::path dir = make_temp_dir("first_build");
    fs::create_directories(dir / "bin");
    const fs::path cmake = dir / "bin" / "cmake";
    std::ofstream(cmake.string()) << "#!/bin/sh\necho \"stand-in cmake $*\"\nexit 1\n";
    fs::permissions(cmake, fs::owner_all);
    const HostRun r = run_shell("env PATH='" + (dir / "bin").string() + ":" + std::getenv("PATH") +
                                "' NBX_BUILD_DIR='" + (dir / "build").string() + "' NBX_DEMO_DIR='" +
                                (dir / "demo").string() + "' NBX_JOBS=3 bash '" + NBX_SOURCE_DIR + "/scripts/demo' 2>&1");
    EXPECT_NE(r.exit_code, 0) << r.text();
    const int said = r.find("First build: configuring and building the headless host and the plug-in in " +
                            (dir / "build").string() + " with 3 jobs.");
    ASSERT_GE(said, 0) << r.text();
    EXPECT_TRUE(r.has("It takes about 5 minutes with 8 jobs, about 10 with 2")) << r.text();
    const int built = r.find("stand-in cmake");
    ASSERT_GE(built, 0) << r.text();
    EXPECT_LT(said, built) << r.text();
    EXPECT_FALSE(r.has("Simulating")) << r.text();
}

}  // namespace
}  // namespace nbx::test
