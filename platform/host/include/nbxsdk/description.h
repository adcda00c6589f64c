#pragma once
// Descriptions: the parameters a node shows, each with its settings
// (DESC_NAME, DESC_HIDE, ...) and the group it belongs to. A node's
// GetDDescription loads its description resource into the host's
// Description and may change settings or add parameters made at run time.

#include <vector>

#include "nbxsdk/containers.h"

namespace nbx::host {
struct DescriptionResource;
}

// The settings of a new parameter of a data type (DTYPE_LONG, ...): its
// type's defaults, the entry type under DESC_CUSTOMGUI.
BaseContainer GetCustomDataTypeDefault(Int32 type);

class Description {
public:
    struct Parameter {
        DescID id;   // one level; its dtype is the parameter's data type
        BaseContainer settings;
        DescID group;
    };

    // Adds the parameter (or replaces the settings of one with that id) in
    // `group`; false for an empty id.
    Bool SetParameter(const DescID& id, const BaseContainer& settings, const DescID& group);
    // The settings of a parameter (changes stick), or null.
    BaseContainer* GetParameterI(const DescID& id, void* unused = nullptr);
    const std::vector<Parameter>& GetParameters() const { return params_; }

    // Adds every parameter of a description resource a plug-in loaded
    // ("Ovolume"), in its order, each with DESC_NAME, DESC_HIDE false and a
    // number's limits as DESC_MIN and DESC_MAX;
    // false when no loaded resource has that name.
    Bool LoadDescription(const String& name);
    // The same for the description a node type was registered with, or
    // the host's own for its nodes that have one (the texture tag).
    Bool LoadDescription(Int32 type);

private:
    void load(const nbx::host::DescriptionResource& resource);
    std::vector<Parameter> params_;
};
