// The plug-in's folder and its resources (strings, and the descriptions
// the host reads). Each plug-in library has its own copy of this code and
// data, so two loaded copies stay apart.

#include <dlfcn.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "c4d.h"
#include "nbxfiles/read_only.h"
#include "nbxsdk/hostapp.h"

GeResource g_resource;

namespace {
// Any address inside this library names the library.
void anchor() {}
}  // namespace

Filename GeGetPluginPath() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&anchor), &info) || !info.dli_fname) return Filename();
    return Filename(String(info.dli_fname)).GetDirectory();
}

Bool GeResource::Init() { return Init(GeGetPluginPath()); }

namespace {

bool read_json(const std::filesystem::path& file, rapidjson::Document& doc) {
    std::string text;
    if (!nbx::files::read_whole(file.string(), &text)) return false;
    doc.Parse(text.c_str());
    return !doc.HasParseError() && doc.IsObject();
}

// {"name": "Ovolume", "params": [{"id": 1033, "type": "vector", ...}, ...]}
// ("min" and "max" limit a number; "cycle" lists the [value, label] choices
// of an int32; "old_types" lists the types a value had in scenes of older
// versions): the resource, and the parameters whose
// plain integer literals in scenes are Floats.
bool read_description(const std::filesystem::path& file, nbx::host::DescriptionResource& resource,
                      std::map<Int32, Int32>& types) {
    rapidjson::Document doc;
    if (!read_json(file, doc) || !doc.HasMember("name") || !doc["name"].IsString() || !doc.HasMember("params") ||
        !doc["params"].IsArray())
        return false;
    resource.name = doc["name"].GetString();
    for (const auto& p : doc["params"].GetArray()) {
        if (!p.IsObject() || !p.HasMember("id") || !p["id"].IsInt() || !p.HasMember("type") || !p["type"].IsString())
            return false;
        nbx::host::DescriptionResource::Param param;
        param.id = p["id"].GetInt();
        param.type = p["type"].GetString();
        if (p.HasMember("name") && p["name"].IsString()) param.name = p["name"].GetString();
        if (p.HasMember("group")) {
            if (!p["group"].IsInt()) return false;
            param.group = p["group"].GetInt();
        }
        if (p.HasMember("port")) {
            if (!p["port"].IsString()) return false;
            param.port = p["port"].GetString();
        }
        if (p.HasMember("old_types")) {
            if (!p["old_types"].IsArray()) return false;
            for (const auto& t : p["old_types"].GetArray()) {
                if (!t.IsString()) return false;
                param.old_types.emplace_back(t.GetString(), t.GetStringLength());
            }
        }
        if (p.HasMember("cycle")) {
            if (!p["cycle"].IsArray()) return false;
            for (const auto& c : p["cycle"].GetArray()) {
                if (!c.IsArray() || c.Size() != 2 || !c[0].IsInt() || !c[1].IsString()) return false;
                param.cycle.emplace_back(c[0].GetInt(), std::string(c[1].GetString(), c[1].GetStringLength()));
            }
        }
        for (auto [key, limit] : {std::pair{"min", &param.min}, std::pair{"max", &param.max}}) {
            if (!p.HasMember(key)) continue;
            if (!p[key].IsNumber()) return false;
            *limit = p[key].GetDouble();
        }
        if (param.type == "float") types[param.id] = DA_REAL;
        resource.params.push_back(std::move(param));
    }
    return true;
}

}  // namespace

Bool GeResource::Init(const Filename& folder) {
    const std::filesystem::path res = std::filesystem::path((folder + Filename("res")).GetString().Utf8());
    rapidjson::Document doc;
    if (!read_json(res / "strings.json", doc)) return false;
    std::unordered_map<Int32, String> strings;
    for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it) {
        if (!it->value.IsString()) return false;
        Bool error = false;
        const Int32 id = String(it->name.GetString()).ToInt32(&error);
        if (error) return false;
        strings[id] = String(std::string(it->value.GetString(), it->value.GetStringLength()));
    }
    std::map<std::string, std::map<Int32, Int32>> descriptions;
    std::vector<nbx::host::DescriptionResource> resources;
    // A plug-in without descriptions has no folder of them.
    std::vector<std::string> names;
    (void)nbx::files::list_names((res / "description").string(), &names);
    for (const std::string& name : names) {
        const std::filesystem::path file = res / "description" / name;
        if (file.extension() != ".json") continue;
        nbx::host::DescriptionResource resource;
        std::map<Int32, Int32> types;
        if (!read_description(file, resource, types)) return false;
        descriptions[resource.name] = std::move(types);
        resources.push_back(std::move(resource));
    }
    strings_ = std::move(strings);
    nbx::host::add_plugin_strings(strings_);
    for (const auto& [name, types] : descriptions) nbx::host::add_plugin_description(name, types);
    for (const auto& resource : resources) nbx::host::add_description_resource(resource);
    return true;
}

String GeResource::LoadString(Int32 id) const {
    auto it = strings_.find(id);
    return it == strings_.end() ? String() : it->second;
}

String GeLoadString(Int32 id) { return g_resource.LoadString(id); }
