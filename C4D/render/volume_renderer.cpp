#include "C4D/render/volume_renderer.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "C4D/c4d_fluid_container.h"
#include "C4D/render/c4d_lighting.h"
#include "C4D/render/c4d_shaded_volume.h"
#include "C4D/c4d_util.h"
#include "Core/io/simulation_cache.h"
#include "Core/math/grid/loop_team.h"
#include "Core/util/system/entry_guard.h"
#include "Core/util/common/exception.h"
#include "Core/util/field_pool.h"
#include "Core/util/system/log.h"
#include "Core/util/common/random.h"
#include "nbxfiles/frame_file_name.h"

namespace fs = boost::filesystem;

namespace nbx {

namespace {

// The console's words for an entry's failure.
constexpr const char* kRenderFailed = "The volume renderer could not render the fluid containers";

// The volumes of the list as the plug-in's own.
C4DShadedVolume* ours(const std::shared_ptr<ShadedVolume>& v) { return static_cast<C4DShadedVolume*>(v.get()); }

// Whether the object renders: a mode that follows the parent (2) looks at
// the parent; off (1) skips it, on (0) or the top accepts it.
bool renders(BaseObject* op) {
    for (; op; op = op->GetUp()) {
        const Int32 mode = op->GetRenderMode();
        if (mode == MODE_OFF) return false;
        if (mode != MODE_UNDEF) return true;
    }
    return true;
}

// A container bound to a volume of the sibling product stands in for that
// volume, which the sibling renders: its proxy interface names the object
// it is bound to. The R15 build has no such binding.
bool has_external_source(C4DFluidContainer* c) {
#if NBX_SDK_API >= 2023000
    return static_cast<kvx::c4d::NblProxyObjectI*>(c)->proxy_object_id() != nullptr;
#else
    (void)c;
    return false;
#endif
}

bool every_frame_missing(const VolumeRayMarcher& marcher) {
    if (marcher.volumes.empty()) return false;
    for (const auto& v : marcher.volumes)
        if (!ours(v)->frame_missing) return false;
    return true;
}

bool any_frame_unreadable(const VolumeRayMarcher& marcher) {
    for (const auto& v : marcher.volumes)
        if (ours(v)->frame_unreadable) return true;
    return false;
}

}  // namespace

int32_t host_ray_kind(Int32 bits, int32_t base, bool own_lighting) {
    int32_t k = 0;
    if (bits & (0x01 | 0x10)) k = 8;
    if (bits & (0x04 | 0x40)) k += 16;
    if (bits & (0x02 | 0x20)) k += 4;
    if (bits & 0x400) k += 32;
    if (bits & 0x2000) k += 64;
    if (k == 0 && !(bits & (0x80 | 0x100 | 0x800 | 0x1000))) k = base;
    if (own_lighting) k += RAY_KIND_OWN_LIGHTING;
    return k;
}

double encode_srgb_component(double c) { return c > 0.0031308 ? 1.055 * std::pow(c, 1.0 / 2.4) - 0.055 : 12.92 * c; }

VolumeRenderer::~VolumeRenderer() = default;

Bool VolumeRenderer::Init(GeListNode* node) {
    BaseContainer* bc = static_cast<BaseList2D*>(node)->GetDataInstance();
    bc->SetBool(VP_VOLUME_STORED, true);
    bc->SetBool(VP_VOLUME_ADAPTIVE, true);
    // Read in single precision, where 0.0001 is the marcher's own 1e-4f;
    // kept as the number a user types, so a saved scene shows 0.0001.
    bc->SetFloat(VP_VOLUME_THRESHOLD, 0.0001);
    bc->SetFloat(VP_VOLUME_SHUTTER, 0.5);
    bc->SetInt32(VP_VOLUME_MOTION_SAMPLES, 4);
    bc->SetBool(VP_VOLUME_MOTION_BLUR, false);
    bc->SetBool(VP_VOLUME_ASSETS, true);
    return true;
}

Bool VolumeRenderer::GetDDescription(GeListNode* node, Description* description, Int32& flags) {
    if (!description) return false;
    BaseContainer bc = GetCustomDataTypeDefault(DTYPE_LONG);
    const String name = GeLoadString(10128);
    bc.SetString(DESC_NAME, name);
    bc.SetString(DESC_SHORT_NAME, name);
    bc.SetInt32(DESC_UNIT, DESC_UNIT_LONG);
    if (!description->SetParameter(DescLevel(VP_VOLUME_MOTION_SAMPLES, DTYPE_LONG, 0), bc, DescLevel(VP_VOLUME_GROUP)))
        return false;
    flags |= DESCFLAGS_DESC_LOADED;
    return VideoPostData::GetDDescription(node, description, flags);
}

Bool VolumeRenderer::GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data, Int32 flags,
                                  const BaseContainer* itemdesc) {
    const Int32 which = id.GetDepth() > 0 ? id[0].id : 0;
    if (which == VP_VOLUME_SHUTTER || which == VP_VOLUME_MOTION_SAMPLES)
        return static_cast<BaseList2D*>(node)->GetDataInstance()->GetBool(VP_VOLUME_MOTION_BLUR);
    return VideoPostData::GetDEnabling(node, id, t_data, flags, itemdesc);
}

Int32 VolumeRenderer::GetRenderInfo(BaseVideoPost*) { return 0x310; }

void VolumeRenderer::prepareVolumes(BaseObject* first) {
    // Depth first: an object, its children, then its next sibling.
    std::vector<BaseObject*> stack;
    if (first) stack.push_back(first);
    while (!stack.empty()) {
        BaseObject* op = stack.back();
        stack.pop_back();
        if (BaseObject* next = op->GetNext()) stack.push_back(next);
        if (BaseObject* down = op->GetDown()) stack.push_back(down);
        if (op->GetType() != ID_FLUID_CONTAINER) continue;
        auto* c = op->GetNodeData<C4DFluidContainer>();
        if (!c || !op->GetDeformMode() || has_external_source(c) || !renders(op)) continue;
        ray_marcher_.volumes.push_back(std::make_shared<C4DShadedVolume>(c));
    }
}

Int32 VolumeRenderer::Execute(BaseVideoPost* node, VideoPostStruct* vps) {
    // A pass that cannot be set up stops the render, as a stop request does.
    const Int32 result =
        guard_entry({"VolumeRenderer::Execute()", kRenderFailed}, RENDERRESULT_USERBREAK,
                    [&] { return execute(node, vps); });
    progress_target_ = nullptr;
    return result;
}

Int32 VolumeRenderer::execute(BaseVideoPost* node, VideoPostStruct* vps) {
    if (!vps || !vps->render) return RENDERRESULT_OK;
    const BaseContainer settings = vps->render->GetRenderData();
    if (settings.GetInt32(RDATA_RENDERENGINE) == RENDER_ENGINE_OTHER) return RENDERRESULT_OK;

    if (vps->vp == VIDEOPOSTCALL_FRAMESEQUENCE) {
        if (vps->open) {
            // The asset message may have filled the list: start afresh, or
            // every container would render twice.
            ray_marcher_.volumes.clear();
            if (vps->doc) prepareVolumes(vps->doc->GetFirstObject());
        } else {
            for (auto& v : ray_marcher_.volumes) v.reset();
            ray_marcher_.volumes.clear();
            clear_field_pools();
        }
        return RENDERRESULT_OK;
    }
    if (vps->vp != VIDEOPOSTCALL_INNER) return RENDERRESULT_OK;
    if (!vps->open) {
        for (auto it = ray_marcher_.volumes.rbegin(); it != ray_marcher_.volumes.rend(); ++it)
            if (*it) (*it)->release_frame();
        return RENDERRESULT_OK;
    }
    progress_target_ = vps->vd;
    if (vps->vd) vps->vd->StatusSetSpin(true);
    // The team the pass's loops share out to, now, where a thread the
    // system does not give fails the pass instead of ending the process.
    start_loop_team();
    // The tables the preparation builds draw random numbers: a pass prepared
    // from the same start renders the same picture every time.
    seed_random_uint32(5489);
    lighting_ = std::make_shared<C4DLighting>(vps, ray_marcher_);
    BaseDocument* doc = vps->doc;
    const float fps = doc ? float(doc->GetFps()) : 0.0f;
    const BaseTime now = doc ? doc->GetTime() : BaseTime();
    const BaseTime b = doc ? doc->GetMinTime() : BaseTime();
    const BaseTime a = doc ? doc->GetLoopMinTime() : BaseTime();
    if (!setup_ray_marcher(ray_marcher_, vps, a, b, now, fps, node)) {
        progress_target_ = nullptr;
        return RENDERRESULT_USERBREAK;
    }
    encode_srgb_ = !vps->linear_workflow;
    progress_target_ = nullptr;
    // A picture without any of its containers' frames is not the picture
    // asked for, nor one without a frame whose file is there but cannot be
    // read whole (a damaged frame beside a whole one would render a picture
    // that only lacks smoke): the host is told, so a batch render fails
    // there. A container simply without its frame (its run ended earlier)
    // leaves the others' picture. Each missing frame was logged (and shown
    // on the console) with its container and its file.
    return every_frame_missing(ray_marcher_) || any_frame_unreadable(ray_marcher_) ? RENDERRESULT_ASSETMISSING
                                                                                   : RENDERRESULT_OK;
}

void VolumeRenderer::SampleVolume(BaseVideoPost*, VolumeData* vd) {
    guard_entry({"VolumeRenderer::SampleVolume()", kRenderFailed}, [&] { sampleVolume(vd); });
}

void VolumeRenderer::sampleVolume(VolumeData* vd) {
    if (!lighting_ || ray_marcher_.volumes.empty() || !vd) return;
    VolumeRaySample S(ray_marcher_.volumes.size());
    int32_t kind = 0;
    if (ray_marcher_.any_volume_renders) {
        const Int32 thread = vd->GetCurrentThreadIndex();
        S.thread_index = uint32_t(thread);
        kind = host_ray_kind(vd->raybits, RAY_KIND_CAMERA, lighting_->ownLighting(thread));
        S.ray_flags = kind;
        S.ray_origin = Vec3d{vd->ray.p.x, vd->ray.p.y, vd->ray.p.z};
        S.ray_direction = Vec3d{vd->ray.v.x, vd->ray.v.y, vd->ray.v.z};
        S.t_min = 0.0;
        S.t_max = vd->dist;
        C4DLighting lighting(thread, vd, lighting_.get(), true);
        S.lighting = &lighting;
        ray_marcher_.volume_sample(S);
        if (encode_srgb_)
            for (int i = 0; i < 3; ++i) S.colour[i] = float(encode_srgb_component(double(S.colour[i])));
    }
    vd->col = Vector(S.colour[0], S.colour[1], S.colour[2]);
    const Vec3f& t = (kind & RAY_KIND_CAMERA) ? S.secondary_transmittance : S.transmittance;
    vd->trans = Vector(t[0], t[1], t[2]);
}

void VolumeRenderer::SampleShadow(BaseVideoPost*, VolumeData* vd) {
    guard_entry({"VolumeRenderer::SampleShadow()", kRenderFailed}, [&] { sampleShadow(vd); });
}

void VolumeRenderer::sampleShadow(VolumeData* vd) {
    if (!lighting_ || ray_marcher_.volumes.empty() || !vd) return;
    VolumeRaySample S(ray_marcher_.volumes.size());
    if (ray_marcher_.any_volume_renders) {
        if (vd->light) {
            if (const C4DLighting::ContainerSet* excluded = lighting_->shadowExclusions(vd->light);
                excluded && !excluded->empty())
                for (size_t i = 0; i < ray_marcher_.volumes.size(); ++i)
                    if (excluded->count(ours(ray_marcher_.volumes[i])->container)) S.volume_enable[i] = 0;
        }
        const Int32 thread = vd->GetCurrentThreadIndex();
        S.thread_index = uint32_t(thread);
        S.ray_flags = host_ray_kind(vd->raybits, RAY_KIND_SHADOW, lighting_->ownLighting(thread));
        S.ray_origin = Vec3d{vd->ray.p.x, vd->ray.p.y, vd->ray.p.z};
        S.ray_direction = Vec3d{vd->ray.v.x, vd->ray.v.y, vd->ray.v.z};
        S.t_min = 0.0;
        S.t_max = vd->dist;
        ray_marcher_.shadow_sample(S);
    }
    vd->trans = Vector(S.transmittance[0], S.transmittance[1], S.transmittance[2]);
}

Bool VolumeRenderer::Message(GeListNode* node, Int32 type, void* data) {
    return guard_entry({"VolumeRenderer::Message()", kRenderFailed}, Bool(true),
                       [&] { return message(node, type, data); });
}

Bool VolumeRenderer::message(GeListNode* node, Int32 type, void* data) {
    if (type != MSG_GETALLASSETS || !data) return true;
    auto* assets = static_cast<AssetData*>(data);
    if (!static_cast<BaseList2D*>(node)->GetDataInstance()->GetBool(VP_VOLUME_ASSETS, true)) return true;
    if (ray_marcher_.volumes.empty() && assets->doc) prepareVolumes(assets->doc->GetFirstObject());
    for (const auto& v : ray_marcher_.volumes) {
        C4DFluidContainer* c = ours(v)->container;
        if (!c || !c->object()) continue;
        try {
            const fs::path dir = c->getCacheDir(false, false);
            if (dir.empty() || !fs::exists(dir)) continue;
            // Only the folder's frames: a frame file of another prefix is
            // none of them, as it is to the run and the view; nor is a link
            // or a named pipe of a frame's name (collecting it would copy
            // what it names, or wait).
            for (const auto& [name, frame] : files::folder_frame_files(dir.string()))
                assets->Add(Filename(String((dir / name).string())), static_cast<BaseList2D*>(node), 1, false, -1);
        } catch (const std::exception&) {
            // An unreadable folder adds nothing; the next container still does.
        }
    }
    return true;
}

bool prepare_volume_or_leave_empty(C4DShadedVolume& V, VideoPostStruct* call, const BaseTime& a,
                                   const BaseTime& b, const BaseTime& now, float fps, double shutter) {
    try {
        return prepare_render_volumes(V, call, a, b, now, fps, shutter);
    } catch (const RenderSettingException&) {
        // The user's setting, not this container's frame: every frame
        // would meet it, so the render stops and says which.
        throw;
    } catch (const Exception& e) {
        // Whatever else fails in preparing one container (a frame file that
        // cannot be read whole is a missing frame before this): the
        // container then renders as if it had no frame, and the others
        // still render.
        BaseObject* op = V.container && !V.state ? V.container->object() : nullptr;
        const std::string name = V.state ? V.state->name.Utf8() : op ? op->GetName().Utf8() : std::string("?");
        log_message("Rendering object " + name +
                        " without its frame: " + e.what(),
                    3);
    }
    V.release_frame();
    V.smoke_enabled = false;
    V.fire_enabled = false;
    V.active = false;
    return true;
}

bool VolumeRenderer::report(uint32_t done, uint32_t total) {
    if (progress_target_) progress_target_->StatusSetBar(total ? double(float(done) / float(total)) : 0.0);
    return progress_target_ && progress_target_->TestBreak();
}

bool setup_ray_marcher(VolumeRayMarcher& marcher, VideoPostStruct* call, const BaseTime& a, const BaseTime& b,
                       const BaseTime& now, float fps, BaseVideoPost* node) {
    if (call && call->vd) call->vd->StatusSetText(GeLoadString(10077));
    double shutter = 0.0;
    if (node) {
        const BaseContainer* bc = node->GetDataInstance();
        marcher.adaptive = bc->GetBool(VP_VOLUME_ADAPTIVE, false);
        marcher.refinement_threshold = float(bc->GetFloat(VP_VOLUME_THRESHOLD, 0.0));
        if (bc->GetBool(VP_VOLUME_MOTION_BLUR)) {
            marcher.motion_samples = std::max<Int32>(1, bc->GetInt32(VP_VOLUME_MOTION_SAMPLES));
            BaseObject* camera = call && call->vd ? call->vd->GetRayCamera() : nullptr;
            const double s = camera && call ? camera->GetDataInstance()->GetFloat(CAMERA_SHUTTER) * call->fps : 0.0;
            shutter = s > 0.0 ? s : 0.0;
        }
        marcher.shutter = shutter;
    }
    auto stopping = [call] { return call && call->thread && call->thread->TestBreak(); };
    marcher.any_volume_renders = false;
    for (const auto& v : marcher.volumes) {
        if (!prepare_volume_or_leave_empty(*ours(v), call, a, b, now, fps, shutter)) return false;
        if (stopping()) return false;
    }
    marcher.update_motion_blur();
    for (const auto& v : marcher.volumes) {
        if (v->smoke_enabled) compute_volume_illumination(*ours(v), call, marcher);
        if (stopping()) return false;
    }
    return true;
}

void render_preview_image(const BaseTime& a, const BaseTime& b, const BaseTime& now, float fps,
                          VolumeRayMarcher& marcher, RenderImage& image, const std::atomic<bool>& stop) {
    {
        // The tables the preparation builds draw random numbers: every
        // preview of the same frame is prepared from the same sequence,
        // whatever the calling thread drew before.
        const ScopedRandomStream preparation(0);
        setup_ray_marcher(marcher, nullptr, a, b, now, fps, nullptr);
        if (marcher.any_volume_renders) marcher.prepare_volumes();
    }
    if (!marcher.any_volume_renders) {
        std::fill(image.pixels.begin(), image.pixels.end(), uint8_t(0));
        return;
    }
    marcher.render(image, stop);
}

bool register_volume_renderer() {
    const String name = GeLoadString(10002);
    if (!name.Content()) return false;
    return RegisterVideoPostPlugin(ID_VOLUME_RENDERER, name, 0, &VolumeRenderer::Alloc, String("VPvolume"), 0, 0);
}

BaseVideoPost* find_volume_renderer(BaseDocument* doc) {
    if (!doc) return nullptr;
    // Render settings in order, each with its sub-settings after it.
    std::vector<RenderData*> stack;
    for (RenderData* rd = doc->GetFirstRenderData(); rd; rd = rd->GetNext()) stack.push_back(rd);
    for (size_t i = 0; i < stack.size(); ++i) {
        for (BaseVideoPost* vp = stack[i]->GetFirstVideoPost(); vp; vp = vp->GetNext())
            if (vp->IsInstanceOf(ID_VOLUME_RENDERER)) return vp;
        for (auto* child = static_cast<RenderData*>(stack[i]->GetDown()); child; child = child->GetNext())
            stack.push_back(child);
    }
    return nullptr;
}

}  // namespace nbx
