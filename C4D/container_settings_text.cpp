// The container's simulation settings as text, for the record a run keeps
// of what its frames were made with: every parameter of the groups that
// change what a frame holds (the domain and grid, the time, the channels,
// the advection, the turbulence and the channels' behaviour) and the
// velocity's caching, each by its number and its description's name.
#include <charconv>
#include <string>
#include <vector>

#include "C4D/c4d_fluid_container.h"
#include "C4D/c4d_util.h"
#include "C4D/ui/biased_spline_data.h"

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

std::string number_text(double v) {
    char buffer[32];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, v);
    return std::string(buffer, r.ptr);
}

// One line of text: a value with a line break in it would end the record's
// line early.
std::string one_line(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
}

std::string value_text(const GeData& v) {
    switch (v.GetType()) {
        case DA_BOOL: return v.GetBool() ? "1" : "0";
        case DA_LONG: return std::to_string(v.GetInt32());
        case DA_REAL: return number_text(v.GetFloat());
        case DA_TIME: return number_text(v.GetTime().Get()) + " s";
        case DA_VECTOR: {
            const Vector x = v.GetVector();
            return "(" + number_text(x.x) + ", " + number_text(x.y) + ", " + number_text(x.z) + ")";
        }
        case DA_STRING: return one_line(v.GetString().Utf8());
        case CUSTOMDATATYPE_BIASED_SPLINE: {
            const auto* spline = static_cast<const BiasedSplineData*>(v.GetCustomDataType(CUSTOMDATATYPE_BIASED_SPLINE));
            return spline ? "curve " + one_line(spline->curve.to_string()) : "curve none";
        }
        default: return "of type " + std::to_string(v.GetType());
    }
}

}  // namespace

std::vector<SettingText> C4DFluidContainer::simulationSettingsText() {
    std::vector<SettingText> out;
    const BaseContainer* bc = data();
    if (!bc) return out;
    Description description;
    if (!description.LoadDescription(ID_FLUID_CONTAINER)) return out;
    for (const Description::Parameter& p : description.GetParameters()) {
        if (p.id.GetDepth() == 0) continue;
        const Int32 id = p.id[0].id;
        const Int32 group = p.group.GetDepth() > 0 ? p.group[0].id : 0;
        const bool simulation = group >= kFirstSimulationGroup && group <= kLastSimulationGroup;
        if ((!simulation && id != kCacheVelocity) || id == kTimeRange || id == kStartTime || id == kEndTime)
            continue;
        const GeData* v = bc->GetDataPointer(id);
        if (!v || v->GetType() == DA_NIL) continue;
        out.push_back(SettingText{id, p.settings.GetString(DESC_NAME).Utf8(), value_text(*v)});
    }
    return out;
}

}  // namespace nbx
