// Registration of plug-in kinds and function libraries, commands, and the
// release of everything plug-ins handed the host.

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "../internal.h"
#include "nbxsdk/ui/attribute_manager.h"

namespace nbx::host {

namespace {

// The mutex guards all members. It is not recursive, so plug-in code, which may call back into the
// registration functions, is run with it released.
struct Plugins {
    std::mutex mutex;
    // Holds refused registrations as well as accepted ones, in the order they were recorded.
    std::vector<Registration> log;
    struct Command {
        std::unique_ptr<CommandData> data;
        String name;
    };
    std::map<Int32, Command> commands;
    // Not owned: the release clears this map without deleting the libraries.
    std::map<Int32, C4DLibrary*> libraries;
    std::map<Int32, CustomGuiData*> guis;          // owned: the host frees them
    std::vector<Int32> types;                      // node and data types the plug-ins registered
    std::map<Int32, GvOperatorGroupInfo> groups;
};

Plugins& plugins() {
    static Plugins p;
    return p;
}

// The cast makes a negative value print as its bit pattern: -1 gives 0xffffffff.
std::string hex(Int32 v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%x", static_cast<unsigned>(v));
    return b;
}

// Locks the mutex itself, so callers must have left their own locked block. It hands ok back
// unchanged, which lets a registration function end with this call.
Bool record(RegistrationKind kind, Int32 id, const String& name, Int32 info, bool ok, std::string detail) {
    std::lock_guard<std::mutex> lock(plugins().mutex);
    plugins().log.push_back(Registration{kind, id, name.Utf8(), info, ok, std::move(detail)});
    return ok;
}

std::string level_detail(Int32 disklevel) { return "level " + std::to_string(disklevel); }

// What the host shows of an icon handed with a registration: its size, or
// that it holds no picture (a file that could not be read); nothing when
// none was handed.
std::string icon_detail(const BaseBitmap* icon) {
    if (!icon) return "";
    // The leading space lets the text be appended to other details; RegisterCommandPlugin strips
    // it when nothing precedes it.
    if (icon->GetBw() > 0 && icon->GetBh() > 0)
        return " icon " + std::to_string(icon->GetBw()) + "x" + std::to_string(icon->GetBh());
    return " icon empty";
}

// Common path of objects, tags, video posts, preferences and operators: fills a NodeType, offers
// it to the NodeRegistry and logs the attempt whether or not it was accepted.
Bool register_node(NodeKind kind, RegistrationKind rkind, Int32 id, const String& name, Int32 info,
                   DataAllocator* alloc, const String& description, Int32 disklevel, std::string detail) {
    NodeType t;
    t.id = id;
    t.kind = kind;
    t.name = name.Utf8();
    t.alloc = alloc;
    t.info = info;
    t.disklevel = disklevel;
    t.description = description.Utf8();
    if (description.Content()) t.param_types = description_param_types(description.Utf8());
    // An empty name is refused before the NodeRegistry sees the type.
    const bool ok = name.Content() && NodeRegistry::add(t);
    if (ok) {
        std::lock_guard<std::mutex> lock(plugins().mutex);
        // Just accepted ids are remembered, so the release does not ask forget_types to drop a
        // type on account of a refused registration.
        plugins().types.push_back(id);
    }
    // The quoted description goes in front, as in "Ofoo" level 0 icon 32x32.
    if (description.Content()) detail = "\"" + description.Utf8() + "\" " + detail;
    return record(rkind, id, name, info, ok, detail);
}

const char* kind_name(RegistrationKind k) {
    switch (k) {
        case RegistrationKind::Object: return "object";
        case RegistrationKind::Tag: return "tag";
        case RegistrationKind::VideoPost: return "videopost";
        case RegistrationKind::Command: return "command";
        case RegistrationKind::DataType: return "datatype";
        case RegistrationKind::CustomGui: return "customgui";
        case RegistrationKind::Preferences: return "prefs";
        case RegistrationKind::Library: return "library";
        case RegistrationKind::OperatorGroup: return "opgroup";
        case RegistrationKind::Operator: return "operator";
    }
    return "?";
}

}  // namespace

// Returns a copy, so the caller can walk the log without the lock while more registrations arrive.
std::vector<Registration> registrations() {
    std::lock_guard<std::mutex> lock(plugins().mutex);
    return plugins().log;
}

// Gives one line per attempt, such as: object 1001 "Foo" info 0x1 "Ofoo" level 0 -> ok. An empty
// name or detail is left out.
std::string describe(const Registration& r) {
    std::string s = std::string(kind_name(r.kind)) + " " + std::to_string(r.id);
    if (!r.name.empty()) s += " \"" + r.name + "\"";
    s += " info " + hex(r.info);
    if (!r.detail.empty()) s += " " + r.detail;
    return s + (r.ok ? " -> ok" : " -> failed");
}

// The GUI data stays the host's property; the pointer is good until release_plugin_objects deletes
// it. Null for an unknown id.
CustomGuiData* find_custom_gui(Int32 id) {
    std::lock_guard<std::mutex> lock(plugins().mutex);
    auto it = plugins().guis.find(id);
    return it == plugins().guis.end() ? nullptr : it->second;
}

CommandData* find_command(Int32 id) {
    std::lock_guard<std::mutex> lock(plugins().mutex);
    auto it = plugins().commands.find(id);
    return it == plugins().commands.end() ? nullptr : it->second.data.get();
}

// Dialogs, preference pages and hooks go first, so that nothing of them still runs when the data
// objects are destroyed. The plug-in libraries must still be loaded, because the destructors
// called here are their code.
void release_plugin_objects() {
    // open_dialogs returns a copy, so the loop is not upset when closing a dialog shortens the
    // real list.
    for (GeDialog* d : open_dialogs()) d->Close();
    close_prefs_pages();
    release_main_loop_hooks();
    Plugins& p = plugins();
    std::map<Int32, Plugins::Command> commands;
    std::map<Int32, CustomGuiData*> guis;
    std::vector<Int32> types;
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        // Swapped out under the lock and destroyed after it: a destructor that calls back into the
        // registry would otherwise deadlock. From here on find_command and find_custom_gui return
        // null instead of an object about to be freed.
        commands.swap(p.commands);
        guis.swap(p.guis);
        types.swap(p.types);
        p.libraries.clear();
        p.groups.clear();
        p.log.clear();
    }
    // Plain loop variables, not structured bindings: lambdas capture
    // bindings only from clang 16 on, and the fuzz build uses Debian's
    // clang 14.
    for (auto& entry : commands) {
        std::unique_ptr<CommandData>& data = entry.second.data;
        call_plugin(plugin_call(data.get(), "~CommandData", entry.first), [&] { data.reset(); });
    }
    for (const auto& entry : guis) {
        CustomGuiData* gui = entry.second;
        call_plugin(plugin_call(gui, "~CustomGuiData", entry.first), [gui] { delete gui; });
    }
    forget_types(types);
}

}  // namespace nbx::host

using nbx::host::RegistrationKind;
using nbx::host::plugins;
using nbx::host::record;

Bool RegisterObjectPlugin(Int32 id, const String& name, Int32 info, DataAllocator* alloc,
                          const String& description, BaseBitmap* icon, Int32 disklevel) {
    return nbx::host::register_node(nbx::host::NodeKind::Object, RegistrationKind::Object, id, name, info, alloc,
                                    description, disklevel,
                                    nbx::host::level_detail(disklevel) + nbx::host::icon_detail(icon));
}

Bool RegisterTagPlugin(Int32 id, const String& name, Int32 info, DataAllocator* alloc, const String& description,
                       BaseBitmap* icon, Int32 disklevel) {
    return nbx::host::register_node(nbx::host::NodeKind::Tag, RegistrationKind::Tag, id, name, info, alloc,
                                    description, disklevel,
                                    nbx::host::level_detail(disklevel) + nbx::host::icon_detail(icon));
}

Bool RegisterVideoPostPlugin(Int32 id, const String& name, Int32 info, DataAllocator* alloc,
                             const String& description, Int32 disklevel, Int32 priority) {
    return nbx::host::register_node(nbx::host::NodeKind::VideoPost, RegistrationKind::VideoPost, id, name, info,
                                    alloc, description, disklevel,
                                    nbx::host::level_detail(disklevel) + " priority " + std::to_string(priority));
}

// Preferences have no info flags or disk level of their own, so both are passed as 0; parent and
// sort id go into the logged detail.
Bool PrefsDialogObject::Register(Int32 id, DataAllocator* alloc, const String& name, const String& description,
                                 Int32 parentid, Int32 sortid) {
    return nbx::host::register_node(nbx::host::NodeKind::Preferences, RegistrationKind::Preferences, id, name, 0,
                                    alloc, description, 0,
                                    "parent " + std::to_string(parentid) + " sort " + std::to_string(sortid));
}

Bool PrefsDialogObject::InitPrefsValue(Int32 id, const GeData& value, BaseContainer* bc) {
    if (!bc) return false;
    // Writes the default just when the container has no entry for the id, so a value already
    // stored survives. The result is true in both cases.
    if (!bc->GetDataPointer(id)) bc->SetData(id, value);
    return true;
}

// Takes ownership of data whatever the outcome: it moves into the command map or is destroyed
// before the return. The caller must not use or delete it after a failure.
Bool RegisterCommandPlugin(Int32 id, const String& name, Int32 info, BaseBitmap* icon, const String& help,
                           CommandData* data) {
    std::unique_ptr<CommandData> owned(data);
    bool ok = false;
    if (owned && name.Content()) {
        std::lock_guard<std::mutex> lock(plugins().mutex);
        auto& commands = plugins().commands;
        // The first command with an id wins; a later one is refused and leaves it untouched.
        if (!commands.count(id)) {
            commands[id] = {std::move(owned), name};
            ok = true;
        }
    }
    // Still set here just when the command was refused, since a successful move empties it. The
    // destructor is plug-in code and so runs after the lock is released.
    if (owned)
        nbx::host::call_plugin(nbx::host::plugin_call(owned.get(), "~CommandData", id), [&] { owned.reset(); });
    std::string detail = help.Content() ? "help \"" + help.Utf8() + "\"" : "";
    detail += nbx::host::icon_detail(icon);
    // With no help text the detail would begin with the space from icon_detail: " icon 32x32"
    // becomes "icon 32x32".
    if (!detail.empty() && detail[0] == ' ') detail.erase(0, 1);
    return record(RegistrationKind::Command, id, name, info, ok, detail);
}

namespace {

struct Shortcut {
    Int32 qualifier, key, command;
};

std::mutex g_shortcut_mutex;
// Undo on Ctrl+Z holds index 0 from the start; add_shortcut appends, so existing indices do not
// shift.
std::vector<Shortcut> g_shortcuts = {{QUALIFIER_CTRL, 'Z', COMMAND_UNDO}};

}  // namespace

void nbx::host::add_shortcut(Int32 qualifier, Int32 key, Int32 command) {
    std::lock_guard<std::mutex> lock(g_shortcut_mutex);
    g_shortcuts.push_back({qualifier, key, command});
}

Int32 GetShortcutCount() {
    std::lock_guard<std::mutex> lock(g_shortcut_mutex);
    return Int32(g_shortcuts.size());
}

BaseContainer GetShortcut(Int32 index) {
    std::lock_guard<std::mutex> lock(g_shortcut_mutex);
    BaseContainer bc;
    // An index out of range gives an empty container. The check and the reads share one lock, so
    // the list cannot change between them.
    if (index < 0 || index >= Int32(g_shortcuts.size())) return bc;
    bc.SetInt32(SHORTCUT_QUALIFIER, g_shortcuts[size_t(index)].qualifier);
    bc.SetInt32(SHORTCUT_KEY, g_shortcuts[size_t(index)].key);
    bc.SetInt32(SHORTCUT_PLUGINID, g_shortcuts[size_t(index)].command);
    return bc;
}

// A registered command takes precedence; rendering to the picture viewer and undo are handled by
// the host when no plug-in has claimed their ids. An unknown id gives false.
Bool CallCommand(Int32 id) {
    CommandData* cmd = nbx::host::find_command(id);
    if (!cmd && id == COMMAND_RENDER_TO_PICTURE_VIEWER) return nbx::host::render_to_picture_viewer();
    if (!cmd && id == COMMAND_UNDO) {
        BaseDocument* doc = GetActiveDocument();
        return doc && doc->DoUndo();
    }
    if (!cmd) return false;
    BaseDocument* doc = GetActiveDocument();
    // The command is asked for its state right before it runs, and Execute is skipped unless
    // CMD_ENABLED is set. No lock is held, so a command may itself register things or call other
    // commands.
    const Int32 state =
        nbx::host::call_plugin(nbx::host::plugin_call(cmd, "GetState", id), [&] { return cmd->GetState(doc); });
    if (!(state & CMD_ENABLED)) return false;
    return nbx::host::call_plugin(nbx::host::plugin_call(cmd, "Execute", id), [&] { return cmd->Execute(doc); });
}

Bool RegisterCustomDataTypePlugin(const String& name, Int32 info, CustomDataTypeClass* data, Int32 disklevel) {
    Int32 id = 0;
    if (data) id = nbx::host::call_plugin(nbx::host::plugin_call(data, "GetId", 0), [&] { return data->GetId(); });
    // The order matters: null data or an empty name ends the test before the DataTypeRegistry is
    // touched.
    const bool ok = data && name.Content() && nbx::host::DataTypeRegistry::add(data, disklevel);
    if (ok) {
        std::lock_guard<std::mutex> lock(plugins().mutex);
        plugins().types.push_back(id);
    }
    return record(RegistrationKind::DataType, id, name, info, ok, nbx::host::level_detail(disklevel));
}

// Takes ownership of data: an accepted GUI is freed by release_plugin_objects, a refused one
// before this function returns.
Bool RegisterCustomGuiPlugin(const String& name, Int32 info, CustomGuiData* data) {
    Int32 id = 0;
    std::string types;
    if (data) {
        id = nbx::host::call_plugin(nbx::host::plugin_call(data, "GetId", 0), [&] { return data->GetId(); });
        const Int32* table = nullptr;
        const Int32 n = nbx::host::call_plugin(nbx::host::plugin_call(data, "GetResourceDataType", id),
                                               [&] { return data->GetResourceDataType(table); });
        // A table left null or a count of zero gives no type list. A table holding 5 and 9 is
        // logged as "types 5,9".
        for (Int32 i = 0; table && i < n; ++i) {
            if (i > 0) types += ',';
            types += std::to_string(table[i]);
        }
    }
    bool ok = false;
    if (data && name.Content()) {
        std::lock_guard<std::mutex> lock(plugins().mutex);
        // emplace leaves an existing entry alone and reports false, so the first GUI with an id is
        // kept.
        ok = plugins().guis.emplace(id, data).second;
    }
    if (data && !ok) nbx::host::call_plugin(nbx::host::plugin_call(data, "~CustomGuiData", id), [&] { delete data; });
    return record(RegistrationKind::CustomGui, id, name, info, ok, types.empty() ? "" : "types " + types);
}

// The library stays the caller's. It must be at least as large as the C4DLibrary base, because
// version and size are written into it; that happens just when the id was still free.
Bool InstallLibrary(Int32 id, C4DLibrary* lib, Int32 version, Int32 size) {
    bool ok = false;
    if (lib && size >= static_cast<Int32>(sizeof(C4DLibrary))) {
        std::lock_guard<std::mutex> lock(plugins().mutex);
        if (plugins().libraries.emplace(id, lib).second) {
            lib->version = version;
            lib->size = size;
            ok = true;
        }
    }
    return record(RegistrationKind::Library, id, String(), 0, ok,
                  "version " + std::to_string(version) + " size " + std::to_string(size));
}

namespace nbx::host {
// For the host's own libraries: no size check and no entry in the registration log. lib must not
// be null, as it is written to directly.
bool install_host_library(Int32 id, C4DLibrary* lib, Int32 version, Int32 size) {
    std::lock_guard<std::mutex> lock(plugins().mutex);
    if (!plugins().libraries.emplace(id, lib).second) return false;
    lib->version = version;
    lib->size = size;
    return true;
}
}  // namespace nbx::host

// A library shorter than offset counts as missing, so a caller does not reach past its end: size
// 64 with offset 72 gives null. A found library is cached and returned without a lookup next time;
// a null result is looked up again on the next call, so a library installed later is still found.
C4DLibrary* CheckLib(Int32 id, Int32 offset, C4DLibrary** cache) {
    if (cache && *cache) return *cache;
    C4DLibrary* lib = nullptr;
    {
        std::lock_guard<std::mutex> lock(plugins().mutex);
        auto it = plugins().libraries.find(id);
        if (it != plugins().libraries.end() && it->second->size >= offset) lib = it->second;
    }
    if (cache) *cache = lib;
    return lib;
}

void InitCustomGuiLib(CustomGuiLib* lib) {
    if (!lib) return;
    lib->version = 0;
    lib->size = 0;
    // The adapters through which the host reaches a GUI come with the
    // host's custom GUIs; until then no entry is called.
    for (void*& a : lib->adapter) a = nullptr;
}

Bool GvRegisterOpGroupType(GvOperatorGroupInfo* group, Int32 size) {
    bool ok = false;
    String name;
    const Int32 id = group ? group->id : 0;
    // The size must match exactly, where InstallLibrary accepts larger ones, because the structure
    // is copied whole into the map.
    if (group && size == static_cast<Int32>(sizeof(GvOperatorGroupInfo))) {
        if (group->GetName) {
            // Asked before the lock is taken, since GetName is plug-in code. A null answer leaves
            // the logged name empty.
            const String* n = nbx::host::call_plugin(nbx::host::PluginCall{nullptr, "GvOperatorGroupInfo::GetName", id},
                                                     [&] { return group->GetName(id); });
            if (n) name = *n;
        }
        std::lock_guard<std::mutex> lock(plugins().mutex);
        ok = plugins().groups.emplace(id, *group).second;
    }
    return record(RegistrationKind::OperatorGroup, id, name, 0, ok, "size " + std::to_string(size));
}

// The operator's group must be registered first. With an unknown group the attempt is logged as
// failed and does not reach the NodeRegistry.
Bool GvRegisterOperatorPlugin(Int32 id, const String& name, Int32 info, DataAllocator* alloc,
                              const String& description, Int32 version, Int32 opclass, Int32 opgroup, Int32 owner,
                              BaseBitmap* icon) {
    const std::string detail = "class " + std::to_string(opclass) + " group " + std::to_string(opgroup) +
                               " version " + std::to_string(version) + " owner " + std::to_string(owner) +
                               nbx::host::icon_detail(icon);
    bool group_known = false;
    {
        // Locked in its own block because record and register_node below take the same mutex.
        std::lock_guard<std::mutex> lock(plugins().mutex);
        group_known = plugins().groups.count(opgroup) > 0;
    }
    if (!group_known) return record(RegistrationKind::Operator, id, name, info, false, detail);
    return nbx::host::register_node(nbx::host::NodeKind::Operator, RegistrationKind::Operator, id, name, info, alloc,
                                    description, 0, detail);
}
