// Descriptions a node extends at run time.

#include "nbxsdk/description.h"

// Keeps a node's run-time parameters in a list keyed by DescID, where setting a known id replaces
// its settings and group in place, and builds the default settings of a custom data type.
BaseContainer GetCustomDataTypeDefault(Int32 type) {
    BaseContainer bc;
    bc.SetInt32(DESC_CUSTOMGUI, type);
    bc.SetBool(DESC_ANIMATE, true);
    return bc;
}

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

// Hands out the stored settings themselves, so edits made through the pointer change the
// parameter.
BaseContainer* Description::GetParameterI(const DescID& id, void*) {
    for (Parameter& p : params_)
        if (p.id == id) return &p.settings;
    return nullptr;
}
