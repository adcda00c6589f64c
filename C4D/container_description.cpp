// How the attribute manager shows the container: which parameters are
// hidden for the chosen modes, the cache information computed just before
// it is read, and which parameters can be edited.

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "C4D/c4d_fluid_container.h"
#include "Core/io/cache_frame_guard.h"
#include "Core/io/simulation_cache.h"
#include "Core/util/common/constants.h"
#include "Core/util/system/entry_guard.h"
#include "Core/util/common/text_util.h"

namespace nbx {
namespace {

#if NBX_SDK_API < 2023000
// The world preference the viewport sets while it draws.
constexpr Int32 WORLD_PREFS_DRAWING = 1008;

// The entry may be stored as an integer or as a boolean, so its type picks the getter; a missing
// entry counts as off.
bool world_flag(Int32 id) {
    const GeData* v = GetWorldContainerInstance()->GetDataPointer(id);
    if (!v) return false;
    return v->GetType() == DA_LONG ? v->GetInt32() != 0 : v->GetBool();
}
#endif

// An id the description lacks is skipped without an error, so the description has to be loaded
// before these calls can have an effect.
void set_hidden(Description* description, Int32 id, bool hidden) {
    if (BaseContainer* settings = description->GetParameterI(DescLevel(id)))
        settings->SetBool(DESC_HIDE, hidden);
}

void set_hidden(Description* description, std::initializer_list<Int32> ids, bool hidden) {
    for (Int32 id : ids) set_hidden(description, id, hidden);
}

// Only the first level of the id is compared, so an id that reaches into a part of the parameter
// matches too; an empty id matches nothing.
bool matches(const DescID& id, Int32 p) { return id.GetDepth() > 0 && id[0].id == p; }

// The three settings tests of the enabling table.
struct Reader {
    const BaseContainer& bc;
    bool on(Int32 p, bool fallback = false) const { return bc.GetBool(p, fallback); }
    Int32 choice(Int32 p, Int32 fallback = 0) const { return bc.GetInt32(p, fallback); }
    // Compared in single precision; not-a-number is not above 0.
    bool positive(Int32 p) const { return static_cast<float>(bc.GetFloat(p, 0.0)) > 0.0f; }
};

// Enabled or not by the first row of the table that names the parameter;
// parameters in no row keep the host's answer.
enum class Enabling { Enabled, Disabled, Host };

// Rows are tested from top to bottom and the first that names `id` returns, so an id placed in two
// rows obeys only the upper one. The answer depends on nothing but `id` and the stored settings,
// which are not changed here.
Enabling table_enabling(Int32 id, const BaseContainer& bc) {
    const Reader r{bc};
    auto in = [id](std::initializer_list<Int32> ids) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };
    auto answer = [](bool on) { return on ? Enabling::Enabled : Enabling::Disabled; };
    // The fallbacks differ: an unset smoke channel reads as 1097, an unset fire channel as none.
    // Without a stored fire channel, each row that needs `fire` is therefore disabled.
    const bool smoke = r.choice(OVOLUME_SMOKE_CHANNEL, 1097) != CHANNEL_CHOICE_NONE;
    const bool fire = r.choice(OVOLUME_FIRE_CHANNEL, CHANNEL_CHOICE_NONE) != CHANNEL_CHOICE_NONE;
    const Int32 display = r.choice(OVOLUME_DISPLAY_MODE);
    const bool gradient_colors = r.choice(OVOLUME_DISPLAY_COLORS) == DISPLAY_COLORS_GRADIENT;
    const Int32 illumination = r.choice(OVOLUME_ILLUMINATION);
    const bool scattering = illumination != 1284 && illumination != 1355 && smoke;

    if (id == OVOLUME_CACHE_TEMPERATURE) return answer(r.on(OVOLUME_SIM_TEMPERATURE));
    if (id == OVOLUME_CACHE_DENSITY) return answer(r.on(OVOLUME_SIM_DENSITY));
    if (id == OVOLUME_CACHE_FUEL) return answer(r.on(OVOLUME_SIM_FUEL));
    if (id == OVOLUME_CACHE_BURN) return answer(r.on(OVOLUME_SIM_BURN));
    if (in({1228, 1298, 1229, 1230, 1231, 1232, 1257})) return Enabling::Disabled;
    // 1118 counts as on when unset, so these two stay locked until it is explicitly switched off.
    if (in({1119, 1120})) return answer(!r.on(1118, true));
    if (id == 1366) return answer(r.positive(1365));
    if (id == 1421) return answer(r.positive(1003));
    if (id == 1422) return answer(r.positive(1003) && r.choice(1421) != CHANNEL_CHOICE_NONE);
    if (in({1147, 1356, 1357, 1358, 1148, 1261, 1149, 1150, 1321})) return answer(r.positive(1146));
    if (id == 1322) return answer(r.positive(1146) && r.choice(1321) != CHANNEL_CHOICE_NONE);
    // 1315 needs 1123 alone. 1268, 1267, 1269 and 1270 below need 1123 as well as the switch of
    // their own group (1108, 1107, 1109 or 1110), which is why they have rows apart from those
    // groups.
    if (id == 1315) return answer(r.on(1123));
    if (in({1013, 1305, 1012, 1005, 1122})) return answer(r.on(1108));
    if (id == 1268) return answer(r.on(1108) && r.on(1123));
    if (in({1015, 1304, 1132, 1004, 1121})) return answer(r.on(1107));
    if (id == 1267) return answer(r.on(1107) && r.on(1123));
    if (in({1063, 1206, 1289, 1205, 1369, 1011, 1014, 1010})) return answer(r.on(1109));
    if (id == 1269) return answer(r.on(1109) && r.on(1123));
    if (in({1370, 1371})) return answer(r.on(1109) && r.choice(1369) != CHANNEL_CHOICE_NONE);
    if (in({1372, 1244, 1040, 1306, 1375})) return answer(r.on(1110));
    if (id == 1270) return answer(r.on(1110) && r.on(1123));
    if (id == 1420) return answer(!gradient_colors);
    // With gradient colours the stored value of 1420 is ignored, as the row above has locked it;
    // otherwise 1420 switched on locks these two.
    if (in({1347, 1090})) return answer(gradient_colors || !r.on(1420));
    if (id == 1237) return answer(display != 1336 && gradient_colors);
    // 1237 counts as on when unset, so even with gradient colours and a display mode other than
    // 1336 these three open only once 1237 is stored as off.
    if (in({1140, 1141, 1139})) return answer(display != 1336 && gradient_colors && !r.on(1237, true));
    if (id == 1089) return answer(display != 1336);
    if (in({1087, 1088})) return answer(display == 1338);
    if (in({1339, 1340, 1341})) return answer(display == 1337);
    if (in({1201, 1154, 1155, 1156, 1157, 1158, 1017, 1333, 1271, 1202, 1324, 1203, 1018, 1204, 1280, 1016, 1378,
            1379, 1380, 1381, 1382, 1410}))
        return answer(smoke);
    // The smoke channel is read again with none as its fallback, so an unset channel disables this
    // pair; `smoke` above falls back to 1097 instead.
    if (in({1401, 1400}))
        return answer(r.choice(OVOLUME_SMOKE_CHANNEL, CHANNEL_CHOICE_NONE) != CHANNEL_CHOICE_NONE &&
                      r.choice(1399, CHANNEL_CHOICE_NONE) != CHANNEL_CHOICE_NONE);
    // Illumination 1284 locks 1367 and the scattering rows below but leaves 1020 open; 1355 locks
    // them all.
    if (id == 1020) return answer(smoke && illumination != 1355);
    if (id == 1367) return answer(smoke && illumination != 1355 && illumination != 1284);
    if (id == 1383) return answer(scattering);
    // 1383 can still be stored as on while its own row is locked, so `scattering` is tested again
    // here.
    if (in({1384, 1385, 1386, 1387, 1388})) return answer(r.on(1383) && scattering);
    if (in({1200, 1042, 1182, 1303, 1272, 1334, 1178, 1170, 1181, 1390, 1391, 1392, 1393, 1394, 1395}))
        return answer(fire);
    if (id == 1409) return answer(r.on(1408));
    if (in({1041, 1273})) return answer(fire && r.choice(1170, CHANNEL_CHOICE_NONE) != CHANNEL_CHOICE_NONE);
    if (id == 1037) return answer(fire && r.choice(1178, FIRE_COLOR_GRADIENT) == FIRE_COLOR_GRADIENT);
    if (in({1265, 1127, 1234, 1300, 1301, 1302, 1299, 1403, 1293}))
        return answer(fire && r.choice(1178, FIRE_COLOR_GRADIENT) == FIRE_COLOR_BLACKBODY);
    if (in({1065, 1066})) return answer(r.on(1138));
    return Enabling::Host;
}

}  // namespace

CacheInfoTexts cache_info_texts(const IntBox& box, double seconds, int64_t frame) {
    const bool empty = box.empty();
    // Both bounds belong to the box, hence the added 1: from -2 to 3 is 6 cells. They are widened
    // to 64 bits before the subtraction, so a span beyond the 32-bit range does not wrap.
    const int64_t nx = empty ? 0 : int64_t(box.max.x) - box.min.x + 1;
    const int64_t ny = empty ? 0 : int64_t(box.max.y) - box.min.y + 1;
    const int64_t nz = empty ? 0 : int64_t(box.max.z) - box.min.z + 1;
    CacheInfoTexts t;
    // An empty box reads 0x0x0 but still shows its minimum corner as the position.
    t.cells = std::to_string(nx) + "x" + std::to_string(ny) + "x" + std::to_string(nz) + " (" +
              format_si(static_cast<uint64_t>(nx * ny * nz), "V", 2) + ") at (" + std::to_string(box.min.x) + "," +
              std::to_string(box.min.y) + "," + std::to_string(box.min.z) + ")";
    t.time = format_duration(seconds, DURATION_MINUTES | DURATION_SECONDS | DURATION_MILLISECONDS |
                                          DURATION_LETTERS | DURATION_SKIP_ZERO);
    t.frame = std::to_string(frame);
    return t;
}

// Loads the node's description, sets the hide flags from the container's current modes and hands
// the result to the base class. This decides only what is shown; GetDEnabling decides what can be
// edited, so a parameter tied to a mode may need a change in both.
Bool C4DFluidContainer::GetDDescription(GeListNode* node, Description* description, Int32& flags) {
    return guard_entry("C4DFluidContainer::GetDDescription()", Bool(false), [&]() -> Bool {
        if (isProxy()) {
            // A proxy shows none of the container's own parameters.
            Description empty;
            // The flag tells the base class that a description is already in place, so that it
            // does not load the container's own parameters.
            flags |= DESCFLAGS_DESC_LOADED;
            return ObjectData::GetDDescription(node, &empty, flags);
        }
        if (!description || !description->LoadDescription(node->GetType())) return false;
        const BaseContainer* bc = static_cast<BaseList2D*>(node)->GetDataInstance();
        const Int32 color_mode = bc->GetInt32(OVOLUME_FIRE_COLOR_MODE, FIRE_COLOR_BLACKBODY);
        const Int32 display = bc->GetInt32(OVOLUME_DISPLAY_MODE, 0);
        const Int32 burn_mode = bc->GetInt32(OVOLUME_BURN_DISSIPATION_MODE, 0);
        const bool gradient = color_mode == FIRE_COLOR_GRADIENT;
        // The same nine ids share a row in table_enabling, so an id added to one list belongs in
        // the other too.
        set_hidden(description, {1265, 1127, 1234, 1300, 1301, 1302, 1299, 1403, 1293}, gradient);
        set_hidden(description, {1037, 1042}, !gradient);
#if NBX_SDK_API >= 2023000
        set_hidden(description, {1351, 1352}, true);
#else
        set_hidden(description, {1351, 1352}, world_flag(WORLD_PREFS_DRAWING));
#endif
        // Shows all eight again whatever an earlier mode hid. It has to come before the test of
        // 1353 below, which it would otherwise undo.
        set_hidden(description, {1089, 1237, 1139, 1140, 1141, 1090, 1335, 1353}, false);
        set_hidden(description, {1087, 1088}, display != 1338);
        set_hidden(description, {1346, 1347}, display != DISPLAY_MODE_SLICES);
        set_hidden(description, 1353, display == 1336);
        set_hidden(description, {1040, 1306}, burn_mode == BURN_FADE_LINEAR);
        set_hidden(description, 1375, burn_mode != BURN_FADE_LINEAR);
        // Only an autosave's file holds it, and only until it is opened.
        set_hidden(description, OVOLUME_AUTOSAVE_MARK, true);
        for (Int32 id : {1037, 1202, 1324, 1203})
            if (BaseContainer* settings = description->GetParameterI(DescLevel(id)))
                settings->SetInt32(DESC_GRADIENT_SETTING, 1);
        flags |= DESCFLAGS_DESC_LOADED;
        return ObjectData::GetDDescription(node, description, flags);
    });
}

// Writes fresh values into the container and then lets the base class read the parameter from
// there, so a mere read can change stored data. Parameters other than the cache information and
// the two times pass straight through.
Bool C4DFluidContainer::GetDParameter(GeListNode* node, const DescID& id, GeData& t_data, Int32& flags) {
    BaseContainer* bc = static_cast<BaseList2D*>(node)->GetDataInstance();
    BaseDocument* doc = node->GetDocument();
    // A cache that cannot be read shows no information; the host reads on.
    guard_entry("C4DFluidContainer::GetDParameter()", [&] {
        if (bc && doc) {
            // Only a read of this one parameter looks up the frame. It also stores the time, the
            // frame number and the field flags, so those read back as the last such read left
            // them.
            if (matches(id, OVOLUME_CACHE_INFO)) {
                std::shared_ptr<SimulationCache> cache;
                simulationCache(cache, false);
                // Stays false when there is no cache, no guard or no loaded frame; the three texts
                // are then emptied so that no earlier frame's details remain.
                bool shown = false;
                if (cache) {
                    seqcache::Handle handle = cache->sequence_cache().get(container_frame_at_time(doc, *bc));
                    std::shared_ptr<CacheFrameGuard> guard = handle.get<CacheFrameGuard>();
                    if (guard && guard->is_loaded()) {
                        bc->SetBool(OVOLUME_CACHE_INFO_VELOCITY, guard->has_field(ChannelNames::velocity_u) &&
                                                                     guard->has_field(ChannelNames::velocity_v) &&
                                                                     guard->has_field(ChannelNames::velocity_w));
                        bc->SetBool(OVOLUME_CACHE_INFO_DENSITY, guard->has_field(ChannelNames::density));
                        bc->SetBool(OVOLUME_CACHE_INFO_TEMPERATURE, guard->has_field(ChannelNames::temperature));
                        bc->SetBool(OVOLUME_CACHE_INFO_FUEL, guard->has_field(ChannelNames::fuel));
                        bc->SetBool(OVOLUME_CACHE_INFO_BURN, guard->has_field(ChannelNames::burn));
                        const CacheInfoTexts t =
                            cache_info_texts(guard->bbox(), guard->time_seconds(), guard->frame_time().frame);
                        bc->SetString(OVOLUME_CACHE_INFO, String(t.cells));
                        bc->SetString(OVOLUME_CACHE_INFO_TIME, String(t.time));
                        bc->SetString(OVOLUME_CACHE_INFO_FRAME, String(t.frame));
                        shown = true;
                    }
                    // The read handle goes before the call returns.
                }
                if (!shown) {
                    bc->SetString(OVOLUME_CACHE_INFO, String());
                    bc->SetString(OVOLUME_CACHE_INFO_TIME, String());
                    bc->SetString(OVOLUME_CACHE_INFO_FRAME, String());
                }
            } else if (matches(id, OVOLUME_START_TIME) || matches(id, OVOLUME_END_TIME)) {
                // The times shown follow the chosen range until the user edits them.
                const Int32 mode = bc->GetInt32(OVOLUME_TIME_RANGE, TIME_RANGE_PREVIEW);
                // A mode that is neither preview nor document writes nothing, which leaves the
                // user's own times in place; an unset mode counts as preview.
                if (mode == TIME_RANGE_PREVIEW) {
                    bc->SetTime(OVOLUME_START_TIME, doc->GetLoopMinTime());
                    bc->SetTime(OVOLUME_END_TIME, doc->GetLoopMaxTime());
                } else if (mode == TIME_RANGE_DOCUMENT) {
                    bc->SetTime(OVOLUME_START_TIME, doc->GetMinTime());
                    bc->SetTime(OVOLUME_END_TIME, doc->GetMaxTime());
                }
            }
        }
    });
    return ObjectData::GetDParameter(node, id, t_data, flags);
}

// Asks in a fixed order: a proxy locks every parameter, then the first matching row of
// table_enabling decides, and an id in no row goes to the base class. The row is looked up by the
// id's first level, so the parts of a parameter share its answer.
Bool C4DFluidContainer::GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data, Int32 flags,
                                     const BaseContainer* itemdesc) {
    // A failure leaves the parameter editable, as the host's own answer.
    return guard_entry("C4DFluidContainer::GetDEnabling()", Bool(true), [&]() -> Bool {
        if (isProxy()) return false;
        const BaseContainer* bc = static_cast<BaseList2D*>(node)->GetDataInstance();
        if (bc && id.GetDepth() > 0) {
            const Enabling e = table_enabling(id[0].id, *bc);
            if (e != Enabling::Host) return e == Enabling::Enabled;
        }
        return ObjectData::GetDEnabling(node, id, t_data, flags, itemdesc);
    });
}

}  // namespace nbx
