#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "Core/io/binary_container_file.h"
#include "Core/io/cache_file.h"
#include "Core/io/simulation_cache.h"
#include "Core/math/field.h"
#include "Core/ui/function_editor/histogram_updater.h"
#include "Core/util/common/exception.h"
#include "tests/Core/io/frame_test_util.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_env.h"

using namespace nbx;
using namespace nbx::test;
namespace fs = boost::filesystem;

namespace {

// A field of one row holding the values.
MField row_field(const std::vector<float>& values) {
    auto f = std::make_shared<FieldT<float>>(int(values.size()), 1, 1);
    for (size_t i = 0; i < values.size(); ++i) (*f)(int(i), 0, 0) = values[i];
    return MField(f);
}

HistogramUpdater::Fetch values_of(MField field) {
    return [field](const std::atomic<bool>&) {
        HistogramSource s;
        s.present = true;
        s.field = field;
        return s;
    };
}

// Runs one histogram to its end; the number of notifications it sent.
int run_to_end(HistogramUpdater& u, HistogramUpdater::Fetch fetch) {
    auto count = std::make_shared<std::atomic<int>>(0);
    auto listener = std::make_shared<Listener>([count] { ++*count; });
    u.finished.push_back(listener);
    u.start(std::move(fetch));
    u.waitForWorker();
    u.finished.remove(listener);
    return count->load();
}

bool has_line_with(const std::vector<std::string>& lines, const std::string& part) {
    for (const std::string& l : lines)
        if (l.find(part) != std::string::npos) return true;
    return false;
}

}  // namespace

// The bin count follows the maximum: 1000 bins per unit, never fewer than
// 10, capped for a huge maximum (and logged), and 10 when it does not even
// fit an int. A maximum of 0 or below counts nothing.
TEST(HistogramUpdater, BinCountAndWidthFollowTheMaximum) {
    const struct {
        float maximum;
        size_t bins;
        float width;
        bool capped;
    } cases[] = {
        {0.5f, 500, 0.001f, false},     {0.01f, 10, 0.001f, false},  {0.004f, 10, 0.0004f, false},
        {0.0f, 10, 0.0f, false},        {-3.0f, 10, 0.0f, false},    {2.0f, 2000, 0.001f, false},
        {1e6f, 100000, 10.0f, true},    {1e30f, 10, 1e29f, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maximum);
        const LogCapture log;
        HistogramUpdater u;
        // The maximum alone, and a value below it when there is room.
        EXPECT_EQ(run_to_end(u, values_of(row_field({c.maximum, c.maximum > 0 ? c.maximum / 2 : -1.0f}))), 1);
        const std::lock_guard<std::mutex> lock(u.binsMutex);
        ASSERT_EQ(u.bins.size(), c.bins);
        EXPECT_FLOAT_EQ(u.binWidth, c.width);
        EXPECT_EQ(u.binStart, 0.0f);
        EXPECT_EQ(u.heightScale, 0.5f);
        if (c.maximum <= 0) {
            for (float b : u.bins) EXPECT_EQ(b, 0.0f);
        }
        EXPECT_EQ(has_line_with(log.lines(), "limited to 100000 bins"), c.capped);
    }
}

// Half-open range: the maximum itself and negative values are seen but not
// counted, so they lower the density of the counted ones.
TEST(HistogramUpdater, CountsValuesBelowTheMaximumAsLogDensity) {
    HistogramUpdater u;
    run_to_end(u, values_of(row_field({0.0005f, 0.0015f, 0.0015f, 0.4995f, 0.5f, -0.1f})));
    const std::lock_guard<std::mutex> lock(u.binsMutex);
    ASSERT_EQ(u.bins.size(), 500u);
    const double d = 6 * 0.001;  // seen values x bin width
    std::vector<float> expected(500, 0.0f);
    expected[0] = float(std::log(1 / d + 1));
    expected[1] = float(std::log(2 / d + 1));
    expected[499] = float(std::log(1 / d + 1));
    for (size_t k = 0; k < expected.size(); ++k) EXPECT_NEAR(u.bins[k], expected[k], 1e-5) << k;
}

// A second start while the first run is busy: the first run (whose values
// come only once it has been asked to stop) publishes nothing and sends no
// notification. The second run finds no frame, so whatever the bins hold
// afterwards came from the first.
TEST(HistogramUpdater, SecondStartCancelsTheFirstRun) {
    HistogramUpdater u;
    std::atomic<int> notified{0};
    u.finished.push_back(std::make_shared<Listener>([&] { ++notified; }));
    std::atomic<bool> first_fetched{false};
    u.start([&](const std::atomic<bool>& cancelled) {
        while (!cancelled.load()) std::this_thread::yield();
        first_fetched = true;
        HistogramSource s;
        s.present = true;
        s.field = row_field({0.5f, 0.25f});  // 500 bins, were it published
        return s;
    });
    u.start([](const std::atomic<bool>&) { return HistogramSource{}; });
    EXPECT_TRUE(first_fetched.load());  // the first worker was joined
    u.waitForWorker();
    EXPECT_EQ(notified.load(), 0);
    const std::lock_guard<std::mutex> lock(u.binsMutex);
    EXPECT_TRUE(u.bins.empty());
    EXPECT_EQ(u.heightScale, 0.0f);
}

// A failing source is logged at level 3 and leaves the published bins; the
// process and the updater go on.
TEST(HistogramUpdater, FailingFetchIsLoggedAndLeavesTheBins) {
    const struct {
        const char* name;
        std::function<void()> fail;
        const char* logged;
    } cases[] = {
        {"standard", [] { throw std::runtime_error("disk gone"); }, "Exception in HistogramUpdater::run(): disk gone"},
        {"own", [] { throw Exception("bad frame", __FILE__, __LINE__, "Test"); }, "bad frame"},
        {"other", [] { throw 42; }, "Unknown exception in HistogramUpdater::run()"},
        {"allocation", [] { throw std::bad_alloc(); }, "Exception in HistogramUpdater::run()"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HistogramUpdater u;
        run_to_end(u, values_of(row_field({0.5f})));
        const LogCapture log;
        EXPECT_EQ(run_to_end(u, [&](const std::atomic<bool>&) -> HistogramSource {
                      c.fail();
                      return {};
                  }),
                  0);
        EXPECT_TRUE(has_line_with(log.errors(), c.logged));
        const std::lock_guard<std::mutex> lock(u.binsMutex);
        EXPECT_EQ(u.bins.size(), 500u);
    }
}

// From a cache directory: a missing frame leaves the last histogram, a frame
// without the channel empties it.
TEST(HistogramUpdater, ReadsTheChannelOfACachedFrame) {
    auto cache = std::make_shared<SimulationCache>();
    ASSERT_TRUE(cache->set_cache_dir(make_temp_dir("cache")));
    {
        SimulationCacheFrame f(cache->frame_path(3), codec::rle_pitched);
        f.set_field(row_field({0.05f, 0.01f, 0.02f}), "density", Int3{0, 0, 0}, scale_transform(0.1));
        ASSERT_GT(f.write(), 0);
    }
    HistogramUpdater u;
    const auto bins = [&] {
        const std::lock_guard<std::mutex> lock(u.binsMutex);
        return u.bins.size();
    };
    u.start(cache, 3, "density");
    u.waitForWorker();
    EXPECT_EQ(bins(), 50u);
    u.start(cache, 4, "density");  // no such frame file
    u.waitForWorker();
    EXPECT_EQ(bins(), 50u);
    u.start(nullptr, 3, "density");
    u.waitForWorker();
    EXPECT_EQ(bins(), 50u);
    u.start(cache, 3, "heat");
    u.waitForWorker();
    EXPECT_EQ(bins(), 0u);
}
