// The renderer-facing API as an outside renderer meets it: a plug-in library
// loaded with dlopen, create_instance found by its plain name, and the
// example reader program.
//
// The plug-in starts its wx application on the first create_instance, which
// needs a display: those tests skip without one (CI runs them under Xvfb).
// One process loads one plug-in build, as a host would.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Core/framework/nbl_api.h"
#include "Core/io/simulation_cache_frame.h"
#include "Core/util/system/log.h"
#include "tests/Core/framework/api_test_util.h"
#include "tests/support/copied_folder.h"
#include "tests/support/other_user_programs.h"
#include "tests/support/test_env.h"

using namespace nbx;
using namespace nbx::test;

namespace {

using CreateInstance = nbl::api::Base* (*)(int);

bool have_display() {
    const char* d = std::getenv("DISPLAY");
    return d && *d;
}

// The plug-in library of the process, loaded on first use and left loaded
// (its frame cache threads may still run at exit).
struct Plugin {
    std::string path;
    void* library = nullptr;
    CreateInstance create = nullptr;
};

Plugin& plugin(const char* path) {
    static Plugin p;
    if (!p.library) {
        p.path = path;
        p.library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (p.library) p.create = reinterpret_cast<CreateInstance>(dlsym(p.library, "create_instance"));
    }
    return p;
}

// Skips unless this process may load the plug-in at `path`.
#define USE_PLUGIN(var, file)                                                  \
    Plugin& var = plugin(file);                                                \
    if (var.path != (file)) GTEST_SKIP() << "this process loaded another build"; \
    ASSERT_NE(var.library, nullptr) << dlerror();                              \
    ASSERT_NE(var.create, nullptr)

#define NEEDS_DISPLAY() \
    if (!have_display()) GTEST_SKIP() << "no display (DISPLAY is unset); CI runs these under Xvfb"

// Runs a command and returns what it wrote to its standard output.
std::string run(const std::string& command, int* status) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    std::array<char, 512> buffer;
    while (size_t n = std::fread(buffer.data(), 1, buffer.size(), p)) out.append(buffer.data(), n);
    *status = pclose(p);
    return out;
}

int count_lines(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

class PluginBuild : public ::testing::TestWithParam<const char*> {};

}  // namespace

TEST_P(PluginBuild, CreateInstanceByItsPlainName) {
    NEEDS_DISPLAY();
    USE_PLUGIN(p, GetParam());
    for (int type : {0, 4, 8}) EXPECT_EQ(p.create(type), nullptr) << type;
    auto server = api_object<nbl::api::ServerVersion>(p.create(6));
    auto library = api_object<nbl::api::LibraryVersion>(p.create(7));
    ASSERT_TRUE(server && library);
    EXPECT_EQ(server->version(), 4);
    EXPECT_EQ(library->version(), 1486);
    EXPECT_TRUE(api_object<nbl::api::ChannelContainerFactory>(p.create(3)));
    EXPECT_TRUE(api_object<nbl::api::ShaderFactory>(p.create(5)));
}

// A frame stored while nothing was in the container: no cells, origin
// (0, 0, 0), no channel and no shader in either build, and the reader says
// the frame holds no cells.
TEST_P(PluginBuild, AFrameWithoutCellsHasNoCellsNoChannelAndNoShader) {
    NEEDS_DISPLAY();
    USE_PLUGIN(p, GetParam());
    const std::string dir = make_temp_dir("empty");
    write_empty_frame(dir, 2, {"density", "velocity.u", "velocity.v", "velocity.w"}, 0.05);
    auto factory = api_object<nbl::api::ChannelContainerFactory>(p.create(3));
    auto shaders = api_object<nbl::api::ShaderFactory>(p.create(5));
    ASSERT_TRUE(factory && shaders);
    auto container = api_object<nbl::api::ChannelContainer>(factory->create(dir.c_str(), 2));
    ASSERT_TRUE(container);
    const nbl::api::Int3 o = container->origin();
    EXPECT_EQ((std::array<int, 6>{container->size_x(), container->size_y(), container->size_z(), o.x, o.y, o.z}),
              (std::array<int, 6>{0, 0, 0, 0, 0, 0}));
    EXPECT_DOUBLE_EQ(container->voxel_size(), 0.05);
    EXPECT_EQ(container->get_channel("density"), nullptr);
    TextString density{"density"};
    nbl::api::ShaderParameters record{};
    record.smoke_channel = &density;
    record.fps = 24.0;
    record.scale = 1.0;
    EXPECT_EQ(shaders->create(container.get(), &record), nullptr);
#ifdef NBX_API_READER
    int status = -1;
    const std::string out = run(std::string(NBX_API_READER) + " " + GetParam() + " " + dir + " 2 2>&1", &status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    EXPECT_NE(out.find("frame 2: no cells (nothing was in the container), voxel size 5 cm (0.05 m)\n"), std::string::npos)
        << out;
#endif
}

INSTANTIATE_TEST_SUITE_P(Builds, PluginBuild, ::testing::Values(NBX_PLUGIN_R15, NBX_PLUGIN_2023),
                         [](const auto& info) { return info.index ? "Nimbrel_2023" : "Nimbrel_R15"; });

TEST(PluginApi, EightThreadsAtOnceStartWxOnce) {
    NEEDS_DISPLAY();
    USE_PLUGIN(p, NBX_PLUGIN_R15);
    std::atomic<int> made{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            nbl::api::Base* b = p.create(6);
            if (b) {
                ++made;
                b->release();
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(made.load(), 8);
    // The application logs its banner when it starts. The plug-in's log is
    // one of its own: this test's code writes another while the plug-in
    // holds the first.
    std::string log;
    for (const auto& e : std::filesystem::directory_iterator(settings_dir().string())) {
        const std::string name = e.path().filename().string();
        if (name.rfind("nimbrel", 0) == 0 && e.path().extension() == ".log") log += read_file(e.path().string());
    }
    EXPECT_EQ(count_lines(log, "] Nimbrel v1.0 Build 1486 "), 1) << log;
}

TEST(PluginApi, NothingIsMadeWhenWxCannotStart) {
    // Without a display wx cannot start.
    unsetenv("DISPLAY");
    USE_PLUGIN(p, NBX_PLUGIN_R15);
    for (int type : {3, 5, 6, 7}) EXPECT_EQ(p.create(type), nullptr) << type;
}

TEST(PluginApi, OnlyThe2023BuildAsksForTheSiblingAndNeverOutsideItsFolder) {
    NEEDS_DISPLAY();
    USE_PLUGIN(p, NBX_PLUGIN_2023);
    // A provider in another folder, already in the process.
    void* decoy = dlopen(NBX_DECOY_PROVIDER, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(decoy, nullptr) << dlerror();
    auto factory = api_object<nbl::api::ChannelContainerFactory>(p.create(3));
    ASSERT_TRUE(factory);
    testing::internal::CaptureStderr();
    EXPECT_EQ(factory->create("quellar:plume", 1), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string folder = p.path.substr(0, p.path.rfind('/'));
    EXPECT_EQ(count_lines(err, "Failed to load '" + folder + "/quellar.so': "), 1) << err;
    EXPECT_EQ(reinterpret_cast<int (*)()>(dlsym(decoy, "quellar_factory_calls"))(), 0);
}

TEST(PluginApi, TheR15BuildTakesSiblingPathsAsDirectories) {
    NEEDS_DISPLAY();
    USE_PLUGIN(p, NBX_PLUGIN_R15);
    auto factory = api_object<nbl::api::ChannelContainerFactory>(p.create(3));
    ASSERT_TRUE(factory);
    testing::internal::CaptureStderr();
    EXPECT_EQ(factory->create("quellar:plume", 1), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(PluginApi, TheReaderProgramSamplesWhatTheSystemReads) {
    NEEDS_DISPLAY();
#ifndef NBX_API_READER
    GTEST_SKIP() << "the tools are not built";
#else
    const std::string dir = make_temp_dir("reader");
    const Int3 size{9, 7, 6};
    write_frame(
        dir, 4,
        {{"density", field_of(size, [](int i, int j, int k) { return 0.25f * i + 0.5f * j * j + 0.125f * k; })}},
        {3, 0, -2}, 0.05);

    int status = -1;
    const std::string out = run(std::string(NBX_API_READER) + " " + NBX_PLUGIN_R15 + " " + dir +
                                    " 4 density 2.5 3.25 1.75",
                                &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("API version 4, library build 1486"), std::string::npos) << out;
    // The voxel size in the scene's centimetres, and in the API's metres.
    EXPECT_NE(out.find("frame 4: 9 x 7 x 6 cells from (3, 0, -2), voxel size 5 cm (0.05 m)\n"), std::string::npos)
        << out;

    // The system's own reading of the frame, sampled at the same points.
    SimulationCacheFrame frame(frame_file(dir, 4), 4);
    ASSERT_TRUE(frame.read());
    const FieldT<float>& grid = frame.get_field("density").cpu();
    const std::regex line(
        R"(sample \(([-0-9.e]+), ([-0-9.e]+), ([-0-9.e]+)\): linear ([-0-9.e]+) bspline ([-0-9.e]+) catmull_rom ([-0-9.e]+))");
    int samples = 0;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator();
         ++it) {
        const std::smatch& m = *it;
        const float x = std::stof(m[1]), y = std::stof(m[2]), z = std::stof(m[3]);
        EXPECT_EQ(std::stof(m[4]), grid.sample_linear(x, y, z)) << m[0];
        EXPECT_EQ(std::stof(m[5]), grid.sample_bspline(x, y, z)) << m[0];
        EXPECT_EQ(std::stof(m[6]), grid.sample_catmull_rom(x, y, z)) << m[0];
        ++samples;
    }
    EXPECT_EQ(samples, 4) << out;

    // A frame that is not there: status 1 and a message.
    run(std::string(NBX_API_READER) + " " + NBX_PLUGIN_R15 + " " + dir + " 5 2>/dev/null", &status);
    EXPECT_EQ(WEXITSTATUS(status), 1);

    // Without a display it says what it needs instead of missing the frame.
    const std::string headless =
        run("env -u DISPLAY " + std::string(NBX_API_READER) + " " + NBX_PLUGIN_R15 + " " + dir + " 4 2>&1", &status);
    EXPECT_EQ(WEXITSTATUS(status), 2) << headless;
    EXPECT_NE(headless.find("needs a display"), std::string::npos) << headless;
#endif
}

// A cache folder copied elsewhere keeps its frames' names, whose prefix
// comes from the folder they were written in: the reader finds them by
// reading the copy, also one it may only read (another user's copy, or one
// made read-only).
TEST(PluginApi, TheReaderReadsACopiedFolderItMayOnlyRead) {
    NEEDS_DISPLAY();
#ifndef NBX_API_READER
    GTEST_SKIP() << "the tools are not built";
#else
    const std::string dir = make_temp_dir("written");
    write_frame(dir, 4, {{"density", field_of({9, 7, 6}, [](int i, int, int) { return 0.25f * i; })}}, {3, 0, -2},
                0.05);
    const SharedTempDir shared("reader_copy");
    ASSERT_FALSE(shared.path().empty());
    const std::string home = shared.owned_by_other_user("home");
    ASSERT_FALSE(home.empty());
    for (const FolderCopy& c : kFolderCopies) {
        SCOPED_TRACE(c.what);
        if (!CopiedFolder::shown_here(c)) continue;
        const CopiedFolder copy(dir, shared.path() + "/copy" + std::to_string(&c - kFolderCopies), c);
        ASSERT_TRUE(copy.made());
        int status = -1;
        const std::string out = run(command_line(copy.reader(home), NBX_API_READER,
                                                 std::string(NBX_PLUGIN_R15) + " " + copy.path() + " 4") +
                                        " 2>&1",
                                    &status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << out;
        EXPECT_NE(out.find("frame 4: 9 x 7 x 6 cells from (3, 0, -2), voxel size 5 cm (0.05 m)"), std::string::npos)
            << out;
    }
#endif
}
