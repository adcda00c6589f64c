#pragma once
// The parameters a scene file gives a plug-in's object or tag, against the
// description the node type shows. A scene names parameters by number, so
// a typing error ("1291" for "1219") or a value in another form ("2.5" for
// 2.5) would otherwise go unnoticed: the node reads an entry of another
// type as nothing (0, an empty link) and an unknown id not at all. An id
// the description does not know is kept, as a host keeps what it does not
// know, and earns a warning; a value of another type is refused. An int32
// that is none of its parameter's choices earns a warning too: the node
// would take it for none of them. A number outside its parameter's range
// earns a warning and is held to the range, as an edit is.

#include <map>
#include <optional>
#include <string>

#include <rapidjson/document.h>

#include "../internal.h"
#include "nbxsdk/hostapp.h"

namespace nbx::host::scene {

using DescribedParams = std::map<Int32, DescriptionResource::Param>;

// The descriptions of the node types of one scene, looked up once a type.
class NodeDescriptions {
public:
    // The parameters of node type `type` by id; null when the type has no
    // description (the host's plain objects, a plug-in not loaded).
    const DescribedParams* find(Int32 type);

private:
    std::map<Int32, std::optional<DescribedParams>> types_;
};

// The data type the reader makes of a JSON value (a plain integer becomes
// `hint` when that is DA_REAL), DA_NIL for null, 0 for a form the reader
// refuses anyway.
Int32 value_form(const rapidjson::Value& v, Int32 hint);

// Whether a value of data type `form` suits the parameter: its own type,
// one of its older types, a whole number for a float (the host's getters
// read either), or null. Parameters without a value (buttons, groups) take
// anything.
bool form_suits(const DescriptionResource::Param& param, Int32 form);

// The number a float parameter's range holds `v` to when `v` is outside it
// (not a number: the range's low end, or its high end when it has no low
// end); nothing when `v` is inside or the parameter has no range.
std::optional<Float> held_to_range(const DescriptionResource::Param& param, Float v);
// The range of a parameter: "0 to 1", "from 0", "up to 1".
std::string range_text(const DescriptionResource::Param& param);

// "\"/Container\" (type 1023131)": the node as a scene names it.
std::string node_text(const BaseList2D* node);
// "1219 (OVOLUME_VOXEL_SIZE)", or the number alone without a name.
std::string param_label(const DescriptionResource::Param& param);
// The type a parameter takes, with its JSON form: "a float (a number such as 2.5)".
std::string expected_text(const DescriptionResource::Param& param);
// What a value of data type `form` is: "a string", "a bool", ...
std::string form_text(Int32 form);

}  // namespace nbx::host::scene
