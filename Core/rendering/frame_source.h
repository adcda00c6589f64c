#pragma once
// Where a shaded volume's frames come from. Shading reads a frame only as a
// FieldSet; the kinds of frame a volume is given and the way it keeps them
// are collected here:
//
// - LiveFrame: the frame a render-time simulation hands over through the
//   volume's live-frame queue, a cache frame filled by the simulation's frame
//   store and written to its frame file by the simulation before the hand-over
//   (the renderer's drop writes nothing).
// - FrameHandle: the sequence-cache read handle that keeps a cached frame
//   loaded and read-locked while the volume renders it; releasing it lets
//   the cache evict the frame again.
// - LiveFrameProducer: what push_live_frame needs of the simulation that
//   feeds the queue; PipelineLiveFrameProducer is that simulation's pipeline
//   manager.
#include <cstdint>
#include <memory>

#include "Core/io/frame_handle.h"
#include "Core/io/simulation_cache_frame.h"

namespace nbx {

class SimulationPipelineManager;

using LiveFrame = SimulationCacheFrame;

// Empty when the volume's frame is not held through the frame cache.
using FrameHandle = seqcache::Handle;

class LiveFrameProducer {
public:
    virtual ~LiveFrameProducer() = default;
    // A new, cleared frame for the producer's current frame number, at its
    // cache's frame path and with its cache's codec.
    virtual std::unique_ptr<LiveFrame> make_live_frame() = 0;
    // Where the frame keeps the channels stored into it: GPU memory when
    // gpu_memory is set, and shared with the producer's own fields instead of
    // copied when share is set.
    virtual void set_live_frame_storage(LiveFrame& frame, bool gpu_memory, bool share) = 0;
    // Stores the producer's current state into the frame.
    virtual void store_live_frame(const std::shared_ptr<LiveFrame>& frame) = 0;
};

// The producer of a render-time simulation: its pipeline manager, whose
// frame store fills the frame, whose run cache names it and whose run writes
// it into the cache folder the run holds. One producer serves a whole run.
class PipelineLiveFrameProducer : public LiveFrameProducer {
public:
    explicit PipelineLiveFrameProducer(SimulationPipelineManager& manager) : manager_(manager) {}

    // At the run cache's path for the current frame with the cache's codec,
    // in the folder the run holds; without a run cache the frame has no path
    // (it is never written) and the run's codec.
    std::unique_ptr<LiveFrame> make_live_frame() override;
    void set_live_frame_storage(LiveFrame& frame, bool gpu_memory, bool share) override;
    // Fills the frame and writes it on the run's thread, while the run holds
    // its folder; a write that fails counts as one of the run's failed frame
    // writes. Once the folder is gone (renamed or removed) the frame stays
    // in memory for the render, unwritten, and the run fails at its end
    // naming the folder. The frame writes nothing afterwards.
    void store_live_frame(const std::shared_ptr<LiveFrame>& frame) override;

private:
    void write_frame(LiveFrame& frame, int32_t number);

    SimulationPipelineManager& manager_;
    bool told_gone_ = false;  // the user has been told that the folder is gone
};

}  // namespace nbx
