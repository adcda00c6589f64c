#pragma once
// One fluid container made ready to render at a time: the cache frame of
// that time (or the next frame of a simulation that runs during the render),
// its smoke and fire shading from the container's settings and compositing
// tag, and the illumination of the smoke with the render's lights.
#include <memory>

#include "C4D/render_simulation.h"
#include "Core/rendering/shaded_volume.h"
#include "c4d.h"

namespace nbx {

class C4DFluidContainer;
class C4DLighting;
class VolumeRayMarcher;

class C4DShadedVolume : public ShadedVolume {
public:
    explicit C4DShadedVolume(C4DFluidContainer* c) : container(c) {}
    // Stops a render-time simulation first.
    ~C4DShadedVolume();

    // Ends a render-time simulation without leaving it blocked: both stop
    // flags, then frames are taken and dropped until its thread has ended.
    void stopLiveSimulation();

    C4DFluidContainer* container;   // the host owns it
    std::shared_ptr<RenderSimulation> simulation;
};

// Prepares the volume for time `now` (A the preview start, B the document
// start). False only when the render must stop: the container or its data
// is missing, a render-time simulation cannot start, or the render thread
// was asked to stop. Without a frame the volume renders nothing.
bool prepare_render_volumes(C4DShadedVolume& volume, VideoPostStruct* call, const BaseTime& a, const BaseTime& b,
                            const BaseTime& now, float fps, double shutter);
// The same at the document's own times.
bool prepare_library_volume(C4DShadedVolume& volume, VideoPostStruct* call, BaseDocument* doc, double shutter);
// Lights the volume's smoke with the call's lights (illumination grids).
bool compute_volume_illumination(C4DShadedVolume& volume, VideoPostStruct* call, const VolumeRayMarcher& marcher);
// Binds the sampler to the frame's channel for a channel choice; the three
// ramp choices bind a normalised coordinate ramp instead. True when bound.
bool bind_shading_channel(FieldSampler& sampler, FieldSet& frame, Int32 choice, int mode);

// Channel choices that bind a normalised coordinate ramp along x, y or z.
constexpr Int32 CHANNEL_CHOICE_RAMP_X = 1212;
constexpr Int32 CHANNEL_CHOICE_RAMP_Y = 1213;
constexpr Int32 CHANNEL_CHOICE_RAMP_Z = 1214;

}  // namespace nbx
