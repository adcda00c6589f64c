#include "Core/ui/function_editor/histogram_updater.h"

#include <cmath>
#include <exception>
#include <limits>
#include <utility>

#include "Core/io/simulation_cache.h"
#include "Core/math/field.h"
#include "Core/math/grid/grid_loops.h"
#include "Core/util/system/entry_guard.h"
#include "Core/util/system/log.h"

namespace nbx {

Histogram::Histogram(float lo_, float hi_, int bins) : lo(lo_), hi(hi_), counts(size_t(std::max(bins, 0)), 0) {
    if (bins > 0 && hi > lo) {
        width = (hi - lo) / float(bins);
        inverse = 1.0f / width;
    }
}

int histogram_bin_count(float maximum, bool& capped) {
    capped = false;
    // The product in float, as the maximum is a float: 0.05 gives 50 bins,
    // where the double product of the float 0.05 would give 51.
    const double wanted = std::ceil(double(1000.0f * maximum));
    // NaN fails every comparison and falls through to the smallest count.
    if (!(wanted >= 10.0) || wanted > double(std::numeric_limits<int32_t>::max())) return 10;
    if (wanted > double(kMaxHistogramBins)) {
        capped = true;
        return kMaxHistogramBins;
    }
    return int(wanted);
}

HistogramSource fetch_cached_channel(SimulationCache& cache, int frame, const std::string& channel) {
    HistogramSource source;
    source.hold = cache.sequence_cache().get(frame);
    const std::shared_ptr<CacheFrameGuard> guard = source.hold.get<CacheFrameGuard>();
    if (!guard || !guard->is_loaded()) {
        source.hold.reset();
        return source;
    }
    source.present = true;
    try {
        source.field = guard->get_field(channel);
    } catch (const std::exception& e) {
        // The unusual first letter is the message as users and their log
        // searches know it.
        log_message(std::string("\xC3\x8B" "xception during CacheFrameGuard::get_field(): ") + e.what(), 3);
        source.field = MField();
    }
    return source;
}

HistogramUpdater::~HistogramUpdater() {
    try {
        cancelAndJoin();
    } catch (...) {
        log_error("Exception during ~HistogramUpdater", kInternalStepFailed);
    }
}

void HistogramUpdater::start(std::shared_ptr<SimulationCache> cache, int frame, const std::string& channel) {
    start([cache = std::move(cache), frame, channel](const std::atomic<bool>&) -> HistogramSource {
        if (!cache) return {};
        return fetch_cached_channel(*cache, frame, channel);
    });
}

void HistogramUpdater::start(Fetch fetch) {
    cancelAndJoin();
    fetch_ = std::move(fetch);
    cancelled_.store(false);
    worker_ = std::thread([this] { run(fetch_); });
}

void HistogramUpdater::cancelAndJoin() {
    if (!worker_.joinable()) return;
    cancelled_.store(true);
    worker_.join();
}

void HistogramUpdater::waitForWorker() {
    if (worker_.joinable()) worker_.join();
}

void HistogramUpdater::run(const Fetch& fetch) {
    // An exception leaving a thread function would end the host's process:
    // whatever fails here (the fetch, the maximum, an allocation) is logged
    // and leaves the published bins as they were.
    try {
        runStages(fetch);
    } catch (const std::exception& e) {
        log_error(std::string("Exception in HistogramUpdater::run(): ") + e.what(), failure_text(kInternalStepFailed));
    } catch (...) {
        log_error("Unknown exception in HistogramUpdater::run()", failure_text(kInternalStepFailed));
    }
}

void HistogramUpdater::runStages(const Fetch& fetch) {
    if (!fetch) return;
    // Declared first so that the field is released before the hold that
    // keeps its frame cached.
    HistogramSource source = fetch(cancelled_);
    if (!source.present) return;
    if (!source.field.valid()) {
        std::lock_guard<std::mutex> lock(binsMutex);
        bins.clear();
        return;
    }
    const auto stopped = [this] { return cancelled_.load(std::memory_order_relaxed); };
    if (stopped()) return;

    const float maximum = mfield_max(source.field);
    if (stopped()) return;

    bool capped = false;
    const int n = histogram_bin_count(maximum, capped);
    if (capped)
        log_message("Histogram of values up to " + std::to_string(maximum) + " limited to " +
                        std::to_string(kMaxHistogramBins) + " bins",
                    2);
    const Histogram empty(0.0f, maximum, n);
    if (stopped()) return;

    // Each thread counts into a record of its own; the records are summed
    // once per thread, so no count needs an atomic increment. A cancelled
    // run skips the rest of its rows at once.
    const FieldT<float>& values = source.field.cpu();
    const Histogram total = reduce_rows(
        values.dims(), empty,
        [&](Histogram& h, int j, int k) {
            if (stopped()) return;
            const float* row = values.row(j, k);
            const int nx = values.nx();
            const float hi = h.hi, inverse = h.inverse;
            int32_t* counts = h.counts.data();
            for (int i = 0; i < nx; ++i) {
                const float v = row[i];
                if (v >= 0.0f && v < hi) {
                    const float b = std::floor(v * inverse);
                    if (b >= 0.0f && b < float(n)) ++counts[int(b)];
                }
            }
            h.seen += nx;
        },
        [](Histogram a, const Histogram& b) {
            for (size_t i = 0; i < a.counts.size(); ++i) a.counts[i] += b.counts[i];
            a.seen += b.seen;
            return a;
        });
    source.field.clear();
    if (stopped()) return;

    // At most kMaxHistogramBins logarithms: too few to be worth a team.
    std::vector<float> density(static_cast<size_t>(n));
    double d = double(total.seen) * double(total.width);
    if (d == 0.0) d = 2.220446049250313e-16;
    for (int k = 0; k < n; ++k) density[size_t(k)] = float(std::log(double(total.counts[size_t(k)]) / d + 1.0));
    if (stopped()) return;

    {
        std::lock_guard<std::mutex> lock(binsMutex);
        bins = std::move(density);
        binWidth = total.width;
        binStart = 0.0f;
        heightScale = 0.5f;
    }
    if (!stopped()) notify_listeners(finished);
}

}  // namespace nbx
