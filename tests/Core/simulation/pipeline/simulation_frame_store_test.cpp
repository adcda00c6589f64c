// The frame store: the run's state into a cache frame, through the
// sequence cache, written at once in low-memory runs, or into a given frame.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>

#include <boost/filesystem.hpp>

#include "Core/io/simulation_cache.h"
#include "Core/simulation/modules/velocity_field.h"
#include "Core/simulation/pipeline/run_record.h"
#include "Core/util/common/exception.h"
#include "tests/Core/io/frame_test_util.h"
#include "tests/Core/simulation/pipeline_test_modules.h"
#include "tests/driver/sim_driver.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_env.h"

using namespace nbx;
using namespace nbx::test;

namespace {

const Int3 kSize{6, 5, 4};

// A manager at frame 5 of a 25 fps run, whose one persistent module saves
// "density", with a solid field and a run cache in a fresh folder.
struct StoreSetup {
    driver::SimulationDriver manager;
    std::shared_ptr<SavingModule> module =
        std::make_shared<SavingModule>("density", pattern_field(kSize, 1));
    std::string dir = make_temp_dir("store");

    StoreSetup() {
        SimulationParameters& p = manager.params;
        p.cache = std::make_shared<SimulationCache>();
        p.cache->set_cache_dir(dir);
        p.current_time.frame = 5;
        p.current_time.rate = Rational(25, 1);
        p.frame_step = 0.04;
        p.frame_start_time = 0.2;
        p.frame_start = Rational(1, 5);
        p.voxel_size = 0.5;
        p.domain_box = IntBox{{1, 2, 3}, {6, 6, 6}};
        p.cached_channels = {"density", "solid"};
        manager.solid = pattern_field(kSize, 2);
        manager.addModule(module);
    }
};

struct StoreFixture : ::testing::Test, StoreSetup {};

}  // namespace

TEST_F(StoreFixture, ThroughTheSequenceCacheTheFrameIsACopyLeftForTheEvictionThread) {
    manager.storeFrame(manager.params, nullptr, nullptr);
    SequenceCache& cache = manager.params.cache->sequence_cache();
    ASSERT_TRUE(cache.contains(5));
    seqcache::Handle h = cache.get(5);
    std::shared_ptr<SimulationCacheFrame> f = h.get<CacheFrameGuard>()->frame();
    // Unsaved until the eviction thread writes it, which on a busy machine
    // may have happened already: a clean frame is one on the disk.
    EXPECT_TRUE(!f->clean() || boost::filesystem::is_regular_file(f->path())) << f->path();
    EXPECT_EQ(f->codec(), 4);
    EXPECT_TRUE(holds_pattern(f->get_field("density"), kSize, 1));
    EXPECT_NE(f->get_field("density").cpu_ptr(), module->field.cpu_ptr());
    EXPECT_TRUE(holds_pattern(f->get_field("solid"), kSize, 2));
    EXPECT_EQ(f->channels().at("solid").origin, (Int3{1, 2, 3}));
    EXPECT_DOUBLE_EQ(f->voxel_size(), 0.5);
    // The file time counts frame steps; the frame time is the run's own.
    EXPECT_EQ(f->time().frame, 5);
    EXPECT_NEAR(f->time_seconds(), 0.2, 1e-9);
    EXPECT_NEAR(f->frame_duration(), 0.04, 1e-9);
    EXPECT_EQ(f->frame_time().rate, Rational(25, 1));
    EXPECT_EQ(f->frame_time().frame, 5);
}

TEST_F(StoreFixture, LowMemoryRunsWriteTheRawFrameAtOnceUnlessAborted) {
    manager.params.no_trace_buffers = true;
    LogCapture log;
    manager.storeFrame(manager.params, nullptr, nullptr);
    const boost::filesystem::path path = manager.params.cache->frame_path(5);
    SimulationCacheFrame back(path, 4);
    ASSERT_TRUE(back.read());
    EXPECT_EQ(back.channels().at("density").header.codec, 3);
    EXPECT_TRUE(holds_pattern(back.get_field("density"), kSize, 1));
    EXPECT_FALSE(manager.params.cache->sequence_cache().contains(5));
    ASSERT_FALSE(log.lines().empty());
    EXPECT_EQ(log.lines().back().rfind("wrote frame 5(", 0), 0u) << log.lines().back();

    // An abort before the first module stores and writes nothing.
    boost::filesystem::remove(path);
    std::atomic<bool> abort{true};
    manager.storeFrame(manager.params, nullptr, &abort);
    EXPECT_FALSE(boost::filesystem::exists(path));
    EXPECT_EQ(manager.failedFrameWrites.load(), 0);

    // A write that fails (a folder in the file's place) is logged and
    // counted, never reported as written. (The unsaved frame tries once
    // more as it goes.) A cache folder that is gone fails the run instead.
    boost::filesystem::create_directories(path);
    manager.storeFrame(manager.params, nullptr, nullptr);
    EXPECT_EQ(manager.failedFrameWrites.load(), 1);
    // The line names the file and the system's reason.
    const std::vector<std::string>& errors = log.errors();
    EXPECT_NE(std::find_if(errors.begin(), errors.end(),
                           [&](const std::string& e) {
                               return e.rfind("IOW: Failed to write file " + quoted_path(path) + ": ", 0) == 0 &&
                                      e.find("Is a directory") != std::string::npos;
                           }),
              errors.end())
        << ::testing::PrintToString(errors);
    EXPECT_EQ(log.lines().back().rfind("wrote frame", 0), std::string::npos);
}

TEST_F(StoreFixture, AGivenFrameIsFilledDirectlyAndWithoutACacheThereIsNoFrame) {
    auto given = std::make_shared<SimulationCacheFrame>(boost::filesystem::path(), 4);
    given->set_copy_on_set(false);
    manager.storeFrame(manager.params, given, nullptr);
    EXPECT_EQ(given->get_field("density").cpu_ptr(), module->field.cpu_ptr());  // shared
    EXPECT_FALSE(manager.params.cache->sequence_cache().contains(5));

    LogCapture log;
    manager.params.cache.reset();
    manager.storeFrame(manager.params, nullptr, nullptr);
    EXPECT_EQ(log.errors(), std::vector<std::string>{"Failed to store simulation frame 5"});
    EXPECT_EQ(module->saves, 1);
}

// An abort decides once whether the frame just simulated is stored: one
// that came before the frame was kept abandons it, and nothing of it
// reaches the disk; one that comes once it is kept abandons nothing, and
// the frame is stored whole. Through the frame cache and written at once
// alike.
TEST(FrameStore, AnAbortAbandonsAFrameOnlyBeforeItIsKept) {
    for (const bool direct : {false, true}) {
        for (const bool before : {true, false}) {
            SCOPED_TRACE(std::string(direct ? "written at once" : "through the frame cache") +
                         (before ? ", abort before" : ", abort while the modules save"));
            StoreSetup f;
            f.manager.params.no_trace_buffers = direct;
            const boost::filesystem::path path = f.manager.params.cache->frame_path(5);
            bool abandons = true;
            if (before)
                f.manager.requestAbort();
            else
                f.module->afterSave = [&] { abandons = f.manager.requestAbort(); };
            f.manager.storeFrame(f.manager.params, nullptr, nullptr);
            EXPECT_EQ(abandons, before);
            EXPECT_EQ(f.module->saves, before ? 0 : 1);
            // What the frame cache holds is written as a run's end writes it.
            EXPECT_EQ(f.manager.params.cache->sequence_cache().save_unsaved(), 0);
            EXPECT_EQ(boost::filesystem::exists(path), !before);
            EXPECT_EQ(f.manager.lastStoredFrame, before ? SimulationPipelineManager::kNoFrame : 5);
        }
    }
}

// ---- the restart state -----------------------------------------------------------------

namespace {

boost::filesystem::path last_state(const driver::SimulationDriver& m) {
    return m.params.cache->cache_dir() / "LastSimState.bcf";
}

}  // namespace

TEST_F(StoreFixture, TheRestartStateHoldsEverySimulatedChannelWhateverTheCacheKeeps) {
    SimulationParameters& p = manager.params;
    p.simulated_channels = {"density"};
    p.cached_channels = {};
    p.no_trace_buffers = true;
    manager.storeLastState();
    SimulationCacheFrame back(last_state(manager), 3);
    ASSERT_TRUE(back.read());
    EXPECT_TRUE(holds_pattern(back.get_field("density"), kSize, 1));
    EXPECT_TRUE(holds_pattern(back.get_field("solid"), kSize, 2));
    EXPECT_EQ(back.frame_time().frame, 5);
    // The run's own record is untouched.
    EXPECT_TRUE(p.cached_channels.empty());
    EXPECT_TRUE(p.no_trace_buffers);

    LogCapture log;
    boost::filesystem::remove(last_state(manager));
    manager.remainingSubsteps = 2;
    manager.storeLastState();
    EXPECT_EQ(log.errors(), std::vector<std::string>{"NOT storing simulation state - remaining steps > 0"});
    EXPECT_FALSE(boost::filesystem::exists(last_state(manager)));
}

// The restart state is written from the run's own fields, one channel
// after the other: its file holds the bytes of the same channels copied into
// a frame and written whole, as the state was written before.
TEST(FrameStore, TheRestartStateWrittenFromTheRunsFieldsHoldsTheBytesOfTheStateWrittenWhole) {
    const struct {
        const char* what;
        Int3 size;  // of the domain; 0 x 0 x 0 for nothing in the container
    } cases[] = {
        {"a few cells", kSize},
        {"channels of several pieces of the writer each", Int3{70, 40, 30}},
        {"nothing in the container", Int3{0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StoreSetup s;
        SimulationParameters& p = s.manager.params;
        p.cache->set_codec(4);
        p.container_box = IntBox{{0, 0, 0}, {127, 127, 127}};
        p.domain_box = c.size.x > 0 ? IntBox{{1, 2, 3}, {c.size.x, 1 + c.size.y, 2 + c.size.z}} : IntBox::empty_box();
        p.simulated_channels = {"density", "fuel"};
        const Int3 cells = c.size.x > 0 ? c.size : kSize;
        s.module->field = pattern_field(cells, 1);
        s.manager.addModule(std::make_shared<SavingModule>("fuel", pattern_field(cells, 3)));
        s.manager.createDefaultModules();
        s.manager.solid = pattern_field(cells, 2);
        s.manager.velocityField->domainChanged(Int3{0, 0, 0});
        if (c.size.x > 0) {
            VelocityField& velocity = *s.manager.velocityField;
            velocity.u = pattern_field(Int3{cells.x + 1, cells.y, cells.z}, 4);
            velocity.v = pattern_field(Int3{cells.x, cells.y + 1, cells.z}, 5);
            velocity.w = pattern_field(Int3{cells.x, cells.y, cells.z + 1}, 6);
            velocity.w.set(0.25f);  // one run
        }
        s.manager.velocityField->lastWind = Vec3d{0.5, -0.25, 0.0};
        ASSERT_EQ(s.manager.storeLastState(), "");
        const std::string state = read_file(last_state(s.manager).string());
        ASSERT_FALSE(state.empty());

        SimulationParameters whole_state = p;
        whole_state.cached_channels = {"density", "fuel", "solid", "velocity.u", "velocity.v", "velocity.w",
                                       VelocityField::kWindRecord};
        const boost::filesystem::path whole_path = boost::filesystem::path(s.dir) / "whole.bcf";
        auto whole = std::make_shared<SimulationCacheFrame>(whole_path, p.cache->codec());
        ASSERT_TRUE(whole->copy_on_set());
        s.manager.storeFrame(whole_state, whole, nullptr);
        whole->set_empty_field(kStateRecordDigest, digest_matrix(s.manager.sceneRecord.digest()));
        ASSERT_GT(whole->write(), 0);
        EXPECT_TRUE(state == read_file(whole_path.string()));
        // The run keeps its fields as they were, and the state reads back
        // as they are.
        EXPECT_TRUE(holds_pattern(s.module->field, cells, 1));
        SimulationCacheFrame back(last_state(s.manager), 3);
        ASSERT_TRUE(back.read());
        EXPECT_TRUE(back.listed_whole());
        EXPECT_TRUE(holds_pattern(back.get_field("density"), cells, 1));
        EXPECT_TRUE(holds_pattern(back.get_field("fuel"), cells, 3));
        EXPECT_TRUE(holds_pattern(back.get_field("solid"), cells, 2));
        if (c.size.x > 0) {
            EXPECT_TRUE(holds_pattern(back.get_field("velocity.u"), Int3{cells.x + 1, cells.y, cells.z}, 4));
            EXPECT_TRUE(holds_pattern(back.get_field("velocity.v"), Int3{cells.x, cells.y + 1, cells.z}, 5));
            MField w = back.get_field("velocity.w");
            ASSERT_TRUE(w.valid());
            EXPECT_EQ(w.cpu().dims(), (Int3{cells.x, cells.y, cells.z + 1}));
            EXPECT_EQ(w.cpu().min(), 0.25f);
            EXPECT_EQ(w.cpu().max(), 0.25f);
        } else {
            EXPECT_FALSE(back.get_field("velocity.u").valid());
            EXPECT_TRUE(back.has_field("velocity.u"));
        }
    }
}

TEST_F(StoreFixture, AnAbortDuringTheStoreOfTheRestartStateStoresItWhole) {
    manager.params.simulated_channels = {"density", "fuel"};
    auto second = std::make_shared<SavingModule>("fuel", pattern_field(kSize, 3));
    manager.addModule(second);
    manager.storeLastState();
    const std::string before = read_file(last_state(manager).string());
    ASSERT_FALSE(before.empty());

    // The first module saves other values, then the run is aborted: the run
    // is past its frames, so the second module is asked all the same and
    // the file holds the new state whole.
    module->field = pattern_field(kSize, 9);
    module->afterSave = [this] { manager.requestAbort(); };
    EXPECT_EQ(manager.storeLastState(), "");
    EXPECT_EQ(second->saves, 2);
    SimulationCacheFrame stored(last_state(manager), 3);
    ASSERT_TRUE(stored.read());
    EXPECT_TRUE(holds_pattern(stored.get_field("density"), kSize, 9));
    EXPECT_TRUE(holds_pattern(stored.get_field("fuel"), kSize, 3));
}

TEST_F(StoreFixture, AStateIsRestoredIntoTheModulesAndItsGridIsChecked) {
    manager.params.container_box = IntBox{{0, 0, 0}, {31, 31, 31}};
    manager.params.simulated_channels = {"density"};
    manager.params.domain_box = IntBox{{1, 2, 3}, {3, 4, 5}};  // 3 x 3 x 3
    module->field = pattern_field(Int3{3, 3, 3}, 4);
    manager.solid = pattern_field(Int3{3, 3, 3}, 2);
    manager.storeLastState();

    auto read = [&](const boost::filesystem::path& path) {
        auto f = std::make_shared<SimulationCacheFrame>(path, 3);
        EXPECT_TRUE(f->read());
        return f;
    };
    manager.params.domain_box = IntBox::empty_box();
    manager.loadStateFromFrame(read(last_state(manager)));
    EXPECT_TRUE(manager.initialised);
    EXPECT_EQ(manager.params.domain_box, (IntBox{{1, 2, 3}, {3, 4, 5}}));
    EXPECT_EQ(module->loads, 1);
    EXPECT_TRUE(holds_pattern(module->loaded, Int3{3, 3, 3}, 4));
    EXPECT_NEAR(manager.params.frame_start_time, 0.2, 1e-9);
    EXPECT_NEAR(manager.params.frame_step, 0.04, 1e-9);

    // A domain two cells thick, as thin as an adaptive domain gets (a
    // source in one layer of cells), is a state like any other: a run
    // simulates it, so its continue restores it.
    for (const Int3 n : {Int3{3, 2, 3}, Int3{2, 2, 2}}) {
        driver::SimulationDriver thin;
        thin.params.container_box = manager.params.container_box;
        auto kept = std::make_shared<SavingModule>("density", MField());
        thin.addModule(kept);
        auto state = std::make_shared<SimulationCacheFrame>(boost::filesystem::path(), 3);
        state->set_field(pattern_field(n, 1), "density", Int3{2, 0, 5}, manager.params.cellTransform());
        thin.loadStateFromFrame(state);
        EXPECT_TRUE(thin.initialised) << n.x << "x" << n.y << "x" << n.z;
        EXPECT_EQ(thin.params.domain_box, (IntBox{{2, 0, 5}, {2 + n.x - 1, n.y - 1, 5 + n.z - 1}}));
        EXPECT_EQ(kept->loads, 1);
        EXPECT_TRUE(holds_pattern(kept->loaded, n, 1));
    }

    // One cell thick is thinner than any domain a run simulates.
    LogCapture log;
    driver::SimulationDriver thin;
    auto kept = std::make_shared<SavingModule>("density", MField());
    thin.addModule(kept);
    auto frame = std::make_shared<SimulationCacheFrame>(boost::filesystem::path(), 3);
    frame->set_field(pattern_field(Int3{3, 1, 3}, 1), "density", Int3{0, 0, 0}, manager.params.cellTransform());
    thin.loadStateFromFrame(frame);
    EXPECT_EQ(log.errors(), std::vector<std::string>{"Failed to load state from sim frame: Invalid grid size"});
    EXPECT_FALSE(thin.initialised);
    EXPECT_EQ(kept->loads, 0);

    // A channel of another size than the state's grid fails clearly.
    frame->set_field(pattern_field(Int3{4, 4, 4}, 1), "density", Int3{0, 0, 0}, manager.params.cellTransform());
    frame->set_field(pattern_field(Int3{4, 4, 3}, 1), "fuel", Int3{0, 0, 0}, manager.params.cellTransform());
    try {
        thin.loadStateFromFrame(frame);
        ADD_FAILURE() << "a channel of the wrong size was restored";
    } catch (const Exception& e) {
        EXPECT_NE(std::string(e.what()).find("channel \"fuel\" has 4x4x3 cells"), std::string::npos) << e.what();
    }
    EXPECT_EQ(kept->loads, 0);
}

// A continue takes up the next change of the wind from the wind the
// velocity holds, and goes on from the run's clock: the restart state keeps
// both to the bit, also where time stands still (time scale 0), where the
// clock (here stopped at frame 2) is not the scene's time.
TEST_F(StoreFixture, TheRestartStateKeepsTheWindTheVelocityHoldsAndTheRunsClockToTheBit) {
    const struct {
        Vec3d wind;
        double time_scale;
    } cases[] = {
        {{0.1 * 3.0, -0.7, 1.0 / 3.0}, 1.0},
        {{1.0e300, -4.9406564584124654e-324, 0.0}, 0.3},
        {{-2.5e-8, 123456.789, -1.0e-300}, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("time scale " + std::to_string(c.time_scale));
        manager.createDefaultModules();
        SimulationParameters& p = manager.params;
        p.container_box = IntBox{{0, 0, 0}, {31, 31, 31}};
        p.domain_box = IntBox{{1, 2, 3}, {3, 4, 5}};
        p.simulated_channels = {"density"};
        p.time_scale = c.time_scale;
        p.frame_start = Rational(2, 25);
        module->field = pattern_field(Int3{3, 3, 3}, 4);
        manager.solid = pattern_field(Int3{3, 3, 3}, 2);
        manager.velocityField->domainChanged(Int3{0, 0, 0});
        manager.velocityField->lastWind = c.wind;
        manager.storeLastState();

        driver::SimulationDriver back;
        back.params.container_box = p.container_box;
        back.addModule(std::make_shared<SavingModule>("density", MField()));
        auto state = std::make_shared<SimulationCacheFrame>(last_state(manager), 3);
        ASSERT_TRUE(state->read());
        back.loadStateFromFrame(state);
        ASSERT_TRUE(back.initialised);
        for (int a = 0; a < 3; ++a)
            EXPECT_EQ(std::bit_cast<uint64_t>(back.velocityField->lastWind[a]), std::bit_cast<uint64_t>(c.wind[a]))
                << "axis " << a << ": " << back.velocityField->lastWind[a];
        EXPECT_EQ(back.params.frame_start, Rational(2, 25));
        EXPECT_TRUE(back.stateHoldsClock);
        // The scene's time is the state's frame.
        EXPECT_EQ(state->frame_time().frame, 5);
    }
}
