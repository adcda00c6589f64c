// The renderer of render time: camera rays against the triangles of the
// visible polygon objects, Lambert shading with point and distant lights and
// hard shadows, and the render effects' volumes on camera and shadow rays.

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "c4d.h"
#include "../internal.h"
#include "nbxsdk/host.h"
#include "nbxfiles/path_walk.h"
#include "nbxfiles/read_only.h"
#include "nbxsdk/process_memory.h"
#include "nbxsdk/renderer.h"

namespace nbx::host {

namespace {

constexpr Float kSurfaceAlbedo = 0.8;
constexpr Float kDefaultFar = 1e5;

struct Triangle {
    Vector a, e1, e2, n;   // corner, two edges, unit normal
};

// The triangles of one object, in world space, with their box.
struct Mesh {
    Vector lo, hi;
    std::vector<Triangle> tris;
};

struct Effect {
    BaseVideoPost* node;
    VideoPostData* data;
    Int32 info;
};

// Whether the object renders: its own mode, else its parents' (MODE_UNDEF
// follows the parent), on at the top.
bool renders(const BaseObject* op) {
    for (; op; op = op->GetUp()) {
        if (op->GetRenderMode() == MODE_OFF) return false;
        if (op->GetRenderMode() == MODE_ON) return true;
    }
    return true;
}

bool slab_hit(const Vector& o, const Vector& inv, const Vector& lo, const Vector& hi, Float t_max) {
    Float t0 = 0.0, t1 = t_max;
    const Float os[3] = {o.x, o.y, o.z}, is[3] = {inv.x, inv.y, inv.z};
    const Float ls[3] = {lo.x, lo.y, lo.z}, hs[3] = {hi.x, hi.y, hi.z};
    for (int k = 0; k < 3; ++k) {
        Float a = (ls[k] - os[k]) * is[k], b = (hs[k] - os[k]) * is[k];
        if (a > b) std::swap(a, b);
        if (!(a <= t1 && b >= t0)) return false;   // NaN from 0 * inf counts as a miss
        t0 = std::max(t0, a);
        t1 = std::min(t1, b);
    }
    return t0 <= t1;
}

// Ray parameter of the hit in (t_min, t_max), else -1.
Float hit_triangle(const Triangle& tr, const Vector& o, const Vector& d, Float t_min, Float t_max) {
    const Vector p = Cross(d, tr.e2);
    const Float det = Dot(tr.e1, p);
    if (std::fabs(det) < 1e-14) return -1.0;
    const Float inv = 1.0 / det;
    const Vector s = o - tr.a;
    const Float u = Dot(s, p) * inv;
    if (u < 0.0 || u > 1.0) return -1.0;
    const Vector q = Cross(s, tr.e1);
    const Float v = Dot(d, q) * inv;
    if (v < 0.0 || u + v > 1.0) return -1.0;
    const Float t = Dot(tr.e2, q) * inv;
    return t > t_min && t < t_max ? t : -1.0;
}

void add_triangle(Mesh& m, const Vector& a, const Vector& b, const Vector& c) {
    Triangle t{a, b - a, c - a, {}};
    t.n = Cross(t.e1, t.e2).GetNormalized();
    if (t.n == Vector()) return;   // degenerate
    m.tris.push_back(t);
}

}  // namespace

struct RenderPass {
    BaseDocument* doc = nullptr;
    BaseContainer render_data;
    std::vector<RayLight> lights;
    std::vector<Mesh> meshes;
    std::vector<Effect> volume_effects;   // render info has VIDEOPOSTINFO_VOLUME
    std::vector<Effect> shadow_effects;   // render info has VIDEOPOSTINFO_SHADOW
    std::vector<std::unique_ptr<VolumeData>> vds;
    Render render;
    BaseObject* camera = nullptr;
    Float far = kDefaultFar;
    std::atomic<bool> stop{false};
    std::mutex status_mutex;
    std::string status_text;

    // The nearest surface along the ray before t_max: its parameter (or -1)
    // and normal.
    Float nearest(const Vector& o, const Vector& d, Float t_max, Vector* normal) const {
        const Vector inv(1.0 / d.x, 1.0 / d.y, 1.0 / d.z);
        Float best = -1.0;
        for (const Mesh& m : meshes) {
            if (!slab_hit(o, inv, m.lo, m.hi, best > 0 ? best : t_max)) continue;
            for (const Triangle& tr : m.tris) {
                const Float t = hit_triangle(tr, o, d, 1e-9, best > 0 ? best : t_max);
                if (t > 0) {
                    best = t;
                    if (normal) *normal = tr.n;
                }
            }
        }
        return best;
    }

    bool blocked(const Vector& o, const Vector& d, Float t_max) const {
        const Vector inv(1.0 / d.x, 1.0 / d.y, 1.0 / d.z);
        for (const Mesh& m : meshes) {
            if (!slab_hit(o, inv, m.lo, m.hi, t_max)) continue;
            for (const Triangle& tr : m.tris)
                if (hit_triangle(tr, o, d, 1e-9, t_max) > 0) return true;
        }
        return false;
    }
};

struct RenderAccess {
    static void bind(VolumeData& vd, RenderPass* pass, Int32 thread) {
        vd.pass_ = pass;
        vd.thread_ = thread;
    }
    static void bind(Render& r, RenderPass* pass) { r.pass_ = pass; }
};

}  // namespace nbx::host

using nbx::host::RenderAccess;
using nbx::host::RenderPass;

// ---- the SDK side ---------------------------------------------------------------------

Int32 VolumeData::GetThreadCount() const { return pass_ ? static_cast<Int32>(pass_->vds.size()) : 0; }
Int32 VolumeData::GetLightCount() const { return pass_ ? static_cast<Int32>(pass_->lights.size()) : 0; }
RayLight* VolumeData::GetLight(Int32 i) const {
    if (!pass_ || i < 0 || i >= GetLightCount()) return nullptr;
    return &pass_->lights[static_cast<size_t>(i)];
}
BaseObject* VolumeData::GetRayCamera() const { return pass_ ? pass_->camera : nullptr; }
Bool VolumeData::TestBreak() const { return pass_ && pass_->stop.load(); }

void VolumeData::StatusSetText(const String& text) {
    if (!pass_) return;
    const std::string s = text.Utf8();
    std::lock_guard<std::mutex> lock(pass_->status_mutex);
    if (s == pass_->status_text) return;
    pass_->status_text = s;
    nbx::host::output_line("status", s);
}
void VolumeData::StatusSetSpin(Bool) {}
void VolumeData::StatusSetBar(Float) {}

Bool VolumeData::IlluminateSurfacePoint(RayLight* rl, Vector* col, Vector* lv, const Vector& p, const Vector&,
                                        const Vector& phongn, const Vector&, const Vector&, Bool shadows,
                                        Int32 raybits, Bool cosineCutoff) {
    if (col) *col = Vector();
    if (!rl || !pass_) return false;
    Vector L;
    Float distance;
    if (rl->kind == LIGHT_KIND_DISTANT) {
        L = (-rl->dir).GetNormalized();
        distance = pass_->far;
    } else {
        L = rl->pos - p;
        distance = L.GetLength();
        if (!(distance > 0.0)) return false;
        L /= distance;
    }
    if (lv) *lv = L;
    Vector c = rl->color;
    if (cosineCutoff && phongn != Vector()) {
        const Float cosine = Dot(phongn.GetNormalized(), L);
        if (!(cosine > 0.0)) return false;
        c *= cosine;
    }
    if (shadows && rl->shadow) {
        // Off the surface a little, so it does not shadow itself.
        const Float eps = 1e-6 * std::max(1.0, distance);
        if (pass_->blocked(p + L * eps, L, distance - 2.0 * eps)) return false;
        VolumeData s;
        RenderAccess::bind(s, pass_, thread_);
        for (const nbx::host::Effect& e : pass_->shadow_effects) {
            s.ray = Ray{p, L};
            s.dist = distance;
            s.raybits = raybits;
            s.light = rl;
            s.col = Vector();
            s.trans = Vector(1.0);
            nbx::host::call_plugin(nbx::host::plugin_call(e.data, "SampleShadow", e.node->GetType()),
                                   [&] { e.data->SampleShadow(e.node, &s); });
            c = Vector(c.x * s.trans.x, c.y * s.trans.y, c.z * s.trans.z);
        }
    }
    if (col) *col = c;
    return true;
}

Int32 Render::GetThreadCount() const { return pass_ ? static_cast<Int32>(pass_->vds.size()) : 0; }
VolumeData* Render::GetVolumeData(Int32 i) const {
    if (!pass_ || i < 0 || i >= GetThreadCount()) return nullptr;
    return pass_->vds[static_cast<size_t>(i)].get();
}
const BaseContainer& Render::GetRenderData() const {
    static const BaseContainer empty;
    return pass_ ? pass_->render_data : empty;
}

VideoPostData::~VideoPostData() = default;
Int32 VideoPostData::Execute(BaseVideoPost*, VideoPostStruct*) { return RENDERRESULT_OK; }
Int32 VideoPostData::GetRenderInfo(BaseVideoPost*) { return 0; }
void VideoPostData::SampleVolume(BaseVideoPost*, VolumeData*) {}
void VideoPostData::SampleShadow(BaseVideoPost*, VolumeData*) {}

Bool AssetData::Add(const Filename& file, BaseList2D* owner, Int32 kind, Bool on_demand, Int32 index) {
    if (!file.Content()) return false;
    entries_.push_back({file, owner, kind, on_demand, index});
    return true;
}

Bool NetRenderService::FetchFile(const Filename& name, const Filename& target, BaseThread* bt) {
    namespace fs = std::filesystem;
    if (bt && bt->TestBreak()) return false;
    const fs::path file(name.GetString().Utf8());
    // The server hands out files of its folder by name, nothing else.
    if (file.empty() || file.has_parent_path() || file == "." || file == "..") return false;
    const fs::path source = fs::path(folder_) / file;
    const int in = nbx::files::open_to_read(source.string(), nbx::files::LastName::keep, nbx::files::Wait::never);
    if (in < 0) return false;
    struct stat st;
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(in);
        return false;
    }
    // The copy replaces the target's name, never a file a link there names.
    const bool copied = nbx::host::write_file_whole(
        target.GetString().Utf8(), nbx::host::WriteTarget::own_name,
        [in](int out) { return nbx::host::copy_file_bytes(in, out); },
        nullptr);
    ::close(in);
    return copied;
}

// ---- the renderer -----------------------------------------------------------------------

namespace nbx::host {

namespace {

void collect_scene(RenderPass& pass, BaseDocument* doc) {
    pass.lights.clear();
    pass.meshes.clear();
    for_each_object(doc->GetFirstObject(), [&](BaseObject* op) {
        if (!renders(op)) return;
        const Matrix mg = op->GetMg();
        const BaseContainer* bc = op->GetDataInstance();
        if (op->GetType() == Olight) {
            RayLight l;
            l.link = op;
            l.kind = bc->GetInt32(LIGHT_KIND, LIGHT_KIND_POINT);
            l.pos = mg.off;
            l.dir = mg.v3.GetNormalized();
            l.color = bc->GetVector(LIGHT_COLOR, Vector(1.0)) * bc->GetFloat(LIGHT_INTENSITY, 1.0);
            l.shadow = bc->GetBool(LIGHT_SHADOW, false);
            pass.lights.push_back(l);
            return;
        }
        if (op->GetType() != Opolygon) return;
        auto* poly = static_cast<PolygonObject*>(op);
        const Vector* pts = poly->GetPointR();
        const Int32 np = poly->GetPointCount();
        Mesh m;
        for (Int32 i = 0; i < poly->GetPolygonCount(); ++i) {
            const CPolygon& c = poly->GetPolygonR()[i];
            auto at = [&](Int32 k) { return k >= 0 && k < np ? mg * pts[k] : Vector(); };
            if (std::max({c.a, c.b, c.c, c.d}) >= np) continue;
            add_triangle(m, at(c.a), at(c.b), at(c.c));
            if (c.c != c.d) add_triangle(m, at(c.a), at(c.c), at(c.d));
        }
        if (m.tris.empty()) return;
        m.lo = m.hi = m.tris[0].a;
        for (const Triangle& t : m.tris)
            for (const Vector& v : {t.a, t.a + t.e1, t.a + t.e2}) {
                m.lo = Vector(std::min(m.lo.x, v.x), std::min(m.lo.y, v.y), std::min(m.lo.z, v.z));
                m.hi = Vector(std::max(m.hi.x, v.x), std::max(m.hi.y, v.y), std::max(m.hi.z, v.z));
            }
        pass.meshes.push_back(std::move(m));
    });
}

struct Camera {
    Vector eye, right, up, forward;
    Float scale;   // image-plane width over focal length
};

Camera camera_of(BaseObject* cam) {
    Camera c{Vector(), Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1), 1.0};
    if (!cam) return c;
    const Matrix mg = cam->GetMg();
    c.eye = mg.off;
    c.right = mg.v1.GetNormalized();
    c.up = mg.v2.GetNormalized();
    c.forward = mg.v3.GetNormalized();
    const BaseContainer* bc = cam->GetDataInstance();
    const Float focus = bc->GetFloat(CAMERA_FOCUS, 36.0);
    const Float aperture = bc->GetFloat(CAMERA_APERTURE, 36.0);
    if (focus > 0.0 && aperture > 0.0) c.scale = aperture / focus;
    return c;
}

// One pixel: the surface (or background) seen along the ray, then each
// volume effect in render-data order in front of it. The alpha counts what
// the volumes cover of the background.
void shade_pixel(RenderPass& pass, VolumeData& vd, const Vector& eye, const Vector& dir, const Vector& background,
                 float* out) {
    Vector normal;
    const Float t = pass.nearest(eye, dir, pass.far, &normal);
    Vector colour = background;
    Float alpha = 0.0;
    if (t > 0) {
        if (Dot(normal, dir) > 0) normal = -normal;
        const Vector p = eye + dir * t;
        Vector sum;
        for (RayLight& l : pass.lights) {
            Vector c, lv;
            if (vd.IlluminateSurfacePoint(&l, &c, &lv, p, normal, normal, normal, dir, true, 0, true)) sum += c;
        }
        colour = sum * kSurfaceAlbedo;
        alpha = 1.0;
    }
    Vector through(1.0);
    for (const Effect& e : pass.volume_effects) {
        vd.ray = Ray{eye, dir};
        vd.dist = t > 0 ? t : pass.far;
        vd.raybits = 0;
        vd.light = nullptr;
        vd.col = Vector();
        vd.trans = Vector(1.0);
        call_plugin(plugin_call(e.data, "SampleVolume", e.node->GetType()), [&] { e.data->SampleVolume(e.node, &vd); });
        colour = vd.col + Vector(vd.trans.x * colour.x, vd.trans.y * colour.y, vd.trans.z * colour.z);
        through = Vector(through.x * vd.trans.x, through.y * vd.trans.y, through.z * vd.trans.z);
    }
    if (t <= 0) alpha = 1.0 - (through.x + through.y + through.z) / 3.0;
    out[0] = float(colour.x);
    out[1] = float(colour.y);
    out[2] = float(colour.z);
    out[3] = float(std::clamp(alpha, 0.0, 1.0));
}

// The render's own thread object: its break flag is the pass's.
class RenderThread : public C4DThread {
public:
    explicit RenderThread(RenderPass& pass) : pass_(pass) {}
    void Main() override {}
    Bool TestDBreak() override { return pass_.stop.load(); }

private:
    RenderPass& pass_;
};

}  // namespace

RenderSession::RenderSession(BaseDocument* doc, Int32 threads, Int32 flags) : pass_(std::make_unique<RenderPass>()) {
    pass_->doc = doc;
    RenderData* rd = doc ? doc->GetActiveRenderData() : nullptr;
    if (!rd && doc) rd = doc->GetFirstRenderData();
    bool linear = true;
    if (rd) {
        pass_->render_data = rd->GetData();
        linear = rd->GetRendererSettings().linear_workflow.value_or(true);
        pass_->far = rd->GetRendererSettings().far.value_or(kDefaultFar);
    }
    thread_ = std::make_unique<RenderThread>(*pass_);
    RenderAccess::bind(pass_->render, pass_.get());
    for (Int32 i = 0; i < std::max<Int32>(1, threads); ++i) {
        pass_->vds.push_back(std::make_unique<VolumeData>());
        RenderAccess::bind(*pass_->vds.back(), pass_.get(), i);
    }
    call_.doc = doc;
    call_.thread = thread_->Get();
    call_.render = &pass_->render;
    call_.flags = flags;
    call_.fps = doc ? doc->GetFps() : 0;
    call_.linear_workflow = linear;
    collect();
}

RenderSession::~RenderSession() = default;

VideoPostStruct* RenderSession::call(Int32 vp, bool open) {
    call_.vp = vp;
    call_.open = open;
    call_.vd = vp == VIDEOPOSTCALL_INNER ? pass_->vds[0].get() : nullptr;
    return &call_;
}

VolumeData* RenderSession::volume_data(Int32 thread) { return pass_->render.GetVolumeData(thread); }
Render* RenderSession::render() { return &pass_->render; }
void RenderSession::request_stop() { pass_->stop.store(true); }

void RenderSession::collect() {
    if (!pass_->doc) return;
    collect_scene(*pass_, pass_->doc);
    pass_->camera = pass_->doc->GetSceneCamera();
}

void RenderSession::set_shadow_effects(const std::vector<BaseVideoPost*>& effects) {
    pass_->shadow_effects.clear();
    for (BaseVideoPost* vp : effects)
        if (auto* data = dynamic_cast<VideoPostData*>(vp->GetNodeData())) pass_->shadow_effects.push_back({vp, data, 0});
}

void render_image_size(BaseDocument* doc, Int32* width, Int32* height) {
    RenderData* rd = doc ? doc->GetActiveRenderData() : nullptr;
    const BaseContainer data = rd ? rd->GetData() : BaseContainer();
    // The settings' floats as whole pixels, within what an Int32 holds (a
    // size beyond it is refused as too large, one below 1 as empty).
    const auto pixels = [](Float v) {
        return v >= 1.0 ? Int32(std::min<Float>(v, std::numeric_limits<Int32>::max())) : 0;
    };
    if (*width < 1) *width = pixels(data.GetFloat(RDATA_XRES, 320.0));
    if (*height < 1) *height = pixels(data.GetFloat(RDATA_YRES, 240.0));
}

RenderResult render(BaseDocument* doc, const RenderOptions& options,
                    const std::function<bool(Int32, const RenderedImage&)>& frame_done, std::string* why) {
    auto fail = [&](RenderResult r, const std::string& text) {
        if (why) *why = text;
        return r;
    };
    if (!doc) return fail(RenderResult::Failed, "no document");
    BaseDocument* copy = doc->GetClone(0, nullptr);
    if (!copy) return fail(RenderResult::Failed, "the document cannot be copied");
    struct Owned {
        BaseDocument* d;
        ~Owned() { BaseDocument::Free(d); }
    } owned{copy};

    RenderData* rd = copy->GetActiveRenderData();
    if (!rd) rd = copy->GetFirstRenderData();
    RenderPass pass;
    pass.doc = copy;
    RendererSettings settings;
    if (rd) {
        pass.render_data = rd->GetData();
        settings = rd->GetRendererSettings();
    }
    const Vector background = settings.background.value_or(Vector());
    const bool linear = settings.linear_workflow.value_or(true);
    pass.far = settings.far.value_or(kDefaultFar);
    const Int32 threads = std::max<Int32>(1, options.threads > 0 ? options.threads : settings.threads.value_or(4));
    Int32 width = options.width, height = options.height;
    render_image_size(copy, &width, &height);
    if (width < 1 || height < 1) return fail(RenderResult::Failed, "empty image size");

    RenderThread render_thread(pass);
    RenderAccess::bind(pass.render, &pass);
    for (Int32 i = 0; i < threads; ++i) {
        pass.vds.push_back(std::make_unique<VolumeData>());
        RenderAccess::bind(*pass.vds.back(), &pass, i);
    }

    std::vector<Effect> effects;
    if (rd) {
        for (BaseVideoPost* vp = rd->GetFirstVideoPost(); vp; vp = vp->GetNext()) {
            auto* data = dynamic_cast<VideoPostData*>(vp->GetNodeData());
            if (!data) continue;
            const Int32 info = call_plugin(plugin_call(data, "GetRenderInfo", vp->GetType()),
                                           [&] { return data->GetRenderInfo(vp); });
            effects.push_back({vp, data, info});
            if (info & VIDEOPOSTINFO_VOLUME) pass.volume_effects.push_back(effects.back());
            if (info & VIDEOPOSTINFO_SHADOW) pass.shadow_effects.push_back(effects.back());
        }
    }

    const Int32 fps = copy->GetFps();
    VideoPostStruct call;
    call.doc = copy;
    call.thread = render_thread.Get();
    call.render = &pass.render;
    call.flags = options.flags;
    call.fps = fps;
    call.linear_workflow = linear;
    call.net = options.net;
    // The first result other than RENDERRESULT_OK of an opening call.
    auto execute = [&](Int32 vp, bool open, VolumeData* vd) {
        call.vp = vp;
        call.open = open;
        call.vd = vd;
        for (const Effect& e : effects) {
            const Int32 r = call_plugin(plugin_call(e.data, "Execute", e.node->GetType()),
                                        [&] { return e.data->Execute(e.node, &call); });
            if (open && r != RENDERRESULT_OK) return r;
        }
        return RENDERRESULT_OK;
    };

    // The picture's pixels, had before any effect opens: a size whose
    // buffer cannot be had fails here, with nothing to close.
    RenderedImage image;
    image.width = width;
    image.height = height;
    image.encode_srgb = linear;
    image.keep_alpha = settings.alpha.value_or(false);
    image.rgba.resize(size_t(width) * size_t(height) * 4);

    // What an effect opened is closed however the render leaves it, a
    // failed allocation or a thread the system would not start included:
    // the effects never see a sequence or a pass left open.
    struct Closes {
        const std::function<void()> close;
        bool open = true;
        ~Closes() {
            if (open) close();
        }
        void now() {
            open = false;
            close();
        }
    };

    RenderResult result = RenderResult::Ok;
    if (execute(VIDEOPOSTCALL_FRAMESEQUENCE, true, nullptr) != RENDERRESULT_OK) {
        execute(VIDEOPOSTCALL_FRAMESEQUENCE, false, nullptr);
        return fail(RenderResult::EffectStopped, "a render effect stopped the render");
    }
    Closes sequence{[&] { execute(VIDEOPOSTCALL_FRAMESEQUENCE, false, nullptr); }};
    const Int32 step = std::max<Int32>(1, options.step);
    // Counted in 64 bits: a step past the last frame a time holds ends the
    // range, where 32 bits would wrap to the first.
    for (int64_t next = options.first; next <= options.last; next += step) {
        const Int32 frame = Int32(next);
        copy->SetTime(BaseTime(frame, fps));
        copy->ExecutePasses(nullptr, true, true, true, 0);
        if (options.evaluated) options.evaluated(copy, frame);
        collect_scene(pass, copy);
        pass.camera = copy->GetSceneCamera();
        const Camera cam = camera_of(pass.camera);

        const Int32 opened = execute(VIDEOPOSTCALL_INNER, true, pass.vds[0].get());
        Closes inner{[&] { execute(VIDEOPOSTCALL_INNER, false, pass.vds[0].get()); }};
        if (opened != RENDERRESULT_OK) {
            inner.now();
            if (opened == RENDERRESULT_ASSETMISSING)
                result = fail(RenderResult::AssetMissing, "frame " + std::to_string(frame) +
                                                              " not rendered: a render effect is missing its "
                                                              "assets for this frame");
            else
                result = fail(RenderResult::EffectStopped, "a render effect stopped the render at frame " +
                                                               std::to_string(frame));
            break;
        }
        std::fill(image.rgba.begin(), image.rgba.end(), 0.0f);
        std::atomic<Int32> next_row{0};
        auto worker = [&](Int32 t) {
            VolumeData& vd = *pass.vds[size_t(t)];
            auto row = [&](Int32 y) {
                for (Int32 x = 0; x < width; ++x) {
                    const Float u = (x + 0.5 - 0.5 * width) / width * cam.scale;
                    const Float v = (0.5 * height - (y + 0.5)) / width * cam.scale;
                    const Vector dir = (cam.forward + cam.right * u + cam.up * v).GetNormalized();
                    shade_pixel(pass, vd, cam.eye, dir, background, &image.rgba[(size_t(y) * width + x) * 4]);
                }
            };
            if (options.dynamic_schedule) {
                for (Int32 y; (y = next_row++) < height && !pass.stop.load();) row(y);
            } else {
                for (Int32 y = t; y < height && !pass.stop.load(); y += threads) row(y);
            }
        };
        // Fresh threads for every frame: each starts its own random numbers
        // from the same seed, so a frame repeats exactly. Where the system
        // starts no more of them, those started are stopped and joined
        // before its refusal goes on to the caller.
        {
            std::vector<std::thread> pool;
            pool.reserve(size_t(threads));
            struct Joins {
                std::vector<std::thread>& pool;
                RenderPass& pass;
                const int unwinding = std::uncaught_exceptions();
                ~Joins() {
                    if (std::uncaught_exceptions() > unwinding) pass.stop.store(true);
                    for (std::thread& th : pool) th.join();
                }
            } joins{pool, pass};
            for (Int32 t = 0; t < threads; ++t) pool.emplace_back(worker, t);
        }
        inner.now();
        if (frame_done && !frame_done(frame, image)) break;
    }
    sequence.now();
    return result;
}

namespace {
// Its own frame: libpng's error exit must not cross anything with a
// destructor.
bool write_png_rows(FILE* f, Int32 width, Int32 height, bool alpha, png_bytep* rows, const std::string& mark) {
    // libpng's own handlers print "libpng error: Write Error" with no
    // word of which file; the caller says what failed, with the system's
    // reason.
    const auto quiet_error = [](png_structp p, png_const_charp) { png_longjmp(p, 1); };
    const auto quiet_warning = [](png_structp, png_const_charp) {};
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, quiet_error, quiet_warning);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, alpha ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_text text{};
    if (!mark.empty()) {
        text.compression = PNG_TEXT_COMPRESSION_NONE;
        text.key = const_cast<png_charp>(kPictureMarkKey);
        text.text = const_cast<png_charp>(mark.c_str());
        text.text_length = mark.size();
        png_set_text(png, info, &text, 1);
    }
    png_set_rows(png, info, rows);
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}
}  // namespace

std::string picture_size_refused(int64_t width, int64_t height) {
    const std::string size = std::to_string(width) + " x " + std::to_string(height) + " pixels";
    // libpng writes no picture wider or taller than its limits
    // (png_set_IHDR refuses it): the render would draw a picture it could
    // not write.
    if (width > PNG_USER_WIDTH_MAX || height > PNG_USER_HEIGHT_MAX)
        return "a picture of " + size + " is larger than a PNG picture is written (at most " +
               std::to_string(PNG_USER_WIDTH_MAX) + " x " + std::to_string(PNG_USER_HEIGHT_MAX) + " pixels)";
    // Its pixels are held whole while it is rendered, and again as the
    // bytes written: more than the process may have (the machine's memory,
    // or its limit where it has a smaller one) is never had.
    constexpr double kBytesPerPixel = 4 * sizeof(float) + 4 * sizeof(UChar);
    const double bytes = double(width) * double(height) * kBytesPerPixel;
    const MemoryBound memory = process_memory_bound();
    if (memory.bytes > 0 && bytes > double(memory.bytes)) {
        const double gib = 1024.0 * 1024.0 * 1024.0;
        char text[256];
        std::snprintf(text, sizeof text, "needs %.1f GiB for its pixels (%d bytes each), more than %s (%.1f GiB)",
                      bytes / gib, int(kBytesPerPixel), memory.what.c_str(), double(memory.bytes) / gib);
        return "a picture of " + size + " " + text;
    }
    return std::string();
}

UChar srgb_byte(float linear) {
    if (!(linear > 0.0f)) return 0;
    if (linear >= 1.0f) return 255;
    const double c = linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(double(linear), 1.0 / 2.4) - 0.055;
    return UChar(std::clamp(std::lround(c * 255.0), 0L, 255L));
}

std::vector<UChar> rgba_bytes(const RenderedImage& image) {
    std::vector<UChar> bytes(std::min(image.rgba.size(), size_t(std::max(image.width, 0)) *
                                                             size_t(std::max(image.height, 0)) * 4));
    for (size_t i = 0; i < bytes.size(); ++i) {
        const float v = image.rgba[i];
        if (i % 4 == 3 && !image.keep_alpha)
            bytes[i] = 255;
        else if (image.encode_srgb && i % 4 != 3)
            bytes[i] = srgb_byte(v);
        else
            bytes[i] = UChar(std::clamp(std::lround(double(v) * 255.0), 0L, 255L));
    }
    return bytes;
}

bool write_png_whole(const std::string& path, Int32 width, Int32 height, bool alpha, const UChar* pixels,
                     std::string* why, const std::string& mark, const std::string& note) {
    const size_t row_bytes = size_t(width) * (alpha ? 4 : 3);
    std::vector<png_bytep> rows(static_cast<size_t>(height));
    for (Int32 y = 0; y < height; ++y) rows[size_t(y)] = const_cast<png_bytep>(pixels + size_t(y) * row_bytes);
    return write_file_whole(path, WriteTarget::user_path, [&](int fd) {
        const int own = ::dup(fd);
        FILE* f = own >= 0 ? ::fdopen(own, "wb") : nullptr;
        if (!f) {
            if (own >= 0) ::close(own);
            return false;
        }
        const bool ok = write_png_rows(f, width, height, alpha, rows.data(), mark);
        const bool closed = std::fclose(f) == 0;
        // Only ever a shortcut for a later reader: a file system that keeps
        // no such attribute (or too small a one) loses nothing but time.
        if (ok && closed && !note.empty())
            (void)::fsetxattr(fd, kPictureNoteAttribute, note.data(), note.size(), 0);
        return ok && closed;
    }, why);
}

bool write_png(const RenderedImage& image, const std::string& path, std::string* why, const std::string& mark,
               const std::string& note) {
    if (image.width < 1 || image.height < 1) return false;
    std::vector<UChar> bytes = rgba_bytes(image);
    if (bytes.size() != size_t(image.width) * size_t(image.height) * 4) return false;
    // The picture is the user's file at the user's path, written whole as
    // a scene is.
    return write_png_whole(path, image.width, image.height, true, bytes.data(), why, mark, note);
}

namespace {
// A picture's mark, read as a picture is decoded: every row inflated,
// every chunk's checksum and the end chunk checked (libpng's error exit,
// its own frame as the writer's). False for anything short of a whole
// 8-bit RGBA picture of `width` x `height` pixels as write_png writes it, a
// warning of libpng's included, and for bytes after its end. The size is
// the header's: a picture of another size is told from it, before any of
// its image data is inflated. Each row is read into the caller's `row`,
// one after another: nothing with a destructor lives in this frame.
bool read_whole_png(FILE* f, std::vector<png_byte>* row, std::string* mark, Int32 width, Int32 height) {
    const auto quiet_error = [](png_structp p, png_const_charp) { png_longjmp(p, 1); };
    // A warning is a fault the writer never makes: a picture with one is
    // not the one a render would write.
    const auto warned = [](png_structp p, png_const_charp) { png_longjmp(p, 1); };
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, quiet_error, warned);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    png_infop end = info ? png_create_info_struct(png) : nullptr;
    if (!info || !end || setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, info ? &info : nullptr, end ? &end : nullptr);
        return false;
    }
    png_set_crc_action(png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
    png_set_benign_errors(png, 0);
    png_init_io(png, f);
    png_read_info(png, info);
    png_uint_32 w = 0, h = 0;
    int depth = 0, colour = 0, interlace = 0;
    png_get_IHDR(png, info, &w, &h, &depth, &colour, &interlace, nullptr, nullptr);
    bool whole = depth == 8 && colour == PNG_COLOR_TYPE_RGBA && interlace == PNG_INTERLACE_NONE && width > 0 &&
                 height > 0 && w == png_uint_32(width) && h == png_uint_32(height);
    if (whole) {
        row->resize(size_t(w) * 4);
        for (png_uint_32 y = 0; y < h; ++y) png_read_row(png, row->data(), nullptr);
        png_read_end(png, end);
        // Nothing after the end chunk.
        whole = std::fgetc(f) == EOF && !std::ferror(f);
    }
    if (whole) {
        for (png_infop part : {info, end}) {
            png_textp text = nullptr;
            int count = 0;
            png_get_text(png, part, &text, &count);
            for (int i = 0; i < count; ++i)
                if (std::strcmp(text[i].key, kPictureMarkKey) == 0) mark->assign(text[i].text, text[i].text_length);
        }
    }
    png_destroy_read_struct(&png, &info, &end);
    return whole;
}
}  // namespace

uintptr_t renderer_code_address() { return reinterpret_cast<uintptr_t>(&read_whole_png); }

std::string own_whole_png_mark(const std::string& path, Int32 width, Int32 height, std::string* note) {
    // The folders on the way are followed by the rule for links; the name
    // itself is not: a link there is nothing a render wrote.
    struct stat st;
    const int fd = files::open_regular_to_read(path, &st);
    if (fd < 0) return std::string();
    if (st.st_uid != ::geteuid()) {
        ::close(fd);
        return std::string();
    }
    if (note) {
        // Of the file read, not of whatever stands under its name by then.
        note->clear();
        constexpr ssize_t kLongestNote = 1 << 16;
        const ssize_t size = ::fgetxattr(fd, kPictureNoteAttribute, nullptr, 0);
        if (size > 0 && size <= kLongestNote) {
            note->resize(size_t(size));
            const ssize_t got = ::fgetxattr(fd, kPictureNoteAttribute, note->data(), note->size());
            note->resize(got > 0 ? size_t(got) : 0);
        }
    }
    FILE* f = ::fdopen(fd, "rb");
    if (!f) {
        ::close(fd);
        return std::string();
    }
    std::string mark;
    std::vector<png_byte> row;
    if (!read_whole_png(f, &row, &mark, width, height)) mark.clear();
    std::fclose(f);
    return mark;
}

}  // namespace nbx::host

namespace nbx::host {

namespace {
std::mutex g_defaults_mutex;
RenderDefaults g_defaults;
}  // namespace

void set_render_defaults(const RenderDefaults& d) {
    std::lock_guard<std::mutex> lock(g_defaults_mutex);
    g_defaults = d;
}

RenderDefaults render_defaults() {
    std::lock_guard<std::mutex> lock(g_defaults_mutex);
    return g_defaults;
}

void send_to_all_nodes(BaseDocument* doc, Int32 type, void* data) {
    if (!doc) return;
    for_each_node(doc, [&](BaseList2D* node) { node->Message(type, data); });
}

bool render_to_picture_viewer() {
    BaseDocument* doc = GetActiveDocument();
    if (!doc) return false;
    const RenderDefaults d = render_defaults();
    const Int32 frame = doc->GetTime().GetFrame(doc->GetFps());
    RenderOptions o;
    o.first = o.last = frame;
    o.threads = d.threads;
    o.dynamic_schedule = d.dynamic_schedule;
    std::unique_ptr<NetRenderService> net;
    if (!d.netrender_server.empty()) net = std::make_unique<NetRenderService>(d.netrender_server);
    o.net = net.get();
    std::string name = std::filesystem::path(doc->GetDocumentName().GetString().Utf8()).stem().string();
    if (name.empty()) name = "render";
    char number[16];
    std::snprintf(number, sizeof number, "%04d", int(frame));
    const std::string path =
        (std::filesystem::path(d.picture_viewer.empty() ? "." : d.picture_viewer) / (name + "_" + number + ".png"))
            .string();
    bool written = false;
    std::string why;
    std::string unwritten;
    const RenderResult r = render(doc, o, [&](Int32, const RenderedImage& image) {
        written = write_png(image, path, &unwritten);
        return written;
    }, &why);
    // The write's own reason (a link it did not follow, named with its
    // owner) before the render's.
    if (r == RenderResult::Ok && !written) why = unwritten;
    if (r != RenderResult::Ok || !written) {
        output_line("render", "picture viewer: " + (why.empty() ? "cannot write " + path : why));
        return false;
    }
    output_line("render", "picture viewer: frame " + std::to_string(frame) + " -> " + path);
    return true;
}

}  // namespace nbx::host
