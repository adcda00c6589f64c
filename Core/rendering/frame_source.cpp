#include "Core/rendering/frame_source.h"

#include <exception>
#include <string>

#include "Core/io/cache_file.h"
#include "Core/io/simulation_cache.h"
#include "Core/io/write_failure_log.h"
#include "Core/simulation/pipeline/simulation_pipeline_manager.h"
#include "Core/util/common/exception.h"
#include "Core/util/system/console_notice.h"
#include "Core/util/system/log.h"

namespace nbx {

std::unique_ptr<LiveFrame> PipelineLiveFrameProducer::make_live_frame() {
    const SimulationParameters& p = manager_.params;
    const int32_t frame = static_cast<int32_t>(p.current_time.frame);
    std::unique_ptr<LiveFrame> made =
        p.cache ? std::make_unique<LiveFrame>(p.cache->frame_path(frame), p.cache->codec(), p.cache->held_folder())
                : std::make_unique<LiveFrame>(boost::filesystem::path(), p.cache_codec);
    made->clear();
    return made;
}

void PipelineLiveFrameProducer::set_live_frame_storage(LiveFrame& frame, bool gpu_memory,
                                                       bool share) {
    frame.set_memory_type(gpu_memory ? FieldMemoryType::CUDA : FieldMemoryType::CPU);
    frame.set_copy_on_set(!share);
}

void PipelineLiveFrameProducer::store_live_frame(const std::shared_ptr<LiveFrame>& frame) {
    SimulationParameters& p = manager_.params;
    const int32_t number = static_cast<int32_t>(p.current_time.frame);
    // However the store ends, the render's frame writes nothing when it goes:
    // that may be after the run has let its folder go, to another run.
    struct KeepInMemory {
        LiveFrame& frame;
        ~KeepInMemory() { frame.keep_in_memory(); }
    } keep{*frame};
    const std::string gone = p.cache && !frame->path().empty() ? cache_folder_gone(*p.cache) : std::string();
    if (!gone.empty()) {
        // Whatever the path names now is not the run's folder. The render
        // still gets the frames; the run's end reports the folder.
        frame->keep_in_memory();
        if (!told_gone_) {
            told_gone_ = true;
            const std::string text = gone + ": the render goes on, and frame " + std::to_string(number) +
                                     " and the frames after it are not stored";
            log_message(text, 2);
            console_notice(text);
        }
    }
    manager_.storeFrame(p, frame, nullptr);
    // A low-memory run's frame store has written the frame itself.
    if (p.no_trace_buffers || !frame->loaded() || frame->clean() || frame->path().empty()) return;
    write_frame(*frame, number);
}

void PipelineLiveFrameProducer::write_frame(LiveFrame& frame, int32_t number) {
    try {
        if (frame.write() > 0) return;
        if (frame.open_failure()) std::rethrow_exception(frame.open_failure());
        throw Exception("Failed to store simulation frame " + std::to_string(number), __FILE__, __LINE__,
                        "Exception");
    } catch (const std::exception& e) {
        // Said once for every frame it fails.
        log_write_failure("IOW: Failed to write file " + quoted_path(frame.path()) + ": " + e.what());
    }
    // The render goes on with the frame; the run fails at its end, as any
    // run whose frames did not all reach its folder.
    manager_.failedFrameWrites.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace nbx
