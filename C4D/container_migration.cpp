// Old scenes: containers saved by earlier versions store parameters with
// other meanings, units and types. On load, each container is converted
// step by step from the version it is stamped with to the current one, and
// the emitter tags of its document once, with one of them.

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/filesystem/operations.hpp>

#include "C4D/ui/biased_spline_data.h"
#include "C4D/c4d_fluid_container.h"
#include "C4D/ui/cache_list.h"
#include "C4D/unconverted_values.h"
#include "Core/util/system/console_notice.h"
#include "Core/util/system/log.h"
#include "Core/util/system/message_sink.h"

namespace nbx {
namespace {

constexpr float kEpsilon = 2.220446049250313e-16f;

// Values are converted in single precision, as old versions stored them,
// and written back as Float parameters. Every value a step writes goes
// through `set` (or, for a key, the same rule in `convert`): a step that
// would make no finite number of it (an overflow, a division by 0, an old
// value beyond single precision) leaves the value as the container held it,
// noted in `unconverted`. And every value a step writes is held to its
// parameter's range in the node's description (a negative legacy scale
// makes a negative buoyancy, a legacy turbulence scale of -1 negative
// scales): the next opening of the saved scene then has nothing to warn
// about or change. Held at each write, so the steps after it read a value
// this version could hold.
struct Params {
    BaseList2D* node;   // whose tracks animate the parameters (may be null)
    BaseContainer& bc;
    UnconvertedValues& unconverted;
    Int32 fps;
    std::string of;     // names the node after a parameter id ("" for the container)
    Description* ranges;   // the node's description (may be null: no ranges)
    float f(Int32 id, float fallback = 0.0f) const { return static_cast<float>(bc.GetFloat(id, fallback)); }
    Int32 i(Int32 id, Int32 fallback = 0) const { return bc.GetInt32(id, fallback); }
    // `v` held to the range of parameter `id`; a NaN stays one.
    Float in_range(Int32 id, Float v) const {
        const BaseContainer* settings = ranges ? ranges->GetParameterI(DescID(DescLevel(id))) : nullptr;
        if (!settings) return v;
        if (const GeData* lo = settings->GetDataPointer(DESC_MIN); lo && v < lo->GetFloat()) v = lo->GetFloat();
        if (const GeData* hi = settings->GetDataPointer(DESC_MAX); hi && v > hi->GetFloat()) v = hi->GetFloat();
        return v;
    }
    void set(Int32 id, float v, float fallback = 0.0f) const {
        bc.SetFloat(id, in_range(id, unconverted.keep_finite(bc.GetFloat(id, fallback), v,
                                                             UnconvertedValues::parameter(id, of))));
    }
    // v -> convert(v) for the parameter's value (`fallback` when absent)
    // and for every key of its animation track. Every step that converts a
    // value converts it here: an animated value left in the old units would
    // come back at the next time change, and everything computed from it
    // after loading (the half-life shown beside a dissipation) would be
    // computed from an old value.
    template <typename Convert>
    void convert(Int32 id, Convert&& fn, float fallback = 0.0f) const {
        if (CTrack* track = node ? node->FindCTrack(DescID(DescLevel(id))) : nullptr) {
            CCurve* curve = track->GetCurve();
            for (Int32 k = 0; k < curve->GetKeyCount(); ++k) {
                CKey* key = curve->GetKey(k);
                const Float old = key->GetValue();
                key->SetValue(curve, in_range(id, unconverted.keep_finite(old, fn(static_cast<float>(old)),
                                                                          UnconvertedValues::key(id, *key, fps, of))));
            }
        }
        set(id, fn(f(id, fallback)), fallback);
    }
    void scale(Int32 id, float factor) const {
        convert(id, [factor](float v) { return v * factor; });
    }
    // A parameter no version reads any more, with its animation.
    void remove(Int32 id) const {
        if (CTrack* track = node ? node->FindCTrack(DescID(DescLevel(id))) : nullptr) {
            track->Remove();
            CTrack::Free(track);
        }
        bc.RemoveData(id);
    }
};

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

// A value read as Int32, as the host reads a Float parameter's.
Int32 as_int32(float v) { return GeData(static_cast<Float>(v)).GetInt32(); }

// Every emitter tag of the document, objects depth first.
template <typename Visit>
void for_each_emitter_tag(BaseDocument* doc, UnconvertedValues& unconverted, Visit&& visit) {
    Description ranges;
    ranges.LoadDescription(ID_VOLUME_TAG);
    walk_document(doc, [&](BaseObject* op) {
        for (BaseTag* t = op->GetFirstTag(); t; t = t->GetNext())
            if (t->IsInstanceOf(ID_VOLUME_TAG))
                visit(Params{t, *t->GetDataInstance(), unconverted, doc->GetFps(),
                             " of the emitter tag on \"" + op->GetName().Utf8() + "\"", &ranges});
    });
}

// Whether a stamp runs any step of the chain.
bool runs_steps(Int32 stamp) { return stamp >= 1 && stamp < CONTAINER_SCENE_VERSION; }

void scale_gradient_brightness(const Params& p, Int32 id, float factor) {
    auto* g = static_cast<Gradient*>(p.bc.GetCustomDataType(id, CUSTOMDATATYPE_GRADIENT));
    if (!g) return;
    for (Int32 k = 0; k < g->GetKnotCount(); ++k) {
        ::GradientKnot knot = g->GetKnot(k);
        const std::string knot_of = "the brightness of knot " + std::to_string(k) + " of ";
        knot.brightness = p.unconverted.keep_finite(knot.brightness, static_cast<float>(knot.brightness) * factor,
                                                    knot_of + UnconvertedValues::parameter(id));
        g->SetKnot(k, knot);
    }
}

void store_spline(BaseContainer& bc, Int32 id, Int32 title, const RationalSpline& curve, const std::string& channel,
                  BaseList2D* owner, bool fire_colors) {
    set_biased_spline(bc, id, BiasedSplineData(GeLoadString(title), curve, channel, owner, 0.0, 0.0, 1.0, 1.0,
                                               false, fire_colors));
}

// A knot value of `curve` that is no finite number (a knot made of an old
// value beyond single precision), or 0 when every one is finite.
float non_finite_knot_value(const RationalSpline& curve) {
    for (const auto& k : curve.knots())
        for (const float v : {k.x, k.y})
            if (!std::isfinite(v)) return v;
    return 0.0f;
}

// A gradient used as a curve becomes the biased spline stored under its id,
// in the gradient's place, so the saved scene lists it where the scene saved
// from it and opened again does; without a gradient there nothing changes.
// A gradient whose curve would have a knot that is no finite number (which
// no scene holds) leaves the curve a new container holds there, named.
void gradient_parameter_to_spline(const Params& p, Int32 id, Int32 title, const std::string& channel,
                                  BaseList2D* owner, bool fire_colors) {
    auto* g = static_cast<Gradient*>(p.bc.GetCustomDataType(id, CUSTOMDATATYPE_GRADIENT));
    if (!g) return;
    RationalSpline curve;
    gradientToSpline(curve, g);
    const float bad = non_finite_knot_value(curve);
    if (std::isfinite(bad)) {
        store_spline(p.bc, id, title, curve, channel, owner, fire_colors);
        return;
    }
    // The old value is the gradient's knot the conversion read.
    Float old = 0.0;
    for (Int32 k = 0; k < g->GetKnotCount(); ++k)
        for (const Float v : {g->GetKnot(k).pos, g->GetKnot(k).brightness})
            if (!std::isfinite(static_cast<float>(v))) old = v;
    p.unconverted.finite_or_noted(old, bad, "a knot of the curve in " + UnconvertedValues::parameter(id, p.of));
    set_curve_default(&p.bc, owner, id);
}

// Colours stored as vectors by old versions become one-knot gradients.
void vector_to_gradient(BaseContainer& bc, Int32 id) {
    const GeData* v = bc.GetDataPointer(id);
    if (!v || v->GetType() != DA_VECTOR) return;
    Gradient* g = Gradient::Alloc();
    if (!g) return;
    g->SetData(GRADIENT_MODE, GeData(GRADIENTMODE_COLOR));
#if NBX_SDK_API >= 2023000
    g->SetData(GRADIENT_INTERPOLATION_2023, GeData(GRADIENT_INTERPOLATION_LINEAR_2023));
#else
    g->SetData(GRADIENT_INTERPOLATION_R15, GeData(GRADIENT_INTERPOLATION_LINEAR_R15));
#endif
    g->SetData(GRADIENT_UNCLAMPED, GeData(false));
    ::GradientKnot knot;
    knot.col = v->GetVector();
    knot.brightness = 1.0;
    knot.pos = 0.0;
    g->InsertKnot(knot);
    bc.SetData(id, GeData(CUSTOMDATATYPE_GRADIENT, *g));
    Gradient::Free(g);
}

// max(1356, 1219) with 0 replaced, and max(1357, that).
void turbulence_scales(const Params& p, float& v, float& u) {
    v = std::max(p.f(1356), p.f(OVOLUME_VOXEL_SIZE));
    if (v == 0.0f) v = kEpsilon;
    u = std::max(p.f(1357), v);
}

}  // namespace

void gradientToSpline(RationalSpline& spline, const Gradient* gradient) {
    spline = RationalSpline();
    if (!gradient) return;
#if NBX_SDK_API >= 2023000
    const bool linear =
        gradient->GetData(GRADIENT_INTERPOLATION_2023).GetInt32() == GRADIENT_INTERPOLATION_LINEAR_2023;
#else
    const bool linear = gradient->GetData(GRADIENT_INTERPOLATION_R15).GetInt32() == GRADIENT_INTERPOLATION_LINEAR_R15;
#endif
    const int32_t mode = linear ? RationalSpline::MODE_DIFFERENCE : RationalSpline::MODE_SMOOTH;
    const Int32 n = gradient->GetKnotCount();
    for (Int32 k = 0; k < n; ++k) {
        const ::GradientKnot a = gradient->GetKnot(k);
        spline.add_knot(static_cast<float>(a.pos), static_cast<float>(a.brightness), mode, mode);
        // A bias away from the middle moves the half-way point between two knots.
        if (a.bias != 0.5 && k + 1 < n) {
            const ::GradientKnot b = gradient->GetKnot(k + 1);
            spline.add_knot(static_cast<float>(a.pos + (b.pos - a.pos) * a.bias),
                            static_cast<float>(a.brightness + (b.brightness - a.brightness) * 0.5), mode, mode);
        }
    }
}

// The emitter tags belong to no one container, so the migration of one
// container of their document converts them, once per opening: that of the
// oldest old container (of several of that stamp, the one the document
// walk visits first), from its stamp and with its values. The containers of
// a scene carry the stamp of the version that saved it, unless one came
// from an older scene unconverted: the oldest stamp is the one whose steps
// the tags may still need, and a scene with one old container converts its
// tags as it always did.
bool C4DFluidContainer::convertsEmitterTags(BaseDocument* doc, Int32 stamp) const {
    if (!runs_steps(stamp)) return false;
    const BaseObject* first = nullptr;
    Int32 oldest = CONTAINER_SCENE_VERSION;
    walk_document(doc, [&](BaseObject* op) {
        if (!op->IsInstanceOf(ID_FLUID_CONTAINER)) return;
        // A container migrated already keeps the stamp it was opened with.
        const auto* c = op->GetNodeData<C4DFluidContainer>();
        const Int32 s = c && c->openedStamp_ ? *c->openedStamp_ : read_scene_version_stamp(*op->GetDataInstance());
        if (runs_steps(s) && s < oldest) {
            oldest = s;
            first = op;
        }
    });
    return first == object();
}

void C4DFluidContainer::migrateOldScene(BaseContainer& bc, BaseDocument* doc) {
    const Int32 stamp = read_scene_version_stamp(bc);
    // A scene saved by a newer version is left as it is: converting its
    // values again would corrupt them.
    if (stamp > CONTAINER_SCENE_VERSION) return;
    if (!doc || doc->GetFps() <= 0) return;
    BaseObject* op = object();
    const float fps = static_cast<float>(doc->GetFps());
    UnconvertedValues unconverted;
    Description ranges;
    ranges.LoadDescription(ID_FLUID_CONTAINER);
    Params p{op, bc, unconverted, doc->GetFps(), std::string(), &ranges};
    openedStamp_ = stamp;
    const bool tags = convertsEmitterTags(doc, stamp);
    switch (stamp) {
        case 1:
        case 2: {
            // The cache folder came from a path text.
            const std::string path = bc.GetString(OVOLUME_CACHE_PATH).Utf8();
            bool exists = false;
            try {
                exists = !path.empty() && boost::filesystem::exists(path);
            } catch (...) {
                exists = false;
            }
            if (exists) {
                CacheList list;
                list.setCacheDir(doc, boost::filesystem::path(path));
                bc.SetData(OVOLUME_CACHE_LIST, GeData(CUSTOMDATATYPE_CACHE_LIST, list));
                if (op) op->SetDirty(DIRTYFLAGS_DATA);
            }
        }
            [[fallthrough]];
        case 3:
            bc.SetInt32(OVOLUME_FIRE_CHANNEL, bc.GetBool(1137, true) ? 1100 : 1099);
            bc.SetBool(1137, bc.GetBool(1137, true) || bc.GetBool(1136, false));
            [[fallthrough]];
        case 4:
            p.convert(1005, [](float v) { return v * 60.0f; }, 0.15f);
            for (Int32 id : {1039, 1011}) p.convert(id, [](float v) { return clamp01(v / 3000.0f); });
            if (tags)
                for_each_emitter_tag(doc, unconverted, [](const Params& tag) {
                    tag.convert(1002, [](float v) { return clamp01(v / 3000.0f); });
                });
            [[fallthrough]];
        case 5: {
            const float l = p.f(OVOLUME_VOXEL_SIZE, 2.0f);
            p.convert(1040, [l](float v) { return clamp01(v * l); });
            if (tags)
                for_each_emitter_tag(doc, unconverted, [l](const Params& tag) {
                    tag.convert(1013, [l](float v) { return std::max(v * l, 1.0f); }, 1.0f);
                });
            scale_gradient_brightness(p, 1201, 1.0f / l);
            if (p.i(1170, CHANNEL_CHOICE_NONE) == CHANNEL_CHOICE_NONE) scale_gradient_brightness(p, 1200, 1.0f / l);
            scale_gradient_brightness(p, 1041, 1.0f / l);
        }
            [[fallthrough]];
        case 6:
            bc.SetBool(1245, true);
            p.convert(1147, [](float v) { return v > 0.0f ? 1.0f / v : 0.0f; });
            // The tag's dissipation of these versions is read by nothing
            // since (the container dissipates) and is no parameter of the
            // tag: it goes, so the saved scene holds only what it describes.
            if (tags) for_each_emitter_tag(doc, unconverted, [](const Params& tag) { tag.remove(1015); });
            [[fallthrough]];
        case 7: {
            const float m = 1.0f / fps;
            for (Int32 id : {1015, 1013}) p.convert(id, [m](float v) { return 1.0f - std::exp(-v * m); });
        }
            [[fallthrough]];
        case 8:
            p.convert(1063, [](float v) { return 1.0f - std::exp(-v); });
            p.convert(1040, [fps](float v) { return 1.0f - std::exp(-v / fps); });
            [[fallthrough]];
        case 9:
            gradient_parameter_to_spline(p, 1201, 10073, channel_name_for_id(p.i(1186, 1097)), op, false);
            gradient_parameter_to_spline(p, 1200, 10074, channel_name_for_id(p.i(1162, 1100)), op, true);
            gradient_parameter_to_spline(p, 1041, 10072, channel_name_for_id(p.i(1170, CHANNEL_CHOICE_NONE)), op,
                                         false);
            [[fallthrough]];
        case 10:
            bc.SetBool(1263, p.i(1052, 1054) == 1053);
            [[fallthrough]];
        case 11: {
            const Int32 base = p.i(1234);
            p.convert(1127, [base](float v) { return static_cast<float>(as_int32(v) - base); });
        }
            [[fallthrough]];
        case 12:
            p.scale(1005, 100.0f);
            [[fallthrough]];
        case 13: {
            const float g = 0.01f / p.f(1001, 0.01f);
            for (Int32 id : {1248, 1146, 1012, 1005, 1132, 1004, 1206, 1244}) p.scale(id, g);
        }
            [[fallthrough]];
        case 14: {
            const Int32 n = p.i(1148, 1);
            if (n >= 2) {
                const float d = static_cast<float>(uint32_t(1) << ((n - 1) % 32));
                p.convert(1147, [d](float v) { return v / d; });
            }
        }
            [[fallthrough]];
        case 15: {
            const float base = p.f(1234);
            p.convert(1127, [base](float v) { return base + v; });
            const float inverse = 1.0f / p.f(1042);
            if (std::isfinite(inverse)) p.scale(1299, inverse);
        }
            [[fallthrough]];
        case 16:
            p.convert(1010, [fps](float v) { return v / fps; });
            [[fallthrough]];
        case 17:
            for (Int32 id : {1248, 1146, 1005, 1004, 1018, 1182}) p.scale(id, 100.0f);
            [[fallthrough]];
        case 18:
            if (const float d = p.f(1182); d > 0.0f) p.convert(1299, [d](float v) { return v / d; });
            if (p.i(1335) == 1337) bc.SetInt32(1335, DISPLAY_MODE_SLICES);
            if (p.i(1087) != 1092) bc.SetInt32(1087, DISPLAY_STYLE_DEFAULT);
            bc.SetBool(1316, false);
            [[fallthrough]];
        case 19: {
            p.set(1356, p.f(1147));
            p.set(1357, std::pow(2.0f, std::max(p.f(1148) - 1.0f, 0.0f)) * p.f(1147));
            float v, u;
            turbulence_scales(p, v, u);
            const float d = std::pow(2.0f, std::log(u / v) / std::log(2.0f));
            p.convert(1146, [d](float x) { return x / d; });
            p.set(1358, 0.5f);
        }
            [[fallthrough]];
        case 20:
            p.convert(1315, [](float v) { return v == 1.0f ? 10.0f : v; });
            for (Int32 id : {1202, 1324, 1203}) vector_to_gradient(bc, id);
            [[fallthrough]];
        case 21: {
            float v, u;
            turbulence_scales(p, v, u);
            const float w = p.f(OVOLUME_VOXEL_SIZE, 2.0f) * 0.01f;
            p.convert(1146, [u, v, w](float x) { return x * (u / v) * w; });
        }
            [[fallthrough]];
        case 22: {
            // The ignition becomes the burn curve's knots. One beyond single
            // precision would make knots that are no finite number, which no
            // scene holds: the step then leaves the burn curve, its channel
            // and its length as the container held them.
            const float ignition = p.f(1039);
            if (ignition > 0.0f &&
                unconverted.finite_or_noted(bc.GetFloat(1039), ignition,
                                            "the knots of the burn curve (" + UnconvertedValues::parameter(1370) + ")" +
                                                " made of " + UnconvertedValues::parameter(1039))) {
                RationalSpline curve;
                curve.add_knot(std::max(ignition - 0.001f, 0.0f), 0.0f, RationalSpline::MODE_DIFFERENCE,
                               RationalSpline::MODE_DIFFERENCE);
                curve.add_knot(ignition, 1.0f, RationalSpline::MODE_DIFFERENCE, RationalSpline::MODE_DIFFERENCE);
                store_spline(bc, 1370, 10092, curve, std::string(), op, false);
                bc.SetInt32(1369, 1098);
                p.set(1371, 0.0f);
            }
            for (Int32 id : {1012, 1132, 1206, 1244}) p.convert(id, [](float v) { return v / 0.01f; });
        }
            [[fallthrough]];
        case 23: {
            const float voxel = p.f(OVOLUME_VOXEL_SIZE);
            const float m = std::max(p.f(1357), std::max(p.f(1356), voxel));
            p.convert(1146, [voxel, m](float v) { return voxel / m * v / (voxel * 0.01f); });
            if (const BiasedSplineData* fire = get_biased_spline(bc, 1200)) {
                const BiasedSplineData copy = *fire;
                store_spline(bc, 1200, 10074, copy.curve, copy.channel, op, true);
            }
        }
            [[fallthrough]];
        case 24:
            p.convert(1279, [](float v) { return static_cast<float>(-int64_t(as_int32(v))); });
            [[fallthrough]];
        case 25: {
            for (Int32 id : {1392, 1379}) p.convert(id, [fps](float v) { return v / fps; });
            const float d = std::pow(2.0f, p.f(1402)) + p.f(1363);
            p.convert(1365, [fps, d](float v) { return v / fps / d; });
            p.set(1403, 0.0f);
        }
            [[fallthrough]];
        case 26:
        case 27: {
            const float d = std::max(p.f(OVOLUME_VOXEL_SIZE, 1.0f), 0.00001f) * 0.01f;
            p.convert(1347, [d](float v) { return v / d; }, 1.0f);
        }
            [[fallthrough]];
        case 28:
        case 29:
            if (p.f(1146) > 0.0f)
                show_message("Turbulence parameter change",
                             "This scene was saved with a previous version of Nimbrel. You may have to increase "
                             "your Turbulence intensity to compensate.");
            [[fallthrough]];
        case 30:
        case 31:
            p.scale(1005, 1.0f / fps);
            p.scale(1004, 1.0f / fps);
            [[fallthrough]];
        case 32:
        case 33:
            p.set(1428, 10.0f);
            [[fallthrough]];
        case 34:
        case 35: {
            const float q = p.f(OVOLUME_VOXEL_SIZE) * 0.01f;
            for (Int32 id : {1379, 1392}) p.convert(id, [q](float v) { return v / q; });
        }
            [[fallthrough]];
        case 36:
        case 37:
            if (bc.GetBool(1383) && p.i(1280) == 1284) bc.SetInt32(1280, ILLUMINATION_TRILINEAR);
            [[fallthrough]];
        default: break;
    }
    bc.SetInt32(OVOLUME_VERSION, CONTAINER_SCENE_VERSION);
    // The values now differ from the file's (a buoyancy of 60 may read
    // 2.5): the user learns why once, as the scene opens.
    if (stamp < CONTAINER_SCENE_VERSION) {
        const std::string text = "The container \"" + (op ? op->GetName().Utf8() : std::string()) +
                                 "\" was saved by an older version of the plug-in (version stamp " +
                                 std::to_string(stamp) + " in parameter 1151; this version writes " +
                                 std::to_string(CONTAINER_SCENE_VERSION) +
                                 "): its values were converted to this version's as the scene opened, so they "
                                 "differ from the file's; saving the scene keeps them";
        log_message(text, 1);
        console_notice(text);
    }
    unconverted.tell("The container \"" + (op ? op->GetName().Utf8() : std::string()) + "\"");
}

}  // namespace nbx
