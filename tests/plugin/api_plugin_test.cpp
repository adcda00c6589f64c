// The renderer-facing API as an outside renderer meets it: a plug-in
// library loaded with dlopen, create_instance found by its plain name, and
// the example reader program.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Core/framework/nbl_api.h"
#include "Core/io/simulation_cache.h"
#include "Core/io/simulation_cache_frame.h"
#include "tests/Core/framework/api_test_util.h"
#include "tests/support/test_env.h"

using namespace nbx;
using namespace nbx::test;

namespace {

using CreateInstance = nbl::api::Base* (*)(int);

// The plug-in library, loaded once per process and left loaded (its frame
// cache threads may still run at exit).
struct Plugin {
    void* library = dlopen(NBX_API_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    CreateInstance create =
        library ? reinterpret_cast<CreateInstance>(dlsym(library, "create_instance")) : nullptr;
};

Plugin& plugin() {
    static Plugin p;
    return p;
}

int starts() {
    auto f = reinterpret_cast<int (*)()>(dlsym(plugin().library, "api_test_plugin_starts"));
    return f ? f() : -1;
}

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

}  // namespace

TEST(PluginApi, CreateInstanceByItsPlainName) {
    ASSERT_NE(plugin().library, nullptr) << dlerror();
    ASSERT_NE(plugin().create, nullptr);
    for (int type : {0, 4, 8}) EXPECT_EQ(plugin().create(type), nullptr) << type;
    auto server = api_object<nbl::api::ServerVersion>(plugin().create(6));
    auto library = api_object<nbl::api::LibraryVersion>(plugin().create(7));
    ASSERT_TRUE(server && library);
    EXPECT_EQ(server->version(), 4);
    EXPECT_EQ(library->version(), 1486);
}

TEST(PluginApi, EightThreadsAtOnceStartTheApplicationOnce) {
    ASSERT_NE(plugin().create, nullptr);
    if (starts() != 0) GTEST_SKIP() << "the application already started in this process";
    std::atomic<int> made{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            nbl::api::Base* b = plugin().create(t % 2 ? 3 : 5);
            if (b) {
                ++made;
                b->release();
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(made.load(), 8);
    EXPECT_EQ(starts(), 1);
}

TEST(PluginApi, NothingIsMadeWhenTheApplicationCannotStart) {
    ASSERT_NE(plugin().create, nullptr);
    if (starts() != 0) GTEST_SKIP() << "the application already started in this process";
    setenv("NBX_TEST_START_FAILS", "1", 1);
    for (int type : {3, 5, 6, 7}) EXPECT_EQ(plugin().create(type), nullptr) << type;
    unsetenv("NBX_TEST_START_FAILS");
}

TEST(PluginApi, TheReaderProgramSamplesWhatTheSystemReads) {
#ifndef NBX_API_READER
    GTEST_SKIP() << "the tools are not built";
#else
    const std::string dir = make_temp_dir("reader");
    const Int3 size{9, 7, 6};
    write_frame(
        dir, 4,
        {{"density", field_of(size, [](int i, int j,
                                       int k) { return 0.25f * i + 0.5f * j * j + 0.125f * k; })}},
        {3, 0, -2}, 0.05);

    int status = -1;
    const std::string out = run(
        std::string(NBX_API_READER) + " " + NBX_API_PLUGIN + " " + dir + " 4 density 2.5 3.25 1.75",
        &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("API version 4, library build 1486"), std::string::npos) << out;
    EXPECT_NE(out.find("frame 4: 9 x 7 x 6 cells from (3, 0, -2), voxel size 0.05"),
              std::string::npos)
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
    run(std::string(NBX_API_READER) + " " + NBX_API_PLUGIN + " " + dir + " 5 2>/dev/null", &status);
    EXPECT_EQ(WEXITSTATUS(status), 1);
#endif
}
