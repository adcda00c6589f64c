#include "Core/rendering/frame_source.h"

#include "Core/io/simulation_cache.h"
#include "Core/simulation/pipeline/simulation_pipeline_manager.h"

namespace nbx {

std::unique_ptr<LiveFrame> PipelineLiveFrameProducer::make_live_frame() {
    const SimulationParameters& p = manager_.params;
    const int32_t frame = static_cast<int32_t>(p.current_time.frame);
    std::unique_ptr<LiveFrame> made =
        p.cache ? std::make_unique<LiveFrame>(p.cache->frame_path(frame), p.cache->codec())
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
    manager_.storeFrame(manager_.params, frame, nullptr);
}

}  // namespace nbx
