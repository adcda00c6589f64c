/*
 * Serves fluid containers to other renderers in the host through a table of plain functions that
 * register_nbl_library() installs. Each entry runs inside guard_entry, and those that return
 * something also hand it the answer to give on failure. For a container bound to the sibling's
 * volume, the bounds, channel, shader and cache path come from the adapter and the parameter
 * record is left alone. Otherwise lib_nbl() finds the container, and frame_handle() opens the
 * cache frame at the document's time for bounds and channels. Channels and shaders are heap
 * objects that the caller must give back through the release entries.
 */
#include "C4D/library/nbl_library.h"

#include <cmath>

#include "C4D/ui/biased_spline_data.h"
#include "C4D/c4d_fluid_container.h"
#include "C4D/render/c4d_shaded_volume.h"
#include "C4D/c4d_util.h"
#include "Core/framework/api_channel_container.h"
#include "Core/io/simulation_cache.h"
#include "Core/util/system/entry_guard.h"
#include "Core/util/system/log.h"

namespace nbx {

namespace {

// The console's words for an entry's failure: the entries answer another
// plug-in.
constexpr const char* kRequestFailed = "A request of another plug-in to the fluid containers failed";

// A byte string of the API (on the stack: release is for heap copies).
class NblString final : public nbl::api::String {
public:
    explicit NblString(std::string s = {}) : text_(std::move(s)) {}
    ~NblString() override = default;
    void release() override { delete this; }
    const char* data() const override { return text_.c_str(); }
    uint64_t size() const override { return text_.size(); }
    // Copies by length, so a text with zero bytes inside arrives whole.
    void assign(const nbl::api::String& o) override { text_.assign(o.data(), size_t(o.size())); }

private:
    std::string text_;
};

// The plug-in's own look of one model of a prepared volume, read point by
// point: no warp, noise, fade or light.
class ShaderC4D final : public nbl::api::Shader {
public:
    // Model 1 is fire and any other number is smoke, as sample() decides.
    ShaderC4D(std::shared_ptr<C4DShadedVolume> v, int model) : volume_(std::move(v)), model_(model) {}
    void release() override { delete this; }
    void sample(float x, float y, float z, nbl::api::ShadeSample* out) const override {
        model_ == 1 ? sample_fire(x, y, z, out) : sample_smoke(x, y, z, out);
    }
    // Clips nothing: the near distance comes back as it was given, or 0 without one, and the far
    // distance is not touched.
    double clip_ray(double, double, double, double, double, double, double* t_near, double*) const override {
        return t_near ? *t_near : 0.0;
    }
    void sample_fire(float x, float y, float z, nbl::api::ShadeSample* out) const override {
        shade(volume_->fire, volume_->fire_enabled, x, y, z, out);
    }
    void sample_smoke(float x, float y, float z, nbl::api::ShadeSample* out) const override {
        shade(volume_->smoke, volume_->smoke_enabled, x, y, z, out);
    }

private:
    // Private, so the object can live only on the heap and end only through release(); a local
    // variable or a plain unique_ptr of it does not compile.
    ~ShaderC4D() override = default;
    static void shade(const ShaderBase& m, bool enabled, float x, float y, float z, nbl::api::ShadeSample* out) {
        if (!out) return;
        *out = nbl::api::ShadeSample{0.0f, 0.0f, 0.0f, 0.0f};
        // The zeros are written before this test, so a model that is switched off answers black
        // with no extinction instead of leaving old values in the caller's record.
        if (!enabled) return;
        Vec3f c;
        float e = 0.0f;
        m.shade_point(Vec3d{x, y, z}, c, e);
        *out = nbl::api::ShadeSample{c[0], c[1], c[2], e};
    }
    // Shared ownership keeps the prepared volume alive for as long as the caller holds the shader,
    // long after lib_nbl_shader() has returned.
    std::shared_ptr<C4DShadedVolume> volume_;
    int model_;
};

// The read handle of the container's cache frame at the document's time;
// empty unless that frame is loaded. A frame whose file is there but
// cannot be read whole (its listing stopped short, or a channel was found
// not to decode) is answered as one the cache does not have, and said (a
// frame without a file is not: the caller answers that).
seqcache::Handle frame_handle(BaseObject* object, C4DFluidContainer*& container) {
    // Set before any early return, so a caller can get a container together with an empty handle
    // and has to test the handle too.
    container = lib_nbl(object);
    if (!container) return {};
    BaseDocument* doc = object->GetDocument();
    std::shared_ptr<SimulationCache> cache;
    container->simulationCache(cache, false);
    if (!doc || !cache) return {};
    // The same calculation as in lib_nbl_current_frame(), so the number given there names the
    // frame that bounds and channels are read from.
    const Int32 F = container_frame_at_time(doc, *object->GetDataInstance());
    seqcache::Handle h = cache->sequence_cache().get(F);
    CacheFrameGuard* guard = h.get<CacheFrameGuard>().get();
    if (!guard || !guard->is_loaded() || (guard->frame() && guard->frame()->file_unreadable())) {
        if (guard && guard->frame())
            guard->frame()->log_read_failure("Failed to load frame " + std::to_string(F) + " from cache " +
                                             cache->cache_dir().string() + " for object " +
                                             object->GetName().Utf8());
        return {};
    }
    return h;
}

// The text travels in a temporary that dies with the statement, so the receiving assign() has to
// copy the bytes and must not keep the pointer. A null field is skipped.
void set_text(const nbl::api::String* field, const std::string& text) {
    // Only strings the caller placed in the record are written.
    if (field) const_cast<nbl::api::String*>(field)->assign(NblString(text));
}

// Without a spline under this id the caller's string keeps the text it had.
void set_curve(const nbl::api::String* field, const BaseContainer& data, Int32 id) {
    if (const BiasedSplineData* s = get_biased_spline(data, id)) set_text(field, s->curve.to_string());
}

// The sibling's adapter of a container bound to one of its volumes: the
// entries that have a counterpart answer through it. Null for anything else
// (and always in the R15 build, which has no binding).
kvx::c4d::LibNblAdapterI* adapter_of(BaseObject* object) {
#if NBX_SDK_API >= 2023000
    // The type is tested here and not through lib_nbl(), which would log an error line for a
    // foreign object; the entries call lib_nbl() afterwards, so that line appears once per
    // request.
    if (object && object->GetType() == ID_FLUID_CONTAINER)
        if (C4DFluidContainer* c = object->GetNodeData<C4DFluidContainer>()) return c->proxy_adapter();
#else
    (void)object;
#endif
    return nullptr;
}

// ---- the entries ----------------------------------------------------------------------

void lib_nbl_bounds(BaseObject* object, Matrix* transform, Vector* min, Vector* max) {
    guard_entry({"lib_nbl_bounds()", kRequestFailed}, [&] {
        // The defaults go in first, so every early return below, and a failure on the way, leaves
        // the caller with defined values. Each of the three pointers may be null.
        if (transform) *transform = Matrix();
        if (min) *min = Vector();
        if (max) *max = Vector();
        if (kvx::c4d::LibNblAdapterI* a = adapter_of(object)) {
            // The adapter writes to locals: it gets three valid pointers whatever the caller
            // passed, and the caller's values change only after it has answered.
            Matrix t;
            Vector lo, hi;
            a->bounds(&t, &lo, &hi);
            if (transform) *transform = t;
            if (min) *min = lo;
            if (max) *max = hi;
            return;
        }
        C4DFluidContainer* c = nullptr;
        seqcache::Handle h = frame_handle(object, c);
        if (!h || !c) return;
        // frame refers to data held through h, so h must live until the last use of frame.
        FieldSet& frame = *h.get<CacheFrameGuard>();
        const IntBox box = frame.bbox();
        const double voxel = frame.voxel_size();
        // Written as a negation so that NaN is refused along with zero and negative sizes. A zero
        // size would flatten the map below and leave it without an inverse.
        if (!(voxel > 0) || !std::isfinite(voxel)) return;
        // A frame without cells (nothing in the container yet) has no box to
        // map, and the empty box's corners lie some 2^31 cells away: it is
        // answered as a box of no size at the container grid's first cell,
        // with that grid's cells, so that a renderer that asks finds nothing
        // to draw where the container is.
        const bool empty = box.empty();
        const Int3 first = empty ? Int3{0, 0, 0} : box.min;
        // With one cell per axis the far corner below is cell 0 again, so min and max coincide.
        const Int3 n = empty ? Int3{1, 1, 1} : box.extent();
        // A leads from cells to the world and T back. The caller gets T, but min and max as world
        // positions of the first and last cell. With an unmoved, unscaled grid, a voxel of 2, a
        // first cell of 3 and 5 cells along x, min is 6, max is 2 * 4 + 6 = 14, and T takes 14
        // back to cell 4.
        const Transform3d A = frame_cell_to_world(c->gridTransform(), voxel, first);
        const Transform3d T = transform_inverse(A);
        auto v = [](const Vec3d& p) { return Vector(p[0], p[1], p[2]); };
        // Matrix takes the offset first and then the three axes.
        if (transform) *transform = Matrix(v(T.t), v(T.m.a0), v(T.m.a1), v(T.m.a2));
        if (min) *min = v(A.t);
        if (max) *max = v(transform_point(A, Vec3d{double(n.x - 1), double(n.y - 1), double(n.z - 1)}));
    });
}

// The caller owns the result and returns it through lib_nbl_release_channel(). Null stands for no
// container, no loaded frame, no name or no such field.
nbl::api::Channel* lib_nbl_channel(BaseObject* object, const String* name) {
    return guard_entry({"lib_nbl_channel()", kRequestFailed}, nullptr, [&]() -> nbl::api::Channel* {
        if (kvx::c4d::LibNblAdapterI* a = adapter_of(object)) return a->channel(name);
        C4DFluidContainer* c = nullptr;
        seqcache::Handle h = frame_handle(object, c);
        if (!h || !name) return nullptr;
        MField field = h.get<CacheFrameGuard>()->get_field(name->Utf8());
        if (!field.valid()) return nullptr;
        // The channel shares ownership of the grid, so it can still be sampled after the frame
        // handle h is gone.
        std::shared_ptr<FieldT<float>> grid = field.cpu_ptr();
        return grid ? new Channel(std::move(grid)) : nullptr;
    });
}

float lib_nbl_sample_channel(nbl::api::Channel* channel, const Vector* p, Int32 kind) {
    return guard_entry({"lib_nbl_sample_channel()", kRequestFailed}, 0.0f, [&]() -> float {
        if (!channel || !p) return 0.0f;
        const float x = float(p->x), y = float(p->y), z = float(p->z);
        // Kinds other than 1 and 2 are sampled linearly, so an unknown number still gets an
        // answer.
        switch (kind) {
            case 1: return channel->sample_bspline(x, y, z);
            case 2: return channel->sample_catmull_rom(x, y, z);
            default: return channel->sample_linear(x, y, z);
        }
    });
}

nbl::api::Shader* lib_nbl_shader(BaseObject* object, const String* model) {
    return guard_entry({"lib_nbl_shader()", kRequestFailed}, nullptr, [&]() -> nbl::api::Shader* {
        if (kvx::c4d::LibNblAdapterI* a = adapter_of(object)) return a->shader(model);
        C4DFluidContainer* c = lib_nbl(object);
        if (!c) return nullptr;
        BaseDocument* doc = object->GetDocument();
        if (!doc) return nullptr;
        // Prepared anew for each request, so callers should keep the shader instead of asking per
        // sample. If preparing fails, the shared pointer frees the volume on return.
        auto volume = std::make_shared<C4DShadedVolume>(c);
        if (!prepare_library_volume(*volume, nullptr, doc, 0.0)) return nullptr;
        // The match is exact: "smoke" gives smoke, while "Smoke", any other text or a null name
        // gives fire.
        const bool smoke = model && model->Utf8() == "smoke";
        return new ShaderC4D(std::move(volume), smoke ? 0 : 1);
    });
}

NblColor lib_nbl_sample_shader(nbl::api::Shader* shader, const Vector* p) {
    const NblColor none{0.0f, 0.0f, 0.0f, 0.0f};
    return guard_entry({"lib_nbl_sample_shader()", kRequestFailed}, none, [&]() -> NblColor {
        if (!shader || !p) return NblColor{0.0f, 0.0f, 0.0f, 0.0f};
        nbl::api::ShadeSample s{};
        shader->sample(float(p->x), float(p->y), float(p->z), &s);
        // Extinction becomes alpha as 1 - exp(-extinction), the opacity of one unit of length: 0
        // gives 0, 1 gives about 0.63, and large values approach 1.
        return NblColor{s.r, s.g, s.b, float(1.0 - std::exp(-double(s.extinction)))};
    });
}

// Goes through the object's own release(), so a channel made by the sibling's adapter is freed by
// the code that made it. The pointer is dead afterwards.
void lib_nbl_release_channel(nbl::api::Channel* channel) {
    guard_entry({"lib_nbl_release_channel()", kRequestFailed}, [&] {
        if (channel) channel->release();
    });
}

void lib_nbl_release_shader(nbl::api::Shader* shader) {
    guard_entry({"lib_nbl_release_shader()", kRequestFailed}, [&] {
        if (shader) shader->release();
    });
}

// An empty string answers for a missing container and for a container without a cache alike.
String lib_nbl_cache_path(BaseObject* object) {
    return guard_entry({"lib_nbl_cache_path()", kRequestFailed}, String(), [&]() -> String {
        if (kvx::c4d::LibNblAdapterI* a = adapter_of(object)) {
            String path;
            a->cache_path(&path);
            return path;
        }
        C4DFluidContainer* c = lib_nbl(object);
        if (!c) return String();
        std::shared_ptr<SimulationCache> cache;
        c->simulationCache(cache, false);
        return cache ? String(cache->cache_dir().string()) : String();
    });
}

// The record and its strings belong to the caller. On an early return nothing in it is written;
// otherwise the numbers are overwritten and only the strings that are present are filled.
void lib_nbl_parameters(BaseObject* object, nbl::api::ShaderParameters* r) {
    guard_entry({"lib_nbl_parameters()", kRequestFailed}, [&] {
        // A bound container's look is the sibling's.
        if (!r || adapter_of(object)) return;
        C4DFluidContainer* c = lib_nbl(object);
        BaseDocument* doc = object ? object->GetDocument() : nullptr;
        if (!c || !doc) return;
        // object needs no test of its own here: c is null whenever object is.
        const BaseContainer& d = *object->GetDataInstance();
        const Transform3d grid = c->gridTransform();

        r->fps = double(doc->GetFps());
        // Both steps are held between 0.001 and 1, so a stored 0 becomes 0.001 and a 3 becomes 1.
        r->step = std::clamp(d.GetFloat(OVOLUME_CAMERA_STEP, 0.2), 0.001, 1.0);
        r->shadow_step = std::clamp(d.GetFloat(OVOLUME_SHADOW_STEP, 0.2), 0.001, 1.0);
        // Measured on the first axis alone, which stands for all three: an axis of (0, 2, 0) gives
        // 2.
        r->scale = length(grid.m.a0);
        // The parameter's ids are turned into the record's codes 0 to 2; an id other than 1208 and
        // 1210 is answered as 1.
        switch (d.GetInt32(OVOLUME_RENDER_INTERPOLATION, RENDER_INTERPOLATION_DEFAULT)) {
            case 1208: r->interpolation = 0; break;
            case 1210: r->interpolation = 2; break;
            default: r->interpolation = 1; break;
        }
        // A missing time counts as one second. A zero denominator is answered as 0, as Get()
        // divides by it.
        auto seconds = [&](Int32 id) {
            const BaseTime t = d.GetTime(id, BaseTime(1.0));
            return t.GetDenominator() != 0.0 ? t.Get() : 0.0;
        };
        set_text(r->smoke_channel, channel_name_for_id(smoke_channel_choice(d)));
        // Blur, noise amount and noise scale are stored a hundred times larger than the record
        // wants them: 25 becomes 0.25. Densities, time offsets and octave ratios pass unscaled.
        r->smoke_blur = float(d.GetFloat(OVOLUME_SMOKE_BLUR) * 0.01);
        set_curve(r->smoke_curve, d, OVOLUME_SMOKE_CURVE);
        set_text(r->smoke_extinction_channel, channel_name_for_id(d.GetInt32(OVOLUME_SMOKE_COLOR_CHANNEL, CHANNEL_CHOICE_NONE)));
        r->smoke_extinction_blur = float(d.GetFloat(OVOLUME_SMOKE_COLOR_BLUR) * 0.01);
        set_curve(r->smoke_extinction_curve, d, OVOLUME_SMOKE_COLOR_CURVE);
        r->smoke_density = float(d.GetFloat(OVOLUME_SMOKE_DENSITY, 1.0));
        DiscreteFunction1D<Vec3f> colours;
        c->getSmokeColorFunction(colours);
        set_text(r->smoke_colors, colours.to_string());
        r->smoke_time_offset = d.GetFloat(OVOLUME_SMOKE_TIME_OFFSET, 1.0);
        r->smoke_noise_amplitude = d.GetFloat(OVOLUME_SMOKE_NOISE) * 0.01;
        r->smoke_noise_min_scale = d.GetFloat(OVOLUME_SMOKE_NOISE_SCALE_A) * 0.01;
        r->smoke_noise_max_scale = d.GetFloat(OVOLUME_SMOKE_NOISE_SCALE_B) * 0.01;
        r->smoke_noise_period = seconds(OVOLUME_SMOKE_NOISE_PERIOD);
        r->smoke_noise_octave_weight = d.GetFloat(OVOLUME_SMOKE_NOISE_OCTAVE_RATIO);

        set_text(r->fire_channel, channel_name_for_id(fire_channel_choice(d)));
        r->fire_blur = float(d.GetFloat(OVOLUME_FIRE_BLUR) * 0.01);
        r->fire_smoke_limit = float(d.GetFloat(OVOLUME_FIRE_SCALE, 1.0));
        set_curve(r->fire_curve, d, OVOLUME_FIRE_CURVE);
        set_text(r->fire_extinction_channel, channel_name_for_id(d.GetInt32(OVOLUME_FIRE_COLOR_CHANNEL, CHANNEL_CHOICE_NONE)));
        r->fire_extinction_blur = float(d.GetFloat(OVOLUME_FIRE_COLOR_BLUR) * 0.01);
        set_curve(r->fire_extinction_curve, d, OVOLUME_FIRE_COLOR_CURVE);
        r->fire_density = float(d.GetFloat(OVOLUME_FIRE_INTENSITY, 1.0));
        // Reuses the object that held the smoke colours, so the smoke text has to be written
        // before this call.
        c->getFireColorFunction(colours);
        set_text(r->fire_colors, colours.to_string());
        r->fire_time_offset = d.GetFloat(OVOLUME_FIRE_TIME_OFFSET, 1.0);
        r->fire_noise_amplitude = d.GetFloat(OVOLUME_FIRE_NOISE) * 0.01;
        r->fire_noise_min_scale = d.GetFloat(OVOLUME_FIRE_NOISE_SCALE_A) * 0.01;
        r->fire_noise_max_scale = d.GetFloat(OVOLUME_FIRE_NOISE_SCALE_B) * 0.01;
        r->fire_noise_octave_weight = d.GetFloat(OVOLUME_FIRE_NOISE_OCTAVE_RATIO);
        r->fire_noise_period = seconds(OVOLUME_FIRE_NOISE_PERIOD);
    });
}

// Answers for the container itself even when it is bound to a sibling volume. 0 is both a possible
// frame number and the answer without a container.
Int32 lib_nbl_current_frame(BaseObject* object) {
    return guard_entry({"lib_nbl_current_frame()", kRequestFailed}, 0, [&]() -> Int32 {
        if (!lib_nbl(object)) return 0;
        return container_frame_at_time(object->GetDocument(), *object->GetDataInstance());
    });
}

}  // namespace

C4DFluidContainer* lib_nbl(BaseObject* object) {
    if (!object) return nullptr;
    // Has to come before GetNodeData, which casts to the requested class without checking the
    // object's type.
    if (object->GetType() != ID_FLUID_CONTAINER) {
        log_message("lib_nbl: used object ist not a NBLFluidContainer", 3);
        return nullptr;
    }
    return object->GetNodeData<C4DFluidContainer>();
}

// Cells are scaled and shifted first, then placed by the grid. With a voxel of 0.5 and a box
// minimum of (4, 0, -2), cell 0 lies at (2, 0, -1) in the grid's space and its neighbour along x
// at (2.5, 0, -1).
Transform3d frame_cell_to_world(const Transform3d& grid, double voxel, const Int3& box_min) {
    Transform3d cells;
    cells.m = Matrix3d{{voxel, 0, 0}, {0, voxel, 0}, {0, 0, voxel}};
    cells.t = Vec3d{voxel * box_min.x, voxel * box_min.y, voxel * box_min.z};
    Transform3d out;
    compose_transforms(out, grid, cells);
    return out;
}

bool register_nbl_library() {
    // Static, so the table's address stays valid after the return. It is filled by position and
    // must follow the order in NblLibrary; the ten function types all differ, so swapped entries
    // do not compile.
    static NblLibrary library{C4DLibrary{},          &lib_nbl_bounds,          &lib_nbl_channel,
                              &lib_nbl_sample_channel, &lib_nbl_shader,        &lib_nbl_sample_shader,
                              &lib_nbl_release_channel, &lib_nbl_release_shader, &lib_nbl_cache_path,
                              &lib_nbl_parameters,      &lib_nbl_current_frame};
    return InstallLibrary(NBL_LIBRARY_ID, &library.header, NBL_LIBRARY_VERSION, sizeof library);
}

}  // namespace nbx
