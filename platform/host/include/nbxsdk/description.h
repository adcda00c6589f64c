#pragma once
// Descriptions: the parameters a node shows, each with its settings
// (DESC_NAME, DESC_UNIT, ...) and the group it belongs to. A node's
// GetDDescription may add parameters made at run time.

#include <vector>

#include "nbxsdk/containers.h"

// The settings of a new parameter of a data type (DTYPE_LONG, ...): its
// type's defaults, the entry type under DESC_CUSTOMGUI.
BaseContainer GetCustomDataTypeDefault(Int32 type);

class Description {
public:
    struct Parameter {
        DescID id;
        BaseContainer settings;
        DescID group;
    };

    // Adds the parameter (or replaces the settings of one with that id) in
    // `group`; false for an empty id.
    Bool SetParameter(const DescID& id, const BaseContainer& settings, const DescID& group);
    // The settings of a parameter, or null.
    BaseContainer* GetParameterI(const DescID& id, void* unused = nullptr);
    const std::vector<Parameter>& GetParameters() const { return params_; }

private:
    std::vector<Parameter> params_;
};
