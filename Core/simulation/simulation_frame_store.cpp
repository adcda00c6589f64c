// The pipeline's state turned into a cache frame: the frame store of every
// simulated frame and of the live snapshots a render-time simulation hands
// to the renderer.
#include <string>

#include "Core/io/cache_file.h"
#include "Core/io/cache_frame_guard.h"
#include "Core/io/simulation_cache.h"
#include "Core/io/simulation_cache_frame.h"
#include "Core/simulation/simulation_pipeline_manager.h"
#include "Core/util/exception.h"
#include "Core/util/log.h"
#include "Core/util/text_util.h"
#include "Core/util/timer.h"

namespace nbx {

namespace {

// Frames written straight to disk keep the raw, pitched layout: no time is
// spent compressing while the simulation waits.
constexpr int kDirectWriteCodec = 3;

// The file time of a stored frame: the frame start time counted in frame
// steps, at the rate of one frame per step.
FrameTime file_time(const SimulationParameters& P) {
    const Rational rate = reciprocal(Rational::from_double(P.frame_step));
    return FrameTime(Rational::from_double(P.frame_start_time), rate);
}

}  // namespace

void SimulationPipelineManager::storeFrame(SimulationParameters& P,
                                           std::shared_ptr<SimulationCacheFrame> frame,
                                           const std::atomic<bool>* abort) {
    const int32_t number = static_cast<int32_t>(P.current_time.frame);
    seqcache::Handle entry;
    try {
        const bool direct = P.no_trace_buffers;
        if (direct) {
            if (!frame && P.cache)
                frame = std::make_shared<SimulationCacheFrame>(P.cache->frame_path(number),
                                                               kDirectWriteCodec);
            if (frame) frame->set_copy_on_set(false);
        } else if (!frame && P.cache) {
            entry = P.cache->sequence_cache().get_for_write(
                number, [this] { return abortNow.load(std::memory_order_relaxed); });
            if (auto guard = entry.get<CacheFrameGuard>()) frame = guard->frame();
        }
        if (!frame) {
            log_message("Failed to store simulation frame " + std::to_string(number), 3);
            return;
        }

        for (const std::shared_ptr<PersistentModule>& module : persistents) {
            if (abort && abort->load(std::memory_order_relaxed)) return;
            module->save(*frame, P);
        }
        if (solid.valid() && P.cached_channels.count("solid"))
            frame->set_field(solid, "solid", P.domain_box.min, P.cellTransform());
        frame->set_time(file_time(P));
        frame->set_frame_time(P.current_time);

        if (direct) {
            Timer timer;
            timer.start();
            const int64_t bytes = frame->write(abort);
            // A stopped write is no failure; anything else that wrote nothing
            // is, and the run reports it at its end.
            if (bytes == 0) {
                if (!(abort && abort->load(std::memory_order_relaxed))) {
                    log_message("IOW: Failed to write file " + quoted_path(frame->path()), 3);
                    failedFrameWrites.fetch_add(1, std::memory_order_relaxed);
                }
            } else {
                log_message("wrote frame " + std::to_string(number) + "(" +
                                format_si(uint64_t(bytes), "B", 2) + ") in " +
                                std::to_string(timer.elapsed()),
                            1);
            }
        }
    } catch (const CUDAException&) {
        log_message("CUDA exception during store", 3);
        throw;
    }
}

}  // namespace nbx
