#pragma once
// Where a shaded volume's frames come from. Shading reads a frame only as a
// FieldSet; the kinds of frame a volume is given and the way it keeps them
// are collected here, so that the cached-frame types plug in without
// touching the shading code:
//
// - LiveFrame: the frame type a render-time simulation hands over through
//   the volume's live-frame queue (a cache frame filled by the simulation's
//   frame store).
// - FrameHandle: what keeps a frame taken from the frame cache loaded and
//   read-locked while the volume renders it; releasing it lets the cache
//   evict the frame again.
// - LiveFrameProducer: what push_live_frame needs of the simulation that
//   feeds the queue.
#include <memory>

#include "Core/math/field_set.h"

namespace nbx {

using LiveFrame = FieldSet;

// Released with reset(); empty when the volume's frame is not held through
// the frame cache.
using FrameHandle = std::shared_ptr<void>;

class LiveFrameProducer {
public:
    virtual ~LiveFrameProducer() = default;
    // A new, empty frame for the producer's current frame number and its
    // cache's file path and codec.
    virtual std::unique_ptr<LiveFrame> make_live_frame() = 0;
    // Where the frame keeps the channels stored into it: GPU memory when
    // gpu_memory is set, and shared with the producer's own fields instead of
    // copied when share is set.
    virtual void set_live_frame_storage(LiveFrame& frame, bool gpu_memory, bool share) = 0;
    // Stores the producer's current state into the frame.
    virtual void store_live_frame(const std::shared_ptr<LiveFrame>& frame) = 0;
};

}  // namespace nbx
