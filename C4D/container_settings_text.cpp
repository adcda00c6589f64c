// The container's part of a run's record: its simulation settings as text
// (every parameter of the groups that change what a frame holds: the domain
// and grid, the time, the channels, the advection, the turbulence and the
// channels' behaviour, and the velocity's caching, each by its number and
// its description's name) with the keys of the tracks on them, and its
// transform, since the grid follows it; then what the scene walk gives.
#include <map>
#include <string>
#include <vector>

#include "C4D/c4d_fluid_container.h"
#include "C4D/c4d_util.h"
#include "C4D/objects/c4d_sim_obj_group.h"
#include "C4D/run/scene_record.h"

namespace nbx {

namespace {

// The description's groups of the simulation's settings.
constexpr Int32 kFirstSimulationGroup = 1501;
constexpr Int32 kLastSimulationGroup = 1506;
// Outside them, and changing what a frame holds: whether it keeps the
// velocity.
constexpr Int32 kCacheVelocity = 1106;
// The range (how it is chosen, its first and its last frame) is kept apart
// in the record, as frame numbers: its last frame may be raised to go on
// beyond it, whichever setting raises it.
constexpr Int32 kTimeRange = 1250;
constexpr Int32 kStartTime = 1117;
constexpr Int32 kEndTime = 1217;
// The half-lives are the dissipations shown in seconds at the document's
// frame rate; the run reads the dissipations (and the frame rate, which
// the record keeps by its own name).
constexpr Int32 kFirstHalfLife = 1304;
constexpr Int32 kLastHalfLife = 1306;

}  // namespace

std::vector<SettingText> C4DFluidContainer::simulationSettingsText() {
    std::vector<SettingText> out;
    const BaseContainer* bc = data();
    if (!bc) return out;
    Description description;
    if (!description.LoadDescription(ID_FLUID_CONTAINER)) return out;
    std::map<Int32, std::string> names;
    for (const Description::Parameter& p : description.GetParameters()) {
        if (p.id.GetDepth() == 0) continue;
        const Int32 id = p.id[0].id;
        const Int32 group = p.group.GetDepth() > 0 ? p.group[0].id : 0;
        const bool simulation = group >= kFirstSimulationGroup && group <= kLastSimulationGroup;
        if ((!simulation && id != kCacheVelocity) || id == kTimeRange || id == kStartTime || id == kEndTime ||
            (id >= kFirstHalfLife && id <= kLastHalfLife))
            continue;
        const std::string name = std::to_string(id) + " " + p.settings.GetString(DESC_NAME).Utf8();
        names[id] = name;
        const GeData* v = bc->GetDataPointer(id);
        if (!v || v->GetType() == DA_NIL) continue;
        out.push_back(SettingText{id, name, value_text(*v)});
    }
    // What animates them: the values above are the scene's at the run's
    // start, the keys give them at every other time.
    if (const BaseObject* op = object()) {
        for (Int32 i = 0; i < op->GetCTrackCount(); ++i) {
            const CTrack* track = op->GetCTrack(i);
            if (track->GetDescriptionID().GetDepth() == 0) continue;
            const auto it = names.find(track->GetDescriptionID()[0].id);
            if (it != names.end())
                out.push_back(SettingText{it->first, it->second + " keys", track_text(*track->GetCurve())});
        }
    }
    return out;
}

std::vector<RecordItem> C4DFluidContainer::runRecordItems(SimObjGroupSet* groups) {
    std::vector<RecordItem> items;
    items.push_back(RecordItem{"settings", "", "", simulationSettingsText()});
    if (const BaseObject* op = object()) {
        const std::string name = op->GetName().Utf8();
        RecordItem place{"container", "the container " + name, name, {}};
        add_transform(place.entries, op);
        items.push_back(std::move(place));
    }
    if (auto* set = dynamic_cast<C4DSimObjGroupSet*>(groups)) add_scene_items(items, *set, object());
    return items;
}

}  // namespace nbx
