#pragma once
// Render time: render effects (video posts) and what the host's renderer
// hands them: the call record of each render stage, the render with its
// threads, and the per-ray volume data through which an effect adds volumes
// to camera rays and darkens shadow rays. Also the asset list of a document
// and the network-render file service.
//
// How the host renders (the conventions every effect sees):
// - A render works on a copy of the document. Before its first frame every
//   effect of the render data gets Execute(VIDEOPOSTCALL_FRAMESEQUENCE, open),
//   after its last the same call closed. For each frame the copy is set to
//   the frame's time and evaluated, then every effect gets
//   Execute(VIDEOPOSTCALL_INNER, open); a result other than RENDERRESULT_OK
//   stops the whole render (RENDERRESULT_ASSETMISSING: the effect has none
//   of what it renders at this frame, which the host reports as such; an
//   effect that lacks only part of it renders the rest and answers OK).
//   Then the frame is rendered and the pass closed.
// - Pixel rows go to the render threads: row r to thread r mod N, each
//   thread taking its rows in order, so a render repeats exactly for a
//   given N. Thread indices run from 0 to N - 1.
// - Each camera ray is traced to the nearest triangle (or to the far
//   distance). For every effect whose render info has VIDEOPOSTINFO_VOLUME,
//   in render-data order, SampleVolume gets the ray from the camera with the
//   distance to the hit and raybits 0; the pixel becomes col + trans * what
//   lies behind.
// - Every shadow ray (towards a light, from a surface or from a plug-in's
//   IlluminateSurfacePoint) is first tested against the triangles, then
//   handed to SampleShadow of every effect whose render info has
//   VIDEOPOSTINFO_SHADOW; the transmittances multiply. The volume data of a
//   shadow ray names its light.
// - No secondary rays (reflections, refractions, global illumination).

#include <string>
#include <vector>

#include "nbxsdk/document.h"

class BaseThread;
class NetRenderService;
class Render;
class VolumeData;

namespace nbx::host {
struct RenderPass;
struct RenderAccess;
}

// A ray: origin and unit direction, in world space.
struct Ray {
    Vector p;
    Vector v;
};

// A light of the render, as the host prepared it.
struct RayLight {
    BaseObject* link = nullptr;   // the light object
    Int32 kind = LIGHT_KIND_POINT;
    Vector pos;                   // point lights
    Vector dir;                   // distant lights: the direction the light travels
    Vector color;                 // colour times intensity
    Bool shadow = true;
};

// What one ray asks of the render effects, and what they answer. Each
// render thread writes its own at every ray: each starts a cache line of its
// own, so neighbouring threads' volume data never share one.
class alignas(64) VolumeData {
public:
    VolumeData() = default;

    // The ray; dist is how far it reaches (the nearest surface, or the
    // render's far distance).
    Ray ray;
    Float dist = 0.0;
    // The host's ray-type bits of the ray.
    Int32 raybits = 0;
    // What the effect answers: the colour it adds and the transmittance
    // through it. SampleVolume starts them at 0 and 1.
    Vector col;
    Vector trans{1.0, 1.0, 1.0};
    // The light of a shadow ray; null otherwise.
    RayLight* light = nullptr;

    // The render thread this volume data belongs to (0 .. GetThreadCount() - 1).
    Int32 GetCurrentThreadIndex() const { return thread_; }
    Int32 GetThreadCount() const;

    Int32 GetLightCount() const;
    // Null for an index out of range.
    RayLight* GetLight(Int32 i) const;

    // The light `rl` at point p: its colour as it arrives there in *col and
    // the unit direction from p towards it in *lv. With `cosineCutoff` the
    // colour is weighted by the cosine between phongn and the light vector,
    // and a point facing away is not lit; zero normals skip that. With
    // `shadows` (and a light that casts them) the light is blocked by
    // triangles and darkened by the effects' SampleShadow, called with
    // `raybits` and `light` set. False when the light does not reach the
    // point (then *col is 0).
    Bool IlluminateSurfacePoint(RayLight* rl, Vector* col, Vector* lv, const Vector& p, const Vector& bumpn,
                                const Vector& phongn, const Vector& orign, const Vector& ray, Bool shadows,
                                Int32 raybits, Bool cosineCutoff);

    // The camera the render looks through, or null.
    BaseObject* GetRayCamera() const;

    // The render's status line, spinner and progress bar (0 .. 1).
    void StatusSetText(const String& text);
    void StatusSetSpin(Bool on);
    void StatusSetBar(Float value);
    // True once the render was asked to stop.
    Bool TestBreak() const;

private:
    friend struct nbx::host::RenderAccess;
    nbx::host::RenderPass* pass_ = nullptr;
    Int32 thread_ = 0;
};

// The render in progress.
class Render {
public:
    Int32 GetThreadCount() const;
    // The volume data of render thread i (null out of range): what the
    // effects use for work they split over the render's threads.
    VolumeData* GetVolumeData(Int32 i) const;
    // The render settings (RDATA_* entries) of the render.
    const BaseContainer& GetRenderData() const;

private:
    friend struct nbx::host::RenderAccess;
    nbx::host::RenderPass* pass_ = nullptr;
};

// The call record of VideoPostData::Execute.
struct VideoPostStruct {
    Int32 vp = 0;                  // VIDEOPOSTCALL_*
    Bool open = false;             // opening (true) or closing the stage
    BaseDocument* doc = nullptr;   // the document being rendered (the render's copy)
    VolumeData* vd = nullptr;      // the pass's volume data (inner pass only)
    BaseThread* thread = nullptr;  // the render's thread: its TestBreak
    Render* render = nullptr;
    Int32 flags = 0;               // RENDERFLAGS_*
    Int32 fps = 0;                 // the render's frame rate
    Bool linear_workflow = true;   // colours stay linear until the image is written
    NetRenderService* net = nullptr;   // set when the host renders as a network client
};

// The plug-in part of a render effect.
class VideoPostData : public NodeData {
public:
    ~VideoPostData() override;
    // RENDERRESULT_OK, or another result to stop the render.
    virtual Int32 Execute(BaseVideoPost* node, VideoPostStruct* vps);
    // VIDEOPOSTINFO_* bits.
    virtual Int32 GetRenderInfo(BaseVideoPost* node);
    // Called from every render thread at once.
    virtual void SampleVolume(BaseVideoPost* node, VolumeData* vd);
    virtual void SampleShadow(BaseVideoPost* node, VolumeData* vd);
};

// Payload of MSG_GETALLASSETS: the files a render of `doc` needs.
class AssetData {
public:
    struct Entry {
        Filename file;
        BaseList2D* owner = nullptr;
        Int32 kind = 0;
        Bool on_demand = false;
        Int32 index = -1;
    };
    BaseDocument* doc = nullptr;

    // Adds a file, owned by `owner`; the remaining values describe the entry
    // and are kept as given. False for an empty name.
    Bool Add(const Filename& file, BaseList2D* owner, Int32 kind = 0, Bool on_demand = false, Int32 index = -1);
    const std::vector<Entry>& GetEntries() const { return entries_; }

private:
    std::vector<Entry> entries_;
};

// On a network-render client: fetches files of the render job from the
// render server.
class NetRenderService {
public:
    // Serves the files of `folder`.
    explicit NetRenderService(std::string folder) : folder_(std::move(folder)) {}
    // Copies the server's file `name` (a file name, no folders) to `target`;
    // false when the server has no such file or the copy fails, or the
    // thread was asked to stop.
    Bool FetchFile(const Filename& name, const Filename& target, BaseThread* bt);

private:
    std::string folder_;
};
