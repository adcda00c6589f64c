// The frame store: the run's state into a cache frame, through the
// sequence cache, written at once in low-memory runs, or into a given frame.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "Core/io/simulation_cache.h"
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
struct StoreFixture : ::testing::Test {
    driver::SimulationDriver manager;
    std::shared_ptr<SavingModule> module =
        std::make_shared<SavingModule>("density", pattern_field(kSize, 1));
    std::string dir = make_temp_dir("store");

    StoreFixture() {
        SimulationParameters& p = manager.params;
        p.cache = std::make_shared<SimulationCache>();
        p.cache->set_cache_dir(dir);
        p.current_time.frame = 5;
        p.current_time.rate = Rational(25, 1);
        p.frame_step = 0.04;
        p.frame_start_time = 0.2;
        p.voxel_size = 0.5;
        p.domain_box = IntBox{{1, 2, 3}, {6, 6, 6}};
        p.cached_channels = {"density", "solid"};
        manager.solid = pattern_field(kSize, 2);
        manager.addModule(module);
    }
};

}  // namespace

TEST_F(StoreFixture, ThroughTheSequenceCacheTheFrameIsACopyLeftForTheEvictionThread) {
    manager.storeFrame(manager.params, nullptr, nullptr);
    SequenceCache& cache = manager.params.cache->sequence_cache();
    ASSERT_TRUE(cache.contains(5));
    seqcache::Handle h = cache.get(5);
    std::shared_ptr<SimulationCacheFrame> f = h.get<CacheFrameGuard>()->frame();
    EXPECT_FALSE(f->clean());  // unsaved until the eviction thread writes it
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

    // A write that fails is logged and counted, never reported as written.
    // (The unsaved frame tries once more as it goes.)
    boost::filesystem::remove_all(dir);
    manager.storeFrame(manager.params, nullptr, nullptr);
    EXPECT_EQ(manager.failedFrameWrites.load(), 1);
    const std::vector<std::string>& errors = log.errors();
    EXPECT_NE(
        std::find(errors.begin(), errors.end(), "IOW: Failed to write file " + quoted_path(path)),
        errors.end());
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
