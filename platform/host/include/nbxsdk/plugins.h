#pragma once
// The plug-in's side of the host: the entry the host calls, the plug-in's
// folder and string resources, what the host says about itself, the
// registration of plug-in kinds and function libraries, the console,
// events, preferences and plug-in data.

#include <string>
#include <unordered_map>

#include "nbxsdk/ui/bitmaps.h"
#include "nbxsdk/containers.h"
#include "nbxsdk/nodes.h"

class BaseDocument;
class iCustomGui;

// ---- the entry ------------------------------------------------------------------

// What the host hands to c4d_main with C4DMAIN_INIT_SYS.
struct NbxHostInterface {
    Int32 version;       // the host version: 19000, 2023200, ...
    Int32 api;           // the host's SDK generation: 15000 or 2023000
    Int32 versionType;   // VERSIONTYPE_*
    void* reserved;
};

// Supplied by the host SDK's plug-in library, linked into every plug-in.
// Answers C4DMAIN_ERROR_VERSION to an initialisation by a host older than
// the SDK generation the plug-in was built for, or without its last
// argument; routes C4DMAIN_START to PluginStart, C4DMAIN_MESSAGE to
// PluginMessage and C4DMAIN_END (of the last of nested initialisations) to
// PluginEnd.
extern "C" Int32 c4d_main(Int32 action, void* p1, void* p2, void* p3);

// Written by the plug-in.
Bool PluginStart();
void PluginEnd();
Bool PluginMessage(Int32 id, void* data);

// The folder that holds the plug-in's library file.
Filename GeGetPluginPath();

// The plug-in's resources in the "res" folder beside it: "strings.json", an
// object of decimal ids and texts ({"10000": "Fluid Container"}), and the
// descriptions "description/<name>.json" ({"name": "Ovolume", "params":
// [{"id": 1033, "type": "vector", ...}]}), which the host reads.
class GeResource {
public:
    // From the plug-in's folder; false when the strings are missing or not
    // such an object, or a description is broken (nothing is then loaded).
    Bool Init();
    // From the "res" folder inside `folder`.
    Bool Init(const Filename& folder);
    // "" for an id no loaded file defines.
    String LoadString(Int32 id) const;

private:
    std::unordered_map<Int32, String> strings_;
};

// Each plug-in has its own.
extern GeResource g_resource;
String GeLoadString(Int32 id);

// ---- the host -------------------------------------------------------------------

Int32 GetC4DVersion();
Int32 GeGetVersionType();      // VERSIONTYPE_*
Int32 GeGetSystemInfo();       // SYSTEMINFO_* bits
// The machine information container (MACHINEINFO_* entries, all strings).
BaseContainer GetMachineFeatures();

// One line on the host console.
void GePrint(const String& text);
// The text of the host window's status bar ("status" lines).
void StatusSetText(const String& text);

// ---- registration ---------------------------------------------------------------
// Each answers false when the id is taken or the call is incomplete; the
// host keeps what it is handed and frees it when the plug-ins end (failed
// registrations: at once).

Bool RegisterObjectPlugin(Int32 id, const String& name, Int32 info, DataAllocator* alloc,
                          const String& description, BaseBitmap* icon, Int32 disklevel);
Bool RegisterTagPlugin(Int32 id, const String& name, Int32 info, DataAllocator* alloc,
                       const String& description, BaseBitmap* icon, Int32 disklevel);
Bool RegisterVideoPostPlugin(Int32 id, const String& name, Int32 info, DataAllocator* alloc,
                             const String& description, Int32 disklevel, Int32 priority);

class CommandData {
public:
    virtual ~CommandData() = default;
    virtual Bool Execute(BaseDocument* doc) { (void)doc; return true; }
    // CMD_ENABLED, or 0 for disabled.
    virtual Int32 GetState(BaseDocument* doc) { (void)doc; return CMD_ENABLED; }
    // Why the command is disabled now, in the user's words, as the host
    // shows it in a disabled menu entry's tooltip; empty: it gives no reason.
    virtual String GetDisabledHelp(BaseDocument* doc) { (void)doc; return String(); }
    virtual Bool RestoreLayout(void* secret) { (void)secret; return true; }
};
Bool RegisterCommandPlugin(Int32 id, const String& name, Int32 info, BaseBitmap* icon, const String& help,
                           CommandData* data);
// Runs a registered command as a menu would: its Execute on the active
// document, when its GetState enables it. The host's own undo command
// (COMMAND_UNDO) undoes the active document's last undo group.
Bool CallCommand(Int32 id);

// The host's keyboard shortcuts, in the host's order: each a container with
// the qualifier (QUALIFIER_SHIFT, _CTRL, _ALT) under SHORTCUT_QUALIFIER, the
// key code (upper-case letters for letter keys) under SHORTCUT_KEY and the
// command under SHORTCUT_PLUGINID. Out-of-range indices give an empty one.
Int32 GetShortcutCount();
BaseContainer GetShortcut(Int32 index);

// The class stays the plug-in's; it must live until the plug-ins end.
Bool RegisterCustomDataTypePlugin(const String& name, Int32 info, CustomDataTypeClass* data, Int32 disklevel);

// The interface class of a custom GUI: it makes the GUI for a parameter.
class CustomGuiData {
public:
    virtual ~CustomGuiData() = default;
    virtual Int32 GetId() = 0;
    virtual iCustomGui* Alloc(const BaseContainer& settings) = 0;
    virtual void Free(iCustomGui* gui) = 0;
    virtual const Char* GetResourceSym() = 0;
    // The data types the GUI edits: their count, and *table pointing at them.
    virtual Int32 GetResourceDataType(const Int32*& table) = 0;
};
Bool RegisterCustomGuiPlugin(const String& name, Int32 info, CustomGuiData* data);

// A page of the host's preferences window; its values live in the world
// container.
class PrefsDialogObject : public NodeData {
public:
    static Bool Register(Int32 id, DataAllocator* alloc, const String& name, const String& description,
                         Int32 parentid, Int32 sortid);
    // The host asks for the default of a value of the page.
    virtual Bool InitPreferenceValue(Int32 id, GeData& data) { (void)id; (void)data; return true; }

protected:
    // Stores `value` under `id` in `bc` unless `bc` has that id already.
    Bool InitPrefsValue(Int32 id, const GeData& value, BaseContainer* bc);
};

// A function library the plug-in offers other plug-ins: a table that
// begins with this header.
struct C4DLibrary {
    Int32 version = 0;
    Int32 size = 0;
};
// False when the id is taken or size is below the header.
Bool InstallLibrary(Int32 id, C4DLibrary* lib, Int32 version, Int32 size);
// The library when one is installed under `id` with at least `offset`
// bytes, else null. With `cache`, a library found earlier is answered from
// it and a found one is stored there.
C4DLibrary* CheckLib(Int32 id, Int32 offset, C4DLibrary** cache);

// The library of a custom GUI: the host's adapter functions through which
// the host reaches the GUI's interface class. Fill it with InitCustomGuiLib.
struct CustomGuiLib : C4DLibrary {
    void* adapter[32];
};
static_assert(sizeof(CustomGuiLib) == 264, "the custom GUI table is 264 bytes");
void InitCustomGuiLib(CustomGuiLib* lib);

// XPresso: an operator group (its name and icon come from callbacks the
// host calls when it shows the group) and operators in it.
struct GvOperatorGroupInfo {
    Int32 id;
    const String* (*GetName)(Int32 group);
    BaseBitmap* (*GetIcon)(Int32 group);
};
Bool GvRegisterOpGroupType(GvOperatorGroupInfo* group, Int32 size);
Bool GvRegisterOperatorPlugin(Int32 id, const String& name, Int32 info, DataAllocator* alloc,
                              const String& description, Int32 version, Int32 opclass, Int32 opgroup,
                              Int32 owner, BaseBitmap* icon);

// ---- events ---------------------------------------------------------------------

// Something changed: open dialogs get EVMSG_CHANGE at the next main loop
// turn (several calls before it make one event).
void EventAdd(Int32 flags = EVENT_NONE);
// From any thread: open dialogs get core message `id` with the two values
// (BFM_CORE_PAR1, BFM_CORE_PAR2) at the next main loop turn, on the main
// thread.
void SpecialEventAdd(Int32 id, UInt64 p1 = 0, UInt64 p2 = 0);

// ---- preferences and plug-in data -------------------------------------------------

// The host's preferences; plug-ins keep theirs in sub-containers by id.
BaseContainer* GetWorldContainerInstance();
// Small blocks of bytes the host keeps for a plug-in id from one run to the
// next. Reading copies at most `size` bytes; false when none are kept.
Bool ReadPluginInfo(Int32 pluginid, void* buffer, Int32 size);
Bool WritePluginInfo(Int32 pluginid, const void* buffer, Int32 size);

// ---- the host's own boxes ---------------------------------------------------------

// A message with an OK button.
void MessageDialog(const String& text);
// Yes or no; true for yes.
Bool QuestionDialog(const String& text);
// Opens a web address (or a file address) in the user's browser. The host
// shows what it was asked to open; false when its opener cannot start.
Bool GeOpenHTML(const String& webaddress);
