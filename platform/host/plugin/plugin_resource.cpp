// The plug-in's folder and its string resources. Each plug-in library has
// its own copy of this code and data, so two loaded copies stay apart.

#include <dlfcn.h>

#include <fstream>
#include <sstream>

#include <rapidjson/document.h>

#include "c4d.h"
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

Bool GeResource::Init(const Filename& folder) {
    const Filename file = folder + Filename("res") + Filename("strings.json");
    std::ifstream in(file.GetString().Utf8(), std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    rapidjson::Document doc;
    doc.Parse(text.str().c_str());
    if (doc.HasParseError() || !doc.IsObject()) return false;
    std::unordered_map<Int32, String> strings;
    for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it) {
        if (!it->value.IsString()) return false;
        Bool error = false;
        const Int32 id = String(it->name.GetString()).ToInt32(&error);
        if (error) return false;
        strings[id] = String(std::string(it->value.GetString(), it->value.GetStringLength()));
    }
    strings_ = std::move(strings);
    nbx::host::add_plugin_strings(strings_);
    return true;
}

String GeResource::LoadString(Int32 id) const {
    auto it = strings_.find(id);
    return it == strings_.end() ? String() : it->second;
}

String GeLoadString(Int32 id) { return g_resource.LoadString(id); }
