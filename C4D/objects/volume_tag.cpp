/*
 * Defines the emitter tag's defaults, its panel behaviour and the conversion of settings saved by
 * older scenes. The settings live in the tag's host container, not in the class, so the methods
 * read and write them there by parameter id. The host enters through Message, whose body reacts to
 * edits, loading, saving and icon requests; loading leads to upgradeParameters, which raises the
 * stored version stamp step by step to the current one.
 */
#include "C4D/objects/volume_tag.h"

#include <algorithm>

#include "C4D/ui/biased_spline_data.h"
#include "C4D/c4d_fluid_container.h"
#include "C4D/c4d_util.h"
#include "C4D/unconverted_values.h"
#include "Core/util/common/constants.h"
#include "Core/util/system/entry_guard.h"

namespace nbx {
namespace {

float f32(double v) { return static_cast<float>(v); }

// Multiplies a float parameter by `factor` in single precision: every key of
// its animation track when it has one with keys, else its static value. A
// value the product leaves no finite number keeps its old value, noted in
// `unconverted`.
void scale_float_parameter(BaseTag* tag, Int32 id, float factor, float absent, bool keys_too, Int32 fps,
                           UnconvertedValues& unconverted) {
    // A track with keys takes the change on its keys alone, and the static value stays as it was.
    // A track without a curve or without keys falls through to the static value.
    if (keys_too) {
        if (CTrack* track = tag->FindCTrack(DescID(id))) {
            CCurve* curve = track->GetCurve();
            if (curve && curve->GetKeyCount() > 0) {
                for (Int32 i = 0; i < curve->GetKeyCount(); ++i) {
                    CKey* key = curve->GetKey(i);
                    const Float old = key->GetValue();
                    key->SetValue(curve, unconverted.keep_finite(old, f32(old) * factor,
                                                                 UnconvertedValues::key(id, *key, fps)));
                }
                return;
            }
        }
    }
    BaseContainer* bc = tag->GetDataInstance();
    // A missing value is read as `absent` and then stored scaled, so the parameter exists
    // afterwards. With `absent` 1.0 and a factor of 0.04, 0.04 is written.
    const Float old = bc->GetFloat(id, absent);
    bc->SetFloat(id, unconverted.keep_finite(old, f32(old) * factor, UnconvertedValues::parameter(id)));
}

// Scales the three components separately, so one that would not stay finite keeps its old value
// while the others are still converted. A missing vector counts as zero, and only the static value
// is touched.
void scale_vector_parameter(BaseContainer* bc, Int32 id, float factor, UnconvertedValues& unconverted) {
    const Vector v = bc->GetVector(id, Vector());
    const Float old[3] = {v.x, v.y, v.z};
    Float scaled[3];
    for (int a = 0; a < 3; ++a)
        scaled[a] = unconverted.keep_finite(old[a], f32(old[a]) * factor,
                                            std::string(1, "xyz"[a]) + " of " + UnconvertedValues::parameter(id));
    bc->SetVector(id, Vector(scaled[0], scaled[1], scaled[2]));
}

// The tag's registration flags.
constexpr Int32 kTagInfo = 11;

}  // namespace

bool registerVolumeTag() {
    const String name = GeLoadString(10004);
    if (!name.Content()) return true;
    BaseBitmap* icon = load_plugin_icon("icon_emitter.png");
    const Bool ok = RegisterTagPlugin(ID_VOLUME_TAG, name, kTagInfo, &VolumeTag::Alloc, String("Tvolume"), icon, 0);
    BaseBitmap::Free(icon);
    return ok;
}

Bool VolumeTag::Init(GeListNode* node) {
    BaseContainer* bc = static_cast<BaseTag*>(node)->GetDataInstance();
    bc->SetBool(TVOLUME_ENABLED, true);
    // A new tag carries the current stamp, so upgradeParameters finds nothing to convert in it.
    bc->SetInt32(TVOLUME_VERSION, TVOLUME_CURRENT_VERSION);
    bc->SetFloat(TVOLUME_GROUP_VALUE_1045, 0.0);
    bc->SetLink(TVOLUME_TEXTURE, nullptr);
    bc->SetFloat(TVOLUME_DENSITY, 0.0);
    bc->SetFloat(TVOLUME_TEMPERATURE, 0.0);
    bc->SetFloat(TVOLUME_FUEL, 0.0);
    bc->SetFloat(TVOLUME_BURN, 0.0);
    bc->SetInt32(TVOLUME_DENSITY_MODE, TVOLUME_MODE_MAX);
    bc->SetInt32(TVOLUME_TEMPERATURE_MODE, TVOLUME_MODE_MAX);
    bc->SetInt32(TVOLUME_FUEL_MODE, TVOLUME_MODE_MAX);
    bc->SetInt32(TVOLUME_BURN_MODE, TVOLUME_MODE_MAX);
    bc->SetFloat(TVOLUME_PARTICLE_VELOCITY, 0.0);
    bc->SetFloat(TVOLUME_FORCE, 0.0);
    bc->SetVector(TVOLUME_VELOCITY, Vector(0.0, 0.0, 0.0));
    bc->SetFloat(TVOLUME_DIVERGENCE, 0.0);
    bc->SetBool(TVOLUME_SOLID, false);
    bc->SetInt32(TVOLUME_TEXTURE_CHANNEL, TVOLUME_TEXTURE_NONE);
    bc->SetBool(TVOLUME_USE_VERTEX_MAP, false);
    bc->SetFloat(TVOLUME_THICKNESS, 2.0);
    bc->SetBool(TVOLUME_FILL, false);
    bc->SetInt32(TVOLUME_PARTICLE_WEIGHT, TVOLUME_WEIGHT_NONE);
    RationalSpline line;
    line.add_knot(0.0f, 0.0f, RationalSpline::MODE_DIFFERENCE, RationalSpline::MODE_DIFFERENCE);
    line.add_knot(1.0f, 1.0f, RationalSpline::MODE_DIFFERENCE, RationalSpline::MODE_DIFFERENCE);
    set_biased_spline(*bc, TVOLUME_PARTICLE_WEIGHT_CURVE,
                      BiasedSplineData(GeLoadString(10078), line, std::string(), static_cast<BaseList2D*>(node),
                                       0.0, 0.0, 1.0, 1.0, false, false));
    return true;
}

Bool VolumeTag::GetBubbleHelp(GeListNode*, String& str) {
    str = GeLoadString(10005);
    return true;
}

Bool VolumeTag::GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data, Int32 flags,
                             const BaseContainer* itemdesc) {
    // Without a level there is no id[0] to read, so the base class decides.
    if (id.GetDepth() < 1) return TagData::GetDEnabling(node, id, t_data, flags, itemdesc);
    const BaseContainer* bc = static_cast<BaseTag*>(node)->GetDataInstance();
    const Int32 pid = id[0].id;
    // The on switch is exempt; otherwise a switched-off tag could not be switched on again from
    // its panel. A missing switch counts as on.
    if (pid != TVOLUME_ENABLED && !bc->GetBool(TVOLUME_ENABLED, true)) return false;
    // Obstacles neither fill nor hand particle velocity to the fluid.
    if ((pid == TVOLUME_PARTICLE_VELOCITY || pid == TVOLUME_FILL) && bc->GetBool(TVOLUME_SOLID, false))
        return false;
    if (pid == TVOLUME_PARTICLE_WEIGHT_CURVE &&
        bc->GetInt32(TVOLUME_PARTICLE_WEIGHT, TVOLUME_WEIGHT_NONE) == TVOLUME_WEIGHT_NONE)
        return false;
    return TagData::GetDEnabling(node, id, t_data, flags, itemdesc);
}

Bool VolumeTag::Message(GeListNode* node, Int32 type, void* data) {
    return guard_entry("VolumeTag::Message()", Bool(true), [&] { return message(node, type, data); });
}

Bool VolumeTag::message(GeListNode* node, Int32 type, void* data) {
    auto* tag = static_cast<BaseTag*>(node);
    switch (type) {
        case MSG_DESCRIPTION_CHECKUPDATE: {
            auto* d = static_cast<DescriptionCheckUpdate*>(data);
            // The containers' status lines say whether any tag is an obstacle.
            if (d && d->descid && d->descid->GetDepth() > 0 &&
                (*d->descid)[0].id == TVOLUME_SOLID) {
                walk_document(tag->GetDocument(), [](BaseObject* op) {
                    if (!op->IsInstanceOf(ID_FLUID_CONTAINER)) return;
                    if (auto* c = op->GetNodeData<C4DFluidContainer>()) c->updateStatusLine();
                });
            }
            break;
        }
        case MSG_DOCUMENTINFO: {
            auto* d = static_cast<DocumentInfoData*>(data);
            if (!d) break;
            if (d->type == MSG_DOCUMENTINFO_TYPE_LOAD) {
                BaseDocument* doc = tag->GetDocument();
                // The tag's own document comes first; the one carried by the message stands in
                // when the tag has none. The conversion needs a document for the frame rate and
                // for finding the containers.
                upgradeParameters(doc ? doc : d->doc);
            } else if (d->type == MSG_DOCUMENTINFO_TYPE_SAVE_BEFORE) {
                // With the current stamp the next load enters the upgrade switch at its default
                // branch, so converted values are not scaled a second time.
                tag->GetDataInstance()->SetInt32(TVOLUME_VERSION, TVOLUME_CURRENT_VERSION);
            }
            break;
        }
        case MSG_GETCUSTOMICON: {
            // Loaded at every request, so the icon follows the on switch.
            auto* d = static_cast<GetCustomIconData*>(data);
            // Each early exit leaves `filled` untouched; it is set only once the bitmap has loaded
            // and the rectangle covers it fully.
            if (!d || !d->dat || !d->dat->bmp) break;
            const char* file = tag->GetDataInstance()->GetBool(TVOLUME_ENABLED, true) ? "icon_emitter.png"
                                                                                      : "icon_emitter_inactive.png";
            if (d->dat->bmp->Init(GeGetPluginPath() + Filename("res") + Filename(file)) != IMAGERESULT_OK) break;
            d->dat->x = 0;
            d->dat->y = 0;
            d->dat->w = d->dat->bmp->GetBw();
            d->dat->h = d->dat->bmp->GetBh();
            d->filled = true;
            break;
        }
        default: break;
    }
    return true;
}

// Upgrades in place, one stamp at a time: the switch enters at the stored stamp and falls through
// every later step, so a tag at 3 runs steps 3, 4 and 5. The steps must keep their order, as later
// ones scale the results of earlier ones and each stamp describes the state reached so far.
void VolumeTag::upgradeParameters(BaseDocument* doc) {
    auto* tag = static_cast<BaseTag*>(Get());
    if (!tag || !doc) return;
    BaseContainer* bc = tag->GetDataInstance();
    // A tag without a stamp counts as the oldest, 1. Stamps outside 1 to the current version leave
    // the tag unchanged, since no step here matches them.
    const Int32 stamp = bc->GetInt32(TVOLUME_VERSION, 1);
    if (stamp < 1 || stamp > TVOLUME_CURRENT_VERSION) return;
    const Int32 fps = doc->GetFps();
    // Rates were stored per second before stamp 2 and per frame since; a
    // document without a frame rate cannot say how to convert them.
    if (fps <= 0) return;
    // At 25 frames per second this is 0.04, so a density of 50 per second becomes 2 per frame.
    const float per_frame = f32(1.0 / fps);
    UnconvertedValues unconverted;
    switch (stamp) {
        case 1:
            for (Int32 id : {TVOLUME_DENSITY, TVOLUME_TEMPERATURE, TVOLUME_FUEL})
                scale_float_parameter(tag, id, per_frame, 1.0f, true, fps, unconverted);
            bc->SetInt32(TVOLUME_VERSION, 2);
            [[fallthrough]];
        case 2:
            scale_float_parameter(tag, TVOLUME_DIVERGENCE, per_frame, 1.0f, true, fps, unconverted);
            bc->SetInt32(TVOLUME_VERSION, 3);
            [[fallthrough]];
        case 3:
            // Once per container of the document, as old scenes were converted.
            walk_document(doc, [&](BaseObject* op) {
                if (!op->IsInstanceOf(ID_FLUID_CONTAINER)) return;
                const BaseContainer* cd = op->GetDataInstance();
                // The factor is 0.01 over the stored scale: a scale of 0.01 gives 1 and changes
                // nothing, 0.1 gives 0.1. With several containers the factors multiply, since each
                // visit starts from the values the previous one wrote; with none, only the stamp
                // moves on.
                const float k = f32(0.01 / f32(cd->GetFloat(OVOLUME_LEGACY_SCALE, 0.01)));
                const float voxel = f32(cd->GetFloat(OVOLUME_VOXEL_SIZE, 0.1));
                const Float thickness = bc->GetFloat(TVOLUME_THICKNESS, 2.0);
                // Raises the thickness to at least a voxel's diagonal: a voxel size of 0.1 needs
                // about 0.173, so 2 stays, while a size of 2 lifts it to about 3.46. Over several
                // containers the largest voxel decides, in whatever order they are visited.
                bc->SetFloat(TVOLUME_THICKNESS,
                             unconverted.keep_finite(thickness, std::max(f32(thickness), f32(voxel * SQRT3)),
                                                     UnconvertedValues::parameter(TVOLUME_THICKNESS)));
                scale_float_parameter(tag, TVOLUME_FORCE, k, 0.0f, false, fps, unconverted);
                scale_vector_parameter(bc, TVOLUME_VELOCITY, k, unconverted);
            });
            bc->SetInt32(TVOLUME_VERSION, 4);
            [[fallthrough]];
        case 4:
            scale_float_parameter(tag, TVOLUME_DIVERGENCE, per_frame, 0.0f, false, fps, unconverted);
            bc->SetInt32(TVOLUME_VERSION, 5);
            [[fallthrough]];
        case 5:
            // Force and velocity grow by 100 in their static values only, so a velocity component
            // of 0.5 becomes 50. The stamp for this step is written by the default branch below.
            scale_float_parameter(tag, TVOLUME_FORCE, 100.0f, 0.0f, false, fps, unconverted);
            scale_vector_parameter(bc, TVOLUME_VELOCITY, 100.0f, unconverted);
            [[fallthrough]];
        default:
            bc->SetInt32(TVOLUME_VERSION, TVOLUME_CURRENT_VERSION);
            break;
    }
    // Used only to name the object in the report; a tag without an object is reported with an
    // empty name.
    const BaseObject* owner = tag->GetObject();
    unconverted.tell("The emitter tag on \"" + (owner ? owner->GetName().Utf8() : std::string()) + "\"");
}

void for_each_volume_tag(BaseDocument* doc, const std::function<void(BaseTag*)>& visit) {
    walk_document(doc, [&](BaseObject* op) {
        if (BaseTag* tag = op->GetTag(ID_VOLUME_TAG)) visit(tag);
    });
}

}  // namespace nbx
