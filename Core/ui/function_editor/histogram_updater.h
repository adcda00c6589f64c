#pragma once
// The histogram behind the curve editor's curve: how the values of one
// channel of one cached frame are distributed, as a logarithmic density per
// bin. It is computed on a worker thread of the updater's own, so the editor
// never waits for a frame to load or for the values to be binned, and
// published under a mutex that the canvas only ever try-locks.
//
// Threads: start, cancelAndJoin, waitForWorker and the destructor belong to
// the main thread; at most one worker runs at a time (start cancels and joins
// the previous one first); the binning runs on the loop driver's team. The
// `finished` listeners run on the worker, after new bins were published, and
// never after the updater is destroyed (the destructor joins the worker).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Core/io/frame_handle.h"
#include "Core/math/mfield.h"
#include "Core/ui/function_editor/listener_list.h"

namespace nbx {

class SimulationCache;

// The values one run bins.
struct HistogramSource {
    // False when the frame is not cached or could not be loaded: the
    // published bins stay as they are.
    bool present = false;
    // Empty when the frame lacks the channel or it could not be read: the
    // published bins are emptied.
    MField field;
    // Keeps the frame in its cache while its values are binned.
    seqcache::Handle hold;
};

// Bins allowed in one histogram: far more than a canvas has columns, and a
// bound on the per-thread counts a huge channel maximum would otherwise ask
// for (the bin count grows with 1000 x the maximum).
inline constexpr int kMaxHistogramBins = 100000;

// The counting record of one run: n bins over [lo, hi).
struct Histogram {
    float lo = 0.0f;
    float hi = 0.0f;
    float width = 0.0f;    // (hi - lo) / n, or 0 for no bins or an empty range
    float inverse = 0.0f;  // 1 / width, or 0 likewise
    std::vector<int32_t> counts;
    int64_t seen = 0;  // values looked at, counted or not

    Histogram() = default;
    Histogram(float lo, float hi, int bins);
};

// The bin count for channel values in [0, maximum): max(10, ceil(1000 x
// maximum)), 10 when that does not fit 32 bits, and at most
// kMaxHistogramBins; `capped` tells whether the cap cut it.
int histogram_bin_count(float maximum, bool& capped);

// The channel of a cached frame, read under a shared hold on the frame. A
// channel that cannot be read is logged and answers an empty field.
HistogramSource fetch_cached_channel(SimulationCache& cache, int frame, const std::string& channel);

class HistogramUpdater {
public:
    // Produces the values of one run, on the worker thread. A source that
    // may take long can give up once `cancelled` is set.
    using Fetch = std::function<HistogramSource(const std::atomic<bool>& cancelled)>;

    HistogramUpdater() = default;
    // Cancels and joins the worker; a failure there is logged.
    ~HistogramUpdater();
    HistogramUpdater(const HistogramUpdater&) = delete;
    HistogramUpdater& operator=(const HistogramUpdater&) = delete;

    // Cancels and joins any run, then bins the channel of the cached frame
    // on a new worker. A null cache starts a run that does nothing.
    void start(std::shared_ptr<SimulationCache> cache, int frame, const std::string& channel);
    // As above with any source of values.
    void start(Fetch fetch);
    // Asks the running worker to stop and joins it; the request stays
    // cancelled until the next start. Nothing when there is no worker.
    void cancelAndJoin();
    // Joins the worker without cancelling it, so its run completes.
    void waitForWorker();

    // Notified on the worker thread after new bins were published.
    ListenerList finished;

    // Guards the four published values below. The canvas reads them, and may
    // empty the bins, only while it holds it, and only ever try-locks it; the
    // worker holds it just to copy a result in or to empty the bins.
    std::mutex binsMutex;
    std::vector<float> bins;  // ln(density + 1) per bin
    float binWidth = 0.0f;    // channel units per bin
    float binStart = 0.0f;    // channel value at the left edge of the first bin
    float heightScale = 0.0f;  // fraction of the canvas height a value of 1 reaches

private:
    void run(const Fetch& fetch);
    void runStages(const Fetch& fetch);

    std::thread worker_;
    std::atomic<bool> cancelled_{false};
    Fetch fetch_;
};

}  // namespace nbx
