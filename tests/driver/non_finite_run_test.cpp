// Values that are not numbers never reach a stored frame: a run that meets
// them ends with the solver's "Floating point error" text, and settings that
// are not numbers, or that give nothing to simulate, are refused before
// anything is written.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <boost/filesystem.hpp>

#include "Core/io/simulation_cache.h"
#include "Core/io/simulation_cache_frame.h"
#include "Core/simulation/modules/velocity_field.h"
#include "Core/simulation/pipeline/run_settings_check.h"
#include "tests/driver/sim_driver.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_env.h"

using namespace nbx;
using namespace nbx::driver;
using namespace nbx::test;
namespace fs = boost::filesystem;

namespace {

constexpr int kCells = 12;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A restart state at frame 3 of a still, empty kCells^3 grid at voxel size
// 0.1, whose channel `broken` holds `value` in one cell.
void write_state(const fs::path& path, const std::string& broken, float value) {
    SimulationParameters p;
    p.voxel_size = 0.1;
    SimulationCacheFrame state(path, 3);
    const std::pair<const char*, Int3> channels[] = {{"velocity.u", {kCells + 1, kCells, kCells}},
                                                     {"velocity.v", {kCells, kCells + 1, kCells}},
                                                     {"velocity.w", {kCells, kCells, kCells + 1}},
                                                     {"density", {kCells, kCells, kCells}}};
    for (const auto& [name, dims] : channels) {
        MField f;
        f.allocate(FieldMemoryType::CPU, dims);
        f.zero();
        if (name == broken) f.cpu()(5, 6, 7) = value;
        state.set_field(f, name, Int3{0, 0, 0}, p.cellTransform());
    }
    const FrameTime t(Rational(3, 24), Rational(24, 1));
    state.set_time(t);
    state.set_frame_time(t);
    ASSERT_GT(state.write(), 0);
}

std::vector<fs::path> frame_files(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const fs::directory_entry& e : fs::directory_iterator(dir))
        if (e.path().filename().string().find("nbx_sim_cache_") != std::string::npos &&
            e.path().extension() == ".bcf")
            out.push_back(e.path());
    return out;
}

TEST(NonFiniteRun, AStateHoldingNonNumbersFailsTheContinuedRunBeforeAnyIsStored) {
    // A still velocity with a NaN face counted as still fluid, and a channel
    // was stored as it was: both runs "finished" with the value in every
    // frame.
    const std::pair<std::string, float> cases[] = {{"velocity.u", kNaN}, {"density", kInf}};
    for (const auto& [broken, value] : cases) {
        SCOPED_TRACE(broken);
        const fs::path dir = make_temp_dir("nan-state");
        // The frames of the run the state ends, whole, and then the state.
        for (int n = 0; n <= 3; ++n)
            write_state(dir / frame_file_name(cache_file_prefix(dir), n), "", 0.0f);
        write_state(dir / "LastSimState.bcf", broken, value);
        LogCapture log;
        DriverOptions o;
        o.continueRun = true;
        o.storeInMemory = false;
        // The state written here carries no record of the scene it was made
        // with: the continue asks, and is told to go on.
        o.changedSceneAnswer = true;
        SimulationDriver d(o);
        DriverContainer& c = *d.container;
        c.cacheDirectory = dir;
        c.setFrameRange(0, 6);
        c.settings.container_box = IntBox{{0, 0, 0}, {kCells - 1, kCells - 1, kCells - 1}};
        c.settings.adaptive_domain = false;
        c.settings.max_substeps = 2;
        c.settings.channel_parameters["density"].buoyancy = 0.0;  // the density moves nothing
        for (const char* name : {"velocity.u", "velocity.v", "velocity.w"}) c.settings.cached_channels.insert(name);
        ASSERT_TRUE(d.simulate());

        EXPECT_EQ(d.failureReports, 1);
        bool said = false;
        for (const std::string& line : log.errors()) said |= line.find("Floating point error") != std::string::npos;
        EXPECT_TRUE(said);
        for (const fs::path& file : frame_files(dir)) {
            SimulationCacheFrame frame(file, 3);
            ASSERT_TRUE(frame.read()) << file;
            for (const auto& [name, channel] : frame.channels()) {
                MField f = frame.get_field(name);
                EXPECT_TRUE(std::isfinite(f.cpu().largest_magnitude())) << file << " " << name;
            }
        }
    }
}

// A velocity that stops being finite in the run's last frame, where no
// stored frame keeps it (the velocity not cached), leaves frames that read
// as whole but no restart state to go on from: the run fails, naming the
// frame, and does not report a state kept.
TEST(NonFiniteRun, AVelocityThatStopsBeingFiniteFailsTheRunNamingTheFrame) {
    const fs::path dir = make_temp_dir("nan-velocity");
    LogCapture log;
    DriverOptions o;
    o.storeInMemory = false;
    SimulationDriver d(o);
    DriverContainer& c = *d.container;
    c.cacheDirectory = dir;
    c.setFrameRange(0, 3);
    c.settings.container_box = IntBox{{0, 0, 0}, {kCells - 1, kCells - 1, kCells - 1}};
    c.settings.adaptive_domain = false;
    c.settings.max_substeps = 2;
    c.settings.cached_channels = {"density"};
    d.storeHook = [](SimulationPipelineManager& m) {
        if (m.params.current_time.frame == 3) m.velocityField->u.cpu()(5, 6, 7) = kNaN;
        m.SimulationPipelineManager::storeFrame();
    };
    ASSERT_TRUE(d.simulate());
    EXPECT_EQ(d.failureReports, 1);
    EXPECT_NE(d.failureText.find("frame 3"), std::string::npos) << d.failureText;
    EXPECT_NE(d.failureText.find("not finite"), std::string::npos) << d.failureText;
    EXPECT_EQ(frame_files(dir).size(), 4u);
    const fs::path state = dir / "LastSimState.bcf";
    EXPECT_TRUE(!fs::exists(state) || fs::file_size(state) == 0);
}

TEST(NonFiniteRun, SettingsWithNothingToSimulateAreRefusedNamingWhatIsWrong) {
    struct Case {
        const char* what;
        std::function<void(SimulationParameters&)> change;
        const char* says;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"voxel size 0", [](SimulationParameters& s) { s.voxel_size = 0.0; }, "voxel size"},
        {"negative voxel size", [](SimulationParameters& s) { s.voxel_size = -0.1; }, "voxel size"},
        {"NaN voxel size", [=](SimulationParameters& s) { s.voxel_size = nan; }, "\"voxel size\""},
        {"no cells", [](SimulationParameters& s) { s.container_box = IntBox::empty_box(); }, "no cells"},
        {"flat container", [](SimulationParameters& s) { s.container_box.max.y = 0; }, "32 x 1 x 32"},
        {"end before start", [](SimulationParameters& s) { s.end_time.frame = -2; }, "frame -2"},
        {"infinite wind", [](SimulationParameters& s) { s.wind_speed = INFINITY; }, "\"wind speed\""},
        {"NaN buoyancy",
         [=](SimulationParameters& s) { s.channel_parameters["density"].buoyancy = nan; },
         "\"density buoyancy\""},
    };
    EXPECT_EQ(run_settings_problem(DriverContainer::default_settings(), true), "");
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const fs::path dir = make_temp_dir("refused");
        SimulationDriver d;
        d.container->cacheDirectory = dir / "cache";
        k.change(d.container->settings);
        EXPECT_FALSE(d.simulate());
        const auto shown = d.messages->messages();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_NE(shown[0].second.find(k.says), std::string::npos) << shown[0].second;
        // Nothing written: not even the cache folder.
        EXPECT_FALSE(fs::exists(dir / "cache"));
    }
    // An interactive run has no end frame to be before its start.
    SimulationParameters interactive = DriverContainer::default_settings();
    interactive.end_time.frame = -2;
    EXPECT_EQ(run_settings_problem(interactive, false), "");
}

}  // namespace
