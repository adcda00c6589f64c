// Descriptions: loaded from the plug-ins' description resources, extended
// by nodes at run time.

#include "nbxsdk/description.h"

#include "nbxsdk/host.h"
#include "nbxsdk/hostapp.h"

// Builds the parameter lists that nodes show, each parameter with its settings and group. A
// resource is found by name or by node type, and load then lays its names, limits and choices over
// the defaults of each data type. Registered node types use the resource they name, while other
// types fall back to the host's own table, which knows the texture tag.
BaseContainer GetCustomDataTypeDefault(Int32 type) {
    BaseContainer bc;
    bc.SetInt32(DESC_CUSTOMGUI, type);
    bc.SetBool(DESC_ANIMATE, true);
    // A plug-in data type names its own GUI and whether it animates.
    if (CustomDataTypeClass* cls = nbx::host::DataTypeRegistry::find(type))
        nbx::host::call_plugin(nbx::host::plugin_call(cls, "GetDefaultProperties", type),
                               [&] { cls->GetDefaultProperties(bc); });
    return bc;
}

// Keeps ids unique: a known id gets new settings and group but keeps its place in the list. An
// empty id is refused.
Bool Description::SetParameter(const DescID& id, const BaseContainer& settings, const DescID& group) {
    if (id == DescID()) return false;
    for (Parameter& p : params_) {
        if (p.id == id) {
            p.settings = settings;
            p.group = group;
            return true;
        }
    }
    params_.push_back({id, settings, group});
    return true;
}

// The pointer leads into the stored entry, so writing through it changes the description. Fetch it
// again after adding parameters.
BaseContainer* Description::GetParameterI(const DescID& id, void*) {
    for (Parameter& p : params_)
        if (p.id == id) return &p.settings;
    return nullptr;
}

Bool Description::LoadDescription(const String& name) {
    nbx::host::DescriptionResource resource;
    if (!nbx::host::find_description_resource(name.Utf8(), &resource)) return false;
    load(resource);
    return true;
}

// Adds to what is already there instead of clearing it, so a resource can extend an existing
// description.
void Description::load(const nbx::host::DescriptionResource& resource) {
    for (const auto& p : resource.params) {
        const Int32 dtype = nbx::host::description_dtype(p.type);
        BaseContainer settings = GetCustomDataTypeDefault(dtype);
        settings.SetString(DESC_NAME, String(p.name));
        settings.SetString(DESC_SHORT_NAME, String(p.name));
        settings.SetBool(DESC_HIDE, false);
        // Limits are written only when the resource has them; otherwise whatever the data type's
        // defaults say stands.
        if (p.min) settings.SetFloat(DESC_MIN, *p.min);
        if (p.max) settings.SetFloat(DESC_MAX, *p.max);
        if (!p.cycle.empty()) {
            // Each choice is stored under its own value as the key, with the label as the string.
            BaseContainer cycle;
            for (const auto& [value, label] : p.cycle) cycle.SetString(value, String(label));
            settings.SetContainer(DESC_CYCLE, cycle);
        }
        // Group 0 means no group and becomes an empty id.
        SetParameter(DescID(DescLevel(p.id, dtype, 0)), settings,
                     p.group ? DescID(DescLevel(p.group, DTYPE_GROUP, 0)) : DescID());
    }
}

namespace {

// The host's own nodes that show parameters: the texture tag.
bool host_description(Int32 type, nbx::host::DescriptionResource* out) {
    if (type != Ttexture) return false;
    out->name = "Ttexture";
    out->params = {
        {1500, "group", "Texture tag", 0, ""},
        {TEXTURETAG_OFFSETX, "float", "TEXTURETAG_OFFSETX", 1500, ""},
        {TEXTURETAG_OFFSETY, "float", "TEXTURETAG_OFFSETY", 1500, ""},
        {TEXTURETAG_LENGTHX, "float", "TEXTURETAG_LENGTHX", 1500, ""},
        {TEXTURETAG_LENGTHY, "float", "TEXTURETAG_LENGTHY", 1500, ""},
        {TEXTURETAG_TILE, "bool", "TEXTURETAG_TILE", 1500, ""},
        {TEXTURETAG_SEAMLESS, "bool", "TEXTURETAG_SEAMLESS", 1500, ""},
    };
    return true;
}

}  // namespace

namespace nbx::host {

// The choices 0 "Off" and 1 without a label give "0 (Off), 1".
std::string choices_text(const std::vector<std::pair<Int32, std::string>>& cycle) {
    std::string s;
    for (const auto& [value, label] : cycle) {
        if (!s.empty()) s += ", ";
        s += std::to_string(value) + (label.empty() ? "" : " (" + label + ")");
    }
    return s;
}

// An empty list means the parameter is not restricted, so any value passes.
bool is_choice(const std::vector<std::pair<Int32, std::string>>& cycle, Int32 value) {
    if (cycle.empty()) return true;
    for (const auto& c : cycle)
        if (c.first == value) return true;
    return false;
}

// A registered type never reaches the host's table, even when it names no description.
bool node_description_resource(Int32 type, DescriptionResource* out) {
    if (const NodeType* t = NodeRegistry::find(type))
        return !t->description.empty() && find_description_resource(t->description, out);
    return host_description(type, out);
}

}  // namespace nbx::host

Bool Description::LoadDescription(Int32 type) {
    nbx::host::DescriptionResource resource;
    if (!nbx::host::node_description_resource(type, &resource)) return false;
    load(resource);
    return true;
}
