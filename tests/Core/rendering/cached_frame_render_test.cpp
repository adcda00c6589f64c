// Shading reads cached frames: frames written through the frame cache and
// read back through the sequence cache, and live frames a render-time
// simulation stores through its pipeline manager.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include <boost/filesystem.hpp>
#include <omp.h>

#include "Core/io/simulation_cache.h"
#include "Core/rendering/volume_ray_marcher.h"
#include "tests/Core/simulation/pipeline_test_modules.h"
#include "Core/util/common/random.h"
#include "tests/Core/rendering/volume_test_frames.h"
#include "tests/driver/sim_driver.h"
#include "tests/support/test_env.h"

using namespace nbx;
using namespace nbx::test;

namespace {

constexpr int kCells = 32;

// The frame's cells to local coordinates: one voxel per cell.
Transform3d cell_transform(double voxel) {
    return {Matrix3d{{voxel, 0, 0}, {0, voxel, 0}, {0, 0, voxel}}, {0, 0, 0}};
}

FrameTime frame_at(int64_t frame) {
    FrameTime t;
    t.frame = frame;
    return t;
}

// A 64 x 64 image of the volume with every worker's random sequence
// starting over, so two renders of equal volumes are equal byte for byte.
RenderImage render(const std::shared_ptr<ShadedVolume>& volume) {
    volume->prepare(2.5, 1.0, 24.0, 0.0, false);
    VolumeRayMarcher marcher;
    marcher.volumes = {volume};
    marcher.update_motion_blur();
    const double centre[2] = {32.0, 32.0};
    marcher.set_projection(1.0, 2.0 * std::tan(15.0 * M_PI / 180.0), 1.0, 64.0, centre);
    omp_set_num_threads(4);
#pragma omp parallel
    seed_random_uint32(5489u);
    RenderImage image;
    image.resize(64, 64);
    std::atomic<bool> cancel{false};
    marcher.render(image, cancel);
    return image;
}

}  // namespace

TEST(CachedFrames, AFrameThroughTheCacheRendersAsTheSameFrameInMemory) {
    const std::shared_ptr<MemoryFrame> memory = sphere_frame(kCells, 11.0);
    const RenderImage expected = render(smoke_volume(memory, kCells));
    ASSERT_GT(expected.pixel(32, 32)[0], 100);

    const std::string dir = make_temp_dir("cache");
    {
        // The frame store's path: a write handle, the guard's frame filled,
        // the handle released; the cache saves the frame (at the latest when
        // it goes).
        SimulationCache cache;
        ASSERT_TRUE(cache.set_cache_dir(dir));
        seqcache::Handle h = cache.sequence_cache().get_for_write(7);
        std::shared_ptr<SimulationCacheFrame> f = h.get<CacheFrameGuard>()->frame();
        f->set_field(memory->get_field(ChannelNames::density), ChannelNames::density, {0, 0, 0},
                     cell_transform(1.0 / kCells));
        f->set_time(frame_at(7));
        f->set_frame_time(frame_at(7));
    }

    // A fresh cache over the directory reads the frame from its file.
    SimulationCache cache;
    ASSERT_TRUE(cache.set_cache_dir(dir));
    ASSERT_TRUE(boost::filesystem::exists(cache.frame_path(7)));
    auto volume = std::make_shared<ShadedVolume>();
    EXPECT_FALSE(volume->set_cached_frame(cache.sequence_cache().get(8)));  // no such file
    EXPECT_EQ(volume->current_frame, nullptr);
    ASSERT_TRUE(volume->set_cached_frame(cache.sequence_cache().get(7)));
    configure_smoke(*volume, *volume->current_frame, kCells);
    EXPECT_EQ(render(volume).pixels, expected.pixels);

    // The volume holds the frame read-locked until it lets go of it.
    volume->release_frame();
    EXPECT_FALSE(volume->frame_handle);
    EXPECT_EQ(volume->current_frame, nullptr);
}

// A render-time run's manager at frame 5 over a cache folder, whose one
// module stores a sphere of density.
struct LiveRun {
    driver::SimulationDriver manager;
    MField density = sphere_frame(kCells, 11.0)->get_field(ChannelNames::density);

    explicit LiveRun(const std::string& dir) {
        manager.params.cache = std::make_shared<SimulationCache>();
        EXPECT_TRUE(manager.params.cache->set_cache_dir(dir));
        manager.params.current_time = frame_at(5);
        manager.params.frame_step = 1.0 / 24.0;
        manager.params.frame_start_time = 5.0 / 24.0;
        manager.params.frame_start = Rational(5, 24);
        manager.params.voxel_size = 0.1;
        manager.params.domain_box = IntBox{{2, 0, 0}, {kCells + 1, kCells - 1, kCells - 1}};
        manager.addModule(std::make_shared<SavingModule>(ChannelNames::density, density));
    }
};

TEST(CachedFrames, ARenderTimeSimulationStoresItsStateIntoTheLiveFrame) {
    const std::string dir = make_temp_dir("live");
    LiveRun run(dir);
    driver::SimulationDriver& manager = run.manager;

    // Simulation and renderer both on the CPU: the frame shares the
    // simulation's field, so the simulation waits until the renderer drops it.
    ShadedVolume volume;
    std::atomic<bool> pushed{false};
    std::thread simulation([&] {
        volume.push_live_frame(manager);
        pushed = true;
    });
    std::shared_ptr<LiveFrame> live = volume.live_frames->pop();
    EXPECT_FALSE(live->copy_on_set());
    EXPECT_EQ(live->get_field(ChannelNames::density).cpu_ptr(), run.density.cpu_ptr());
    EXPECT_EQ(live->frame_time().frame, 5);
    EXPECT_NEAR(live->time_seconds(), 5.0 / 24.0, 1e-9);
    EXPECT_EQ(live->bbox().min.x, 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(pushed.load());

    // The run wrote the snapshot into its frame file before it handed it
    // over.
    const boost::filesystem::path file = manager.params.cache->frame_path(5);
    SimulationCacheFrame back(file, 4);
    EXPECT_TRUE(back.read());
    EXPECT_TRUE(back.has_field(ChannelNames::density));
    EXPECT_EQ(back.bbox().min.x, 2);

    // Dropped, the render's frame writes nothing: by then the run may have
    // let its folder go to another run, which emptied it.
    boost::filesystem::remove(file);
    live.reset();
    simulation.join();
    EXPECT_FALSE(boost::filesystem::exists(file));
    EXPECT_EQ(manager.failedFrameWrites.load(), 0);
}

// The folder the run holds is renamed and another made at its path: the
// render still gets the run's frame, and neither folder gets a file.
TEST(CachedFrames, ARenderTimeSimulationWhoseFolderIsGoneStoresNothing) {
    const boost::filesystem::path dir = make_temp_dir("live");
    LiveRun run(dir.string());
    driver::SimulationDriver& manager = run.manager;
    ASSERT_EQ(manager.runFolder.claim(manager.params.cache), FolderLock::Result::locked);
    const boost::filesystem::path moved = dir.string() + "-moved";
    boost::filesystem::rename(dir, moved);
    boost::filesystem::create_directory(dir);

    ShadedVolume volume;
    std::thread simulation([&] { volume.push_live_frame(manager); });
    std::shared_ptr<LiveFrame> live = volume.live_frames->pop();
    EXPECT_TRUE(live->loaded());
    EXPECT_EQ(live->get_field(ChannelNames::density).cpu_ptr(), run.density.cpu_ptr());
    live.reset();
    simulation.join();
    manager.runFolder.release();  // the run's lock file goes with its claim
    EXPECT_TRUE(boost::filesystem::is_empty(dir));
    EXPECT_TRUE(boost::filesystem::is_empty(moved));
    EXPECT_EQ(manager.failedFrameWrites.load(), 0);
}
