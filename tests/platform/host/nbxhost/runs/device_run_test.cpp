// The example scene simulated through the headless host on an emulated GPU:
// its frames must be the CPU run's frames, and a device too small for the
// run hands the run to the CPU once and still delivers every frame.
//
// The scene is the example plume made small (a container of 16 x 32 x 16
// cells, whose domain follows the smoke; frames 0 to 4), with its velocity
// cached as well: the emulated device runs every kernel block on host
// threads, and a run takes about half a second this way.

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "Core/io/simulation_cache_frame.h"
#include "tests/platform/host/nbxhost/host_fixture.h"

namespace nbx::test {
namespace {

namespace fs = boost::filesystem;

constexpr int kLastFrame = 4;

// The example plume on a coarse grid, frames 0 to kLastFrame, in a folder
// of its own (its cache folder is relative to the scene).
std::string small_plume(const std::string& stem) {
    return plume_copy(stem, {
        {"\"max\": {\"frame\": 48}", "\"max\": {\"frame\": " + std::to_string(kLastFrame) + "}"},
        voxel_size("6.25"),
        // The velocity is cached too, so the comparison sees it.
        {"\"1107\": true", "\"1106\": true, \"1107\": true"},
        // A laminar plume: vortices and noise would grow the tiny
        // differences of the device's arithmetic beyond the comparison's
        // tolerance within a few frames.
        {"\"1003\": 4.0, \"1146\": 60.0", "\"1003\": 0.0, \"1146\": 0.0"},
    });
}

struct DeviceRun {
    HostRun host;
    std::string log;  // the run's log file
    fs::path cache;   // the container's cache folder
};

// Simulates the scene in a process whose machine is `devices` (empty: no
// CUDA device), with the simulation bound to device 0 when there is one.
// Each run has a home of its own, so its log holds only this run.
DeviceRun simulate_on(const std::string& scene, const std::string& devices) {
    const std::string home = make_temp_dir("home");
    const std::string prefix = std::string("env ") +
                               (devices.empty() ? "-u NBX_CUDA_DEVICES" : "NBX_CUDA_DEVICES=" + devices) +
                               " HOME='" + home + "'";
    // The device choice is stored as the device's index plus one (0: CPU).
    const std::string choice = devices.empty() ? "0" : "1";
    DeviceRun r;
    r.host = run_host(NBX_HOST_EXE,
                      std::string("--ui none --plugin-info 1023994=") + choice + " --plugin " + NBX_PLUGIN_R15 +
                          " open '" + scene + "' command simulate wait",
                      prefix);
    const std::vector<std::string> logs = r.host.of("log");
    if (!logs.empty()) r.log = read_file(logs.front());
    r.cache = fs::path(scene).parent_path() / "caches" / "Cache 001";
    return r;
}

int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// The frame files of a cache folder by the name after their prefix, which
// differs between cache folders ("LastSimState.bcf" is not a frame).
std::map<std::string, fs::path> frame_files(const fs::path& cache) {
    std::map<std::string, fs::path> files;
    if (!fs::is_directory(cache)) return files;
    for (const fs::directory_entry& e : fs::directory_iterator(cache)) {
        const std::string name = e.path().filename().string();
        const size_t at = name.find("nbx_sim_cache_");
        if (at != std::string::npos && e.path().extension() == ".bcf") files[name.substr(at)] = e.path();
    }
    return files;
}

std::vector<std::string> names_of(const std::map<std::string, fs::path>& files) {
    std::vector<std::string> names;
    for (const auto& [name, path] : files) names.push_back(name);
    return names;
}

struct ChannelDifference {
    float largest = 0.0f;    // largest |run - reference| over the channel's cells
    float magnitude = 0.0f;  // largest |reference| over them
};

// Tolerances, relative to a channel's largest magnitude. Until frame 1 is
// stored no advection has moved anything (the velocity starts at rest), and
// only float rounding separates the sides: the order in which the GPU's
// reductions combine partial results. From frame 2 on the GPU's advection
// reads the velocity through linearly filtered textures, whose weights are
// fixed point with 8 fractional bits as on the hardware, so a departure
// point may lie up to 1/512 of a cell from the CPU's; after four frames that
// gives a few 1e-4 of a channel's range. 1e-3 stays well below what a wrong
// formula, a missed border or a lost emission gives.
constexpr double kBeforeAdvection = 1e-6;
constexpr double kWithAdvection = 1e-3;

// Every channel of every frame of `run` against the same frame of
// `reference`: the same frames, channels and cell boxes, and values within
// the tolerances above.
void expect_frames_match(const DeviceRun& reference, const DeviceRun& run) {
    const std::map<std::string, fs::path> files = frame_files(reference.cache);
    const std::map<std::string, fs::path> others = frame_files(run.cache);
    EXPECT_EQ(files.size(), size_t(kLastFrame + 1));
    ASSERT_EQ(names_of(others), names_of(files));
    int frame = 0;
    for (const auto& [name, path] : files) {
        SCOPED_TRACE(name);
        const double tolerance = frame++ <= 1 ? kBeforeAdvection : kWithAdvection;
        SimulationCacheFrame a(path, 4), b(others.at(name), 4);
        EXPECT_TRUE(a.read());
        EXPECT_TRUE(b.read());
        // density, temperature and the three velocity components
        EXPECT_EQ(a.channels().size(), 5u);
        ASSERT_EQ(a.channels().size(), b.channels().size());
        for (const auto& [channel, ca] : a.channels()) {
            SCOPED_TRACE(channel);
            ASSERT_TRUE(b.has_field(channel));
            const CacheChannel& cb = b.channels().at(channel);
            EXPECT_EQ(ca.origin, cb.origin);
            ASSERT_EQ(ca.size, cb.size);
            FieldT<float>& x = a.get_field(channel).cpu();
            FieldT<float>& y = b.get_field(channel).cpu();
            ChannelDifference d;
            for (int k = 0; k < x.nz(); ++k)
                for (int j = 0; j < x.ny(); ++j)
                    for (int i = 0; i < x.nx(); ++i) {
                        d.largest = std::max(d.largest, std::fabs(x(i, j, k) - y(i, j, k)));
                        d.magnitude = std::max(d.magnitude, std::fabs(x(i, j, k)));
                    }
            const double r = d.magnitude > 0.0f ? d.largest / d.magnitude : d.largest;
            EXPECT_LE(r, tolerance) << "largest difference " << d.largest << " of " << d.magnitude;
        }
    }
}

const char* const kDevice = "CPU-backed CUDA device";

// The device of every simulated frame, in order, from the log's "Sim using"
// lines.
std::vector<std::string> frame_devices(const std::string& log) {
    std::vector<std::string> devices;
    const std::string key = "Sim using ";
    for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1)) {
        const size_t from = at + key.size();
        devices.push_back(log.substr(from, log.find('\n', from) - from));
    }
    return devices;
}

class DeviceRunTest : public ::testing::Test {
protected:
    // One CPU run of the small scene serves every case of the process.
    static const DeviceRun& cpu_run() {
        static const DeviceRun run = simulate_on(small_plume("cpu"), "");
        return run;
    }
};

TEST_F(DeviceRunTest, AnEmulatedGpuSimulatesTheFramesOfTheCpuRun) {
    const DeviceRun& cpu = cpu_run();
    ASSERT_EQ(cpu.host.exit_code, 0) << cpu.host.text();
    EXPECT_EQ(count_of(cpu.log, kDevice), 0) << cpu.log;

    const DeviceRun gpu = simulate_on(small_plume("gpu"), "1");
    ASSERT_EQ(gpu.host.exit_code, 0) << gpu.host.text();
    // Every simulated frame ran on the device, and nothing went wrong.
    EXPECT_EQ(frame_devices(gpu.log), std::vector<std::string>(kLastFrame, kDevice)) << gpu.log;
    EXPECT_EQ(count_of(gpu.log, "Exception"), 0) << gpu.log;
    EXPECT_EQ(count_of(gpu.log, "CUDAError"), 0) << gpu.log;
    expect_frames_match(cpu, gpu);
}

// 64 KiB do not hold the first simulated frame's fields; 128 KiB hold frame
// 1's but not frame 2's, whose domain has grown.
struct SmallDevice {
    const char* memory;
    bool first_frame_on_device;
};

TEST_F(DeviceRunTest, ADeviceTooSmallForTheRunHandsItToTheCpuWithOneLogLine) {
    const DeviceRun& cpu = cpu_run();
    ASSERT_EQ(cpu.host.exit_code, 0) << cpu.host.text();

    for (const SmallDevice& c : {SmallDevice{"64KiB", false}, SmallDevice{"128KiB", true}}) {
        SCOPED_TRACE(c.memory);
        const DeviceRun small = simulate_on(small_plume("small"), std::string("1:") + c.memory);
        ASSERT_EQ(small.host.exit_code, 0) << small.host.text();
        EXPECT_EQ(count_of(small.log, "out of memory"), 1) << small.log;
        // The user sees the hand-over on the console too, once.
        EXPECT_EQ(std::count(small.host.lines.begin(), small.host.lines.end(),
                             "[console] The GPU's memory is too small for this run: the simulation goes on on the CPU"),
                  1)
            << small.host.text();
        EXPECT_EQ(count_of(small.log, "CUDAError"), 0) << small.log;
        const std::vector<std::string> devices = frame_devices(small.log);
        ASSERT_EQ(devices.size(), size_t(kLastFrame)) << small.log;
        EXPECT_EQ(devices.front() == kDevice, c.first_frame_on_device) << small.log;
        EXPECT_NE(devices.back(), kDevice) << small.log;
        expect_frames_match(cpu, small);
    }
}

}  // namespace
}  // namespace nbx::test
