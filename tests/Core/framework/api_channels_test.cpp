// Channel containers and channels: cached frames opened through the cache
// registry and sampled by outside renderers.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "Core/framework/api_channel_container.h"
#include "Core/io/cache_file.h"
#include "Core/io/cache_hive.h"
#include "tests/Core/framework/api_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_env.h"

using namespace nbx;
using namespace nbx::test;

namespace {

const Int3 kSize{8, 6, 5};

float cell_value(int i, int j, int k) { return float(i + 10 * j + 100 * k); }

struct OpenedFrame : ::testing::Test {
    std::string dir = make_temp_dir("api");
    ApiPtr<nbl::api::ChannelContainerFactory> factory = container_factory();

    OpenedFrame() {
        write_frame(dir, 3,
                    {{"density", field_of(kSize, cell_value)},
                     {"temperature", field_of(kSize, [](int i, int, int) { return float(i); })}},
                    {2, 3, 4});
    }
    ApiPtr<nbl::api::ChannelContainer> open(int frame) {
        return ApiPtr<nbl::api::ChannelContainer>(factory->create(dir.c_str(), frame));
    }
};

const FieldT<float>* grid_of(const nbl::api::Channel* c) {
    return static_cast<const Channel*>(c)->grid().get();
}

}  // namespace

TEST_F(OpenedFrame, TheContainerDescribesTheFrameAndItsChannelsSampleTheCells) {
    auto container = open(3);
    ASSERT_TRUE(container);
    EXPECT_EQ(container->size_x(), 8);
    EXPECT_EQ(container->size_y(), 6);
    EXPECT_EQ(container->size_z(), 5);
    const nbl::api::Int3 o = container->origin();
    EXPECT_EQ((std::array<int, 3>{o.x, o.y, o.z}), (std::array<int, 3>{2, 3, 4}));
    EXPECT_DOUBLE_EQ(container->voxel_size(), 0.01);

    ApiPtr<nbl::api::Channel> density(container->get_channel("density"));
    ASSERT_TRUE(density);
    EXPECT_EQ(density->sample_linear(3, 2, 1), cell_value(3, 2, 1));
    EXPECT_EQ(density->sample_linear(-5, 0, 0), cell_value(0, 0, 0));
    EXPECT_EQ(density->sample_linear(2.5f, 1, 1),
              0.5f * (cell_value(2, 1, 1) + cell_value(3, 1, 1)));
    // The cubic samplers fall back to trilinear within a cell of the border
    // and reproduce a linear field inside.
    for (float x : {0.0f, 0.4f, 6.0f, 6.5f})
        EXPECT_EQ(density->sample_catmull_rom(x, 2.25f, 2), density->sample_linear(x, 2.25f, 2))
            << x;
    EXPECT_NEAR(density->sample_catmull_rom(3.5f, 2.25f, 2.0f),
                density->sample_linear(3.5f, 2.25f, 2.0f), 1e-3);
    EXPECT_EQ(density->sample_bspline(0.0f, 1, 1), density->sample_linear(0.0f, 1, 1));

    EXPECT_EQ(container->get_channel("fuel"), nullptr);
    EXPECT_EQ(container->get_channel(nullptr), nullptr);
}

TEST_F(OpenedFrame, ChannelsAreDistinctObjectsOverOneGridAndOutliveTheirContainer) {
    auto container = open(3);
    ASSERT_TRUE(container);
    ApiPtr<nbl::api::Channel> a(container->get_channel("density"));
    ApiPtr<nbl::api::Channel> b(container->get_channel("density"));
    ASSERT_TRUE(a && b);
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(grid_of(a.get()), grid_of(b.get()));

    // A second container shares the loaded frame; either may go first.
    auto other = open(3);
    ApiPtr<nbl::api::Channel> c(other->get_channel("density"));
    EXPECT_EQ(grid_of(c.get()), grid_of(a.get()));
    container.reset();
    EXPECT_EQ(a->sample_linear(1, 1, 1), cell_value(1, 1, 1));
    ApiPtr<nbl::api::Channel> d(other->get_channel("temperature"));
    EXPECT_EQ(d->sample_linear(4, 0, 0), 4.0f);
    other.reset();
    EXPECT_EQ(c->sample_linear(7, 5, 4), cell_value(7, 5, 4));
}

TEST_F(OpenedFrame, AMissingFrameGivesNullAndKeepsTheDirectoryRegistered) {
    EXPECT_EQ(open(4), nullptr);
    // The registry kept the cache the factory asked for: its sequence cache
    // still holds the entry of the failed load.
    EXPECT_TRUE(CacheHive::instance()->get_cache(dir)->sequence_cache().contains(4));
    // Elsewhere nothing is registered.
    EXPECT_EQ(factory->create(nullptr, 3), nullptr);
}

TEST_F(OpenedFrame, DamagedFilesGiveNullAndALogLineNeverAnException) {
    // A frame file that is no container file at all.
    {
        std::ofstream(frame_file(dir, 5).string(), std::ios::binary) << "not a cache frame file";
        LogCapture log;
        EXPECT_EQ(open(5), nullptr);
        EXPECT_FALSE(log.lines().empty());
    }
    // A frame whose index reads but whose last payload is cut short is a
    // frame the cache does not have: null, and a line that says why.
    {
        const boost::filesystem::path file = frame_file(dir, 3);
        SimulationCacheFrame index(file, 4);
        ASSERT_TRUE(index.read());
        const uint32_t payload = index.channels().at("temperature").header.payload_size;
        ASSERT_GE(payload, 2u);
        boost::filesystem::resize_file(file, boost::filesystem::file_size(file) - 4 - payload / 2);
        LogCapture log;
        EXPECT_EQ(open(3), nullptr);
        ASSERT_FALSE(log.errors().empty());
        EXPECT_EQ(log.shown().back(), "Failed to load frame 3 from cache " + dir + ": the file " +
                                          quoted_path(file) + " is cut short");
    }
    // A frame that lists whole but whose payload does not decode: the
    // container opens (nothing is decoded before it is asked for), that
    // channel gives null and a line; the frame is then known damaged, and
    // is no longer opened.
    {
        write_frame(dir, 0,
                    {{"density", field_of(kSize, cell_value)},
                     {"temperature", field_of(kSize, [](int i, int, int) { return float(i); })}});
        const boost::filesystem::path file = frame_file(dir, 0);
        SimulationCacheFrame index(file, 4);
        ASSERT_TRUE(index.read());
        const CacheChannel& t = index.channels().at("temperature");
        {
            std::fstream f(file.string(), std::ios::in | std::ios::out | std::ios::binary);
            for (int64_t at = t.payload_offset; at < t.payload_offset + t.header.payload_size; ++at) {
                f.seekg(at);
                const int c = f.get();
                f.seekp(at);
                f.put(static_cast<char>(c ^ 0x5a));
            }
        }
        auto container = open(0);
        ASSERT_TRUE(container);
        LogCapture log;
        EXPECT_EQ(container->get_channel("temperature"), nullptr);
        ASSERT_FALSE(log.errors().empty());
        EXPECT_NE(log.errors().back().find("Exception during ChannelContainer::get_channel(): "),
                  std::string::npos)
            << log.errors().back();
        EXPECT_EQ(open(0), nullptr);
        EXPECT_EQ(log.shown().back().rfind("Failed to load frame 0 from cache " + dir + ": the file " +
                                               quoted_path(file) + " is damaged: ",
                                           0),
                  0u)
            << log.shown().back();
    }
}

TEST(ApiChannels, AGridThinnerThanTwoCellsSamplesWithinItsCells) {
    const std::string dir = make_temp_dir("thin");
    write_frame(dir, 0,
                {{"density", field_of({4, 1, 1}, [](int i, int, int) { return float(i + 1); })}});
    auto container =
        ApiPtr<nbl::api::ChannelContainer>(container_factory()->create(dir.c_str(), 0));
    ASSERT_TRUE(container);
    ApiPtr<nbl::api::Channel> c(container->get_channel("density"));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->sample_linear(1.5f, 0.7f, 3.0f), 2.5f);
    EXPECT_EQ(c->sample_catmull_rom(3.0f, -1.0f, 0.5f), 4.0f);
}

// A frame stored while nothing was in the container holds its channels
// without cells. The container answers it as a frame without anything in
// it: no cells and (0, 0, 0) for the origin (not the empty box's corner at
// the end of the int range), no channel, and no shader, with nothing logged
// as gone wrong, as for no frame.
TEST(ApiChannels, AFrameWithoutCellsHasNoCellsNoChannelAndNoShader) {
    const std::string dir = make_temp_dir("empty");
    write_empty_frame(dir, 2, {"density", "temperature", "velocity.u", "velocity.v", "velocity.w"}, 0.05);
    LogCapture log;
    auto container = ApiPtr<nbl::api::ChannelContainer>(container_factory()->create(dir.c_str(), 2));
    ASSERT_TRUE(container);
    const nbl::api::Int3 o = container->origin();
    const struct {
        const char* entry;
        int value;
    } numbers[] = {{"size_x", container->size_x()}, {"size_y", container->size_y()},
                   {"size_z", container->size_z()}, {"origin x", o.x},
                   {"origin y", o.y},               {"origin z", o.z}};
    for (const auto& n : numbers) EXPECT_EQ(n.value, 0) << n.entry;
    EXPECT_DOUBLE_EQ(container->voxel_size(), 0.05);
    for (const char* name : {"density", "velocity.u", "fuel"})
        EXPECT_EQ(container->get_channel(name), nullptr) << name;
    TextString density{"density"}, temperature{"temperature"};
    nbl::api::ShaderParameters p{};
    p.smoke_channel = &density;
    p.fire_channel = &temperature;
    p.fps = 24.0;
    p.scale = 1.0;
    EXPECT_EQ(shader_factory()->create(container.get(), &p), nullptr);
    EXPECT_EQ(shader_factory()->create(nullptr, &p), nullptr);
    EXPECT_TRUE(log.errors().empty()) << log.errors()[0];
}

TEST(ApiChannels, SiblingPathsAreOrdinaryDirectoriesWhenForwardingIsOff) {
    // Forwarding off (the R15 build): the prefix is part of a directory name
    // that does not exist. Forwarding on without a provider: null as well,
    // and the registry is not asked.
    LogCapture log;
    auto off = api_object<nbl::api::ChannelContainerFactory>(
        new ChannelContainerFactory(SiblingForwarding::Off));
    EXPECT_EQ(off->create("quellar:smoke", 1), nullptr);
    const auto invalid = [&] {
        int n = 0;
        for (const std::string& l : log.lines())
            n += l.rfind("Invalid cache directory \"quellar:smoke\"", 0) == 0;
        return n;
    };
    EXPECT_EQ(invalid(), 1);
    auto on = api_object<nbl::api::ChannelContainerFactory>(
        new ChannelContainerFactory(SiblingForwarding::On));
    testing::internal::CaptureStderr();
    EXPECT_EQ(on->create("quellar:smoke", 1), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed to load '"), std::string::npos) << err;
    EXPECT_EQ(invalid(), 1);
}

TEST_F(OpenedFrame, RenderersOnManyThreadsShareTheFrame) {
    // Each thread opens the frame, reads a channel (the first of them from
    // the file) and samples it, all at once.
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            auto container = open(3);
            if (!container) return;
            ApiPtr<nbl::api::Channel> c(container->get_channel(t % 2 ? "density" : "temperature"));
            if (c && c->sample_linear(5, 1, 2) == (t % 2 ? cell_value(5, 1, 2) : 5.0f)) ++good;
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(good.load(), 8);
}
