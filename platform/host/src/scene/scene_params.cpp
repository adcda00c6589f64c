// Scene parameters against the descriptions of their nodes.

#include "scene_params.h"

#include <cmath>
#include <cstring>

namespace nbx::host::scene {

// Looks each type up once and keeps the result, including a failed lookup: a type without a
// description is stored as an empty optional, so later calls return null without asking again. A
// type that has a description but no parameters gives a pointer to an empty map, not null.
const DescribedParams* NodeDescriptions::find(Int32 type) {
    auto it = types_.find(type);
    if (it == types_.end()) {
        std::optional<DescribedParams> params;
        DescriptionResource resource;
        if (node_description_resource(type, &resource)) {
            params.emplace();
            for (DescriptionResource::Param& p : resource.params) (*params)[p.id] = std::move(p);
        }
        it = types_.emplace(type, std::move(params)).first;
    }
    return it->second ? &*it->second : nullptr;
}

// Classifies a JSON value by its shape alone and returns 0 for a shape it does not recognise. The
// hint matters only for numbers: 2 is DA_REAL when the hint is DA_REAL and DA_LONG otherwise,
// while 2.5 is DA_REAL under either.
Int32 value_form(const rapidjson::Value& v, Int32 hint) {
    switch (v.GetType()) {
        case rapidjson::kNullType: return DA_NIL;
        case rapidjson::kFalseType:
        case rapidjson::kTrueType: return DA_BOOL;
        case rapidjson::kNumberType: return v.IsDouble() || hint == DA_REAL ? DA_REAL : DA_LONG;
        case rapidjson::kStringType: return DA_STRING;
        case rapidjson::kArrayType: return DA_VECTOR;
        case rapidjson::kObjectType: break;
    }
    // Tested before the member count because custom data carries a second member, "hf", and would
    // otherwise end up as 0. A "data" value that is not an int also gives 0.
    if (auto m = v.FindMember("data"); m != v.MemberEnd()) return m->value.IsInt() ? m->value.GetInt() : 0;
    if (v.HasMember("container")) return DA_CONTAINER;
    // Also stops an empty object here, since MemberBegin() below needs a member to read.
    if (v.MemberCount() != 1) return 0;
    const char* key = v.MemberBegin()->name.GetString();
    const struct {
        const char* key;
        Int32 form;
    } forms[] = {
        {"frame", DA_TIME}, {"t", DA_TIME},        {"file", DA_FILENAME}, {"i", DA_LONG}, {"f", DA_REAL},
        {"link", DA_ALIASLINK}, {"gradient", CUSTOMDATATYPE_GRADIENT}, {"inex", CUSTOMDATATYPE_INEXCLUDE_LIST},
    };
    for (const auto& f : forms)
        if (std::strcmp(key, f.key) == 0) return f.form;
    return 0;
}

bool form_suits(const DescriptionResource::Param& param, Int32 form) {
    const Int32 type = description_dtype(param.type);
    // With no concrete data type to compare against, any form is accepted.
    if (type == 0 || type == DTYPE_BUTTON || type == DTYPE_GROUP) return true;
    if (form == DA_NIL || form == type) return true;
    // Widening goes one way: a whole number suits a real parameter, but 2.5 suits an integer one
    // only if its old types include a real.
    if (type == DA_REAL && form == DA_LONG) return true;
    for (const std::string& old : param.old_types)
        if (description_dtype(old) == form) return true;
    return false;
}

// Returns a replacement only when the value has to change; nullopt means keep it. With a range of
// 0 to 1, 1.5 gives 1, while 0.5 and 1 itself give nullopt.
std::optional<Float> held_to_range(const DescriptionResource::Param& param, Float v) {
    if (description_dtype(param.type) != DA_REAL || (!param.min && !param.max)) return std::nullopt;
    // NaN compares false with both bounds, so the tests below would let it through. The check
    // above ensures that max is set when min is not.
    if (std::isnan(v)) return param.min ? *param.min : *param.max;
    if (param.min && v < *param.min) return *param.min;
    if (param.max && v > *param.max) return *param.max;
    return std::nullopt;
}

std::string range_text(const DescriptionResource::Param& param) {
    if (param.min && param.max) return number_text(*param.min) + " to " + number_text(*param.max);
    if (param.min) return "from " + number_text(*param.min);
    if (param.max) return "up to " + number_text(*param.max);
    return "any number";
}

// The node must not be null, as its type is read even when its path is empty.
std::string node_text(const BaseList2D* node) {
    const std::string path = node_path(node);
    const std::string type = "type " + std::to_string(node->GetType());
    return path.empty() ? "a node of " + type : "\"" + path + "\" (" + type + ")";
}

std::string param_label(const DescriptionResource::Param& param) {
    const std::string id = std::to_string(param.id);
    return param.name.empty() ? id : id + " (" + param.name + ")";
}

// The samples in brackets use the keys that value_form() recognises, so a change to one needs the
// same change in the other.
std::string expected_text(const DescriptionResource::Param& param) {
    const Int32 type = description_dtype(param.type);
    switch (type) {
        case DA_BOOL: return "a bool (true or false)";
        case DA_LONG: return "an int32 (a whole number such as 12)";
        case DA_REAL: return "a float (a number such as 2.5)";
        case DA_VECTOR: return "a vector ([x, y, z])";
        case DA_TIME: return "a time ({\"frame\": f} or {\"t\": [n, d]})";
        case DA_STRING: return "a string (\"text\")";
        case DA_FILENAME: return "a file name ({\"file\": \"path\"})";
        case DA_ALIASLINK: return "a link ({\"link\": \"/Path\"})";
        case CUSTOMDATATYPE_GRADIENT: return "a gradient ({\"gradient\": {...}})";
        case CUSTOMDATATYPE_INEXCLUDE_LIST: return "an in/exclude list ({\"inex\": [...]})";
        default: break;
    }
    const std::string id = std::to_string(type);
    return "custom data of type " + id + " ({\"data\": " + id + ", \"hf\": [...]})";
}

std::string form_text(Int32 form) {
    switch (form) {
        case DA_BOOL: return "a bool";
        case DA_LONG: return "an int32";
        case DA_REAL: return "a float";
        // Says array rather than vector because value_form() reports DA_VECTOR for an array of any
        // length or content.
        case DA_VECTOR: return "an array";
        case DA_TIME: return "a time";
        case DA_STRING: return "a string";
        case DA_FILENAME: return "a file name";
        case DA_ALIASLINK: return "a link";
        case DA_CONTAINER: return "a container";
        case CUSTOMDATATYPE_GRADIENT: return "a gradient";
        case CUSTOMDATATYPE_INEXCLUDE_LIST: return "an in/exclude list";
        default: return "custom data of type " + std::to_string(form);
    }
}

}  // namespace nbx::host::scene
