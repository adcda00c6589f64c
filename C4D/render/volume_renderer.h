#pragma once
// The render effect: renders every renderable fluid container of a document
// as a participating volume inside the host's renderer. A frame sequence
// builds the list of volumes; each render pass loads (or simulates) the
// frame of every volume, lights the smoke and binds the host's lights; the
// host's render threads then ask for volume and shadow samples all at once.
#include <atomic>
#include <memory>

#include "Core/rendering/volume_illumination.h"
#include "Core/rendering/volume_ray_marcher.h"
#include "c4d.h"

namespace nbx {

class C4DLighting;
class C4DShadedVolume;

// Settings of the effect.
constexpr Int32 VP_VOLUME_STORED = 1001;
constexpr Int32 VP_VOLUME_GROUP = 1002;
constexpr Int32 VP_VOLUME_ADAPTIVE = 1003;
constexpr Int32 VP_VOLUME_THRESHOLD = 1004;
constexpr Int32 VP_VOLUME_SHUTTER = 1005;
constexpr Int32 VP_VOLUME_MOTION_SAMPLES = 1006;
constexpr Int32 VP_VOLUME_MOTION_BLUR = 1007;
constexpr Int32 VP_VOLUME_ASSETS = 1008;
// With this render engine another renderer renders the volumes.
constexpr Int32 RENDER_ENGINE_OTHER = 1025072;

// Ray kinds of the ray marcher.
constexpr int32_t RAY_KIND_CAMERA = 1;
constexpr int32_t RAY_KIND_SHADOW = 2;
constexpr int32_t RAY_KIND_OWN_LIGHTING = 128;

// The ray-kind bits of a host ray: its host ray-type bits, the kind it has
// when the host names none (camera or shadow), and whether the calling
// render thread is inside the effect's own light evaluation.
int32_t host_ray_kind(Int32 bits, int32_t base, bool own_lighting);
// A linear colour component as sRGB (in double, unclamped).
double encode_srgb_component(double c);

class VolumeRenderer : public VideoPostData, public ProgressReceiver {
public:
    static NodeData* Alloc() { return new VolumeRenderer(); }
    ~VolumeRenderer() override;

    Bool Init(GeListNode* node) override;
    Bool Message(GeListNode* node, Int32 type, void* data) override;
    Bool GetDDescription(GeListNode* node, Description* description, Int32& flags) override;
    Bool GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data, Int32 flags,
                      const BaseContainer* itemdesc) override;
    Int32 GetRenderInfo(BaseVideoPost* node) override;
    Int32 Execute(BaseVideoPost* node, VideoPostStruct* vps) override;
    void SampleVolume(BaseVideoPost* node, VolumeData* vd) override;
    void SampleShadow(BaseVideoPost* node, VolumeData* vd) override;
    bool report(uint32_t done, uint32_t total) override;

    // Appends a volume for every renderable container from `first` on.
    void prepareVolumes(BaseObject* first);

    VolumeRayMarcher& marcher() { return ray_marcher_; }
    const std::shared_ptr<C4DLighting>& lighting() const { return lighting_; }
    bool encodesSrgb() const { return encode_srgb_; }

private:
    // The entries' bodies; the entries keep every exception from the host.
    Int32 execute(BaseVideoPost* node, VideoPostStruct* vps);
    Bool message(GeListNode* node, Int32 type, void* data);
    void sampleVolume(VolumeData* vd);
    void sampleShadow(VolumeData* vd);

    bool encode_srgb_ = false;
    VolumeData* progress_target_ = nullptr;
    std::shared_ptr<C4DLighting> lighting_;
    VolumeRayMarcher ray_marcher_;
};

// prepare_render_volumes for a render pass: a frame whose channels cannot be
// decoded (a damaged file) is logged once and the volume renders empty,
// true; false when the pass must stop.
bool prepare_volume_or_leave_empty(C4DShadedVolume& V, VideoPostStruct* call, const BaseTime& a,
                                   const BaseTime& b, const BaseTime& now, float fps, double shutter);

bool register_volume_renderer();
// The first render effect of the document's render settings, or null.
BaseVideoPost* find_volume_renderer(BaseDocument* doc);

// Prepares every listed volume for time `now` and lights their smoke; the
// effect's settings come from `node` when given. False when the render must
// stop.
bool setup_ray_marcher(VolumeRayMarcher& marcher, VideoPostStruct* call, const BaseTime& a, const BaseTime& b,
                       const BaseTime& now, float fps, BaseVideoPost* node);

// The preview window's image of the marcher's volumes at `now`; the caller
// has set the marcher's projection. A marcher with nothing to render gives
// zero bytes.
void render_preview_image(const BaseTime& a, const BaseTime& b, const BaseTime& now, float fps,
                          VolumeRayMarcher& marcher, RenderImage& image, const std::atomic<bool>& stop);

}  // namespace nbx
