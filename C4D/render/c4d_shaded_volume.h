#pragma once
// One fluid container made ready to render at a time: the cache frame of
// that time (or the next frame of a simulation that runs during the render),
// its smoke and fire shading from the container's settings and compositing
// tag, and the illumination of the smoke with the render's lights.
#include <memory>

#include <boost/filesystem/path.hpp>

#include "C4D/run/render_simulation.h"
#include "Core/rendering/shaded_volume.h"
#include "Core/util/common/exception.h"
#include "c4d.h"

namespace nbx {

class C4DFluidContainer;
class C4DLighting;
class SimulationCache;
class VolumeRayMarcher;

// What the preparation reads of a container and its document, copied on
// the main thread: a render on another thread that works from this copy
// never reads what the main thread changes meanwhile (the time, animated
// parameters and positions, edits).
struct ContainerState {
    BaseContainer data;   // the object's parameters, custom data copied too
    Matrix mg;            // where the object stands in the world
    String name;
    bool hasCompositing = false;
    BaseContainer compositing;   // the compositing tag's settings
    InitRenderStruct render;     // the document's path, frame rate and time
    std::shared_ptr<SimulationCache> cache;
    boost::filesystem::path cacheFolder;   // where its cache list points, for messages
};

// The state of `container` in `doc` now; null when the container has no
// object. Main thread only.
std::shared_ptr<const ContainerState> take_container_state(C4DFluidContainer& container, BaseDocument* doc);

class C4DShadedVolume : public ShadedVolume {
public:
    explicit C4DShadedVolume(C4DFluidContainer* c) : container(c) {}
    // Stops a render-time simulation first.
    ~C4DShadedVolume();

    // Ends a render-time simulation without leaving it blocked: both stop
    // flags, then frames are taken and dropped until its thread has ended.
    void stopLiveSimulation();

    C4DFluidContainer* container;   // the host owns it
    // When set, the preparation reads this instead of the container's
    // object and document.
    std::shared_ptr<const ContainerState> state;
    std::shared_ptr<RenderSimulation> simulation;
    // Set by the preparation when the volume renders from its cache and that
    // has no frame for the time (no cache at all, the frame not in it, or
    // its file not readable whole: cut short, damaged, of another format, a
    // channel that does not decode). A volume simulated during the render
    // never misses one.
    bool frame_missing = false;
    // Of a missing frame: its file is there but cannot be read whole. Not
    // a frame the container lacks (a run that ended earlier, one never
    // simulated), but one it has and cannot show: the render fails
    // whatever the other containers have.
    bool frame_unreadable = false;
};

// A render setting the render cannot build what it needs from (a blur or a
// direction count too large for its table): the render stops, and the
// message names the setting and its value for the user to change. Not a
// fault of one container's frame, which leaves only that container out.
class RenderSettingException : public Exception {
public:
    RenderSettingException(const std::string& message, const char* file, int line)
        : Exception(message, file, line, "RenderSettingException") {}
};

// Prepares the volume for time `now` (A the preview start, B the document
// start). False only when the render must stop: the container or its data
// is missing, a render-time simulation cannot start, or the render thread
// was asked to stop. Without a frame the volume renders nothing. A setting
// it cannot render with throws RenderSettingException.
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
