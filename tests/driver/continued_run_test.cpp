// A continued run writes the frames and the restart state of the
// uninterrupted run, byte for byte, with the turbulence on: over start frames
// (0, later, far later, before 0), frame rates, time scales of no power of
// two, 0 and an animated time scale. The turbulence moves on by less than one
// of its levels a frame, so the continue lands inside a level some levels
// on, or by several levels a frame, so that sub-steps cross more than one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "tests/driver/scene_objects.h"
#include "tests/driver/sim_driver.h"
#include "tests/support/test_env.h"

using namespace nbx;
using namespace nbx::driver;
using namespace nbx::test;
namespace fs = boost::filesystem;

namespace {

constexpr int kCells = 12;
constexpr double kVoxel = 0.1;
// Frames of every case after its start, and the frame the first part ends at.
constexpr int64_t kFrames = 6, kStoppedAfter = 3;

// A ring of particles rising in the lower middle of the box, giving off
// smoke and heat; the ring turns with the scene time.
SceneEmitter fountain() {
    SceneEmitter e;
    e.thickness = 1.5;
    e.channelValues["density"] = {1.0, false};
    e.channelValues["temperature"] = {1.0, false};
    e.particles.push_back({[](double t) {
        std::vector<SceneParticle> list;
        const float middle = 0.5f * kCells * float(kVoxel);
        for (int i = 0; i < 6; ++i) {
            SceneParticle p;
            const float a = float(i) * 1.0471976f + float(std::fmod(t, 6.283185307179586));
            p.position = Vec3f{middle + 0.2f * std::cos(a), 0.25f, middle + 0.2f * std::sin(a)};
            p.velocity = Vec3f{0.0f, 1.5f, 0.0f};
            list.push_back(p);
        }
        return list;
    }});
    return e;
}

struct Case {
    int64_t start;
    int fps;
    double scale;           // the time scale, or its mean when animated
    bool animated = false;  // from 0.3 times to 1.7 times `scale` over the frames
    double levels = 0.8;    // turbulence levels a frame (at the mean time scale)
};

std::string name_of(const Case& c) {
    return "start " + std::to_string(c.start) + ", " + std::to_string(c.fps) + " fps, time scale " +
           std::to_string(c.scale) + (c.animated ? " animated" : "") + ", " + std::to_string(c.levels) +
           " levels a frame";
}

// The time scale at scene frame position f (frames, fraction included).
double time_scale_at(const Case& c, double f) {
    if (!c.animated) return c.scale;
    const double x = std::clamp((f - double(c.start)) / double(kFrames), 0.0, 1.0);
    return c.scale * (0.3 + 1.4 * x);
}

// Runs frames c.start to `last` into `dir`, continuing the run there when
// asked; true when the run started and finished.
bool run(const fs::path& dir, const Case& c, int64_t last, bool continue_run) {
    DriverOptions o;
    o.continueRun = continue_run;
    o.storeInMemory = false;
    SimulationDriver d(o);
    DriverContainer& k = *d.container;
    k.cacheDirectory = dir;
    k.setFrameRange(c.start, last, Rational(c.fps, 1));
    SimulationParameters& s = k.settings;
    s.container_box = IntBox{{0, 0, 0}, {kCells - 1, kCells - 1, kCells - 1}};
    s.voxel_size = kVoxel;
    s.open_y_max = 0;
    s.max_substeps = 2;
    s.time_scale = c.scale;
    s.noise_amplitude = 3.0f;
    s.noise_frequency = 0.25f;
    s.noise_octaves = 2.0f;
    // At time scale 0 no time passes, and the turbulence stands still.
    s.noise_time_frequency = static_cast<float>(c.scale > 0.0 ? c.levels * c.fps / c.scale : 1.0);
    if (c.animated)
        k.onSettings = [c](const SimulationParameters&, SimulationParameters& out) {
            const FrameTime& t = out.current_time;
            out.time_scale = time_scale_at(c, double(t.frame) + t.fraction.to_double());
        };
    d.scene.makeGroups = scene_groups({fountain()});
    const bool started = d.simulate();
    return started && d.end == SimulationDriver::End::Finished && d.failureReports == 0;
}

// The bytes of every frame file and of the restart state, by name (a frame
// file's without the folder's own prefix).
std::map<std::string, std::string> files_of(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        const size_t frame = name.find("nbx_sim_cache_");
        if (e.path().extension() == ".bcf")
            out[frame == std::string::npos ? name : name.substr(frame)] = read_file(e.path().string());
    }
    return out;
}

}  // namespace

TEST(ContinuedRun, WritesTheUninterruptedRunsFramesAndStateWithTurbulence) {
    const Case cases[] = {
        {0, 24, 1.0},        {24, 24, 1.0 / 7.0}, {1000, 25, 0.3},         {-7, 1, 2.5},
        {24, 1, 3.0},        {-7, 25, 10.0},      {1000, 24, 1.0, true},   {-7, 1, 0.3, true},
        {0, 25, 2.5, false, 3.3}, {24, 25, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(name_of(c));
        const fs::path whole = make_temp_dir("whole"), parts = make_temp_dir("parts");
        ASSERT_TRUE(run(whole, c, c.start + kFrames, false));
        ASSERT_TRUE(run(parts, c, c.start + kStoppedAfter, false));
        ASSERT_TRUE(run(parts, c, c.start + kFrames, true));
        const std::map<std::string, std::string> reference = files_of(whole), continued = files_of(parts);
        ASSERT_EQ(reference.size(), size_t(kFrames + 2));  // the frames and the restart state
        ASSERT_EQ(continued.size(), reference.size());
        for (const auto& [name, bytes] : reference) {
            const auto it = continued.find(name);
            ASSERT_NE(it, continued.end()) << name;
            EXPECT_TRUE(it->second == bytes) << name << " differs";
        }
    }
}
