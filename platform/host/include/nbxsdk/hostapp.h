#pragma once
// The layer's interface for a host program (the headless host, the
// in-process test host): who the host is, where everything the host would
// show goes, the tables the plug-ins filled, the main loop, plug-in
// threads, and faults of plug-in code. Not part of the host SDK.

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "nbxsdk/ui/gui.h"
#include "nbxsdk/plugins.h"

namespace nbx::host {

// ---- who the host is ----------------------------------------------------------------

struct HostIdentity {
    Int32 version = 19000;
    Int32 version_type = VERSIONTYPE_GUI;
    Int32 system_info = 0;   // SYSTEMINFO_* bits
};
void set_host_identity(const HostIdentity& id);
HostIdentity host_identity();

// ---- output ---------------------------------------------------------------------------

// Every line the host shows, by kind: "console" (GePrint), "registry",
// "thread", "dialog <id>", "progress <id>", "question", "message",
// "open" (GeOpenHTML), "warning" (what a scene file holds that the host
// does not know), "fault". The default sink writes "[kind] text" to
// standard output. Lines come from any thread, one call at a time. The
// sink gets the text with its control characters escaped
// (nbxtext/escape.h), to print as it is: a name or a path with a line
// break in it (an object named so, a folder) stays on its line, no text
// can start a line that looks like the host's own, and a name holding a
// backslash and an "n" reads apart from one holding a line break. `raw` is
// the text as it came, for a sink that takes a path from it.
using OutputSink =
    std::function<void(const std::string& kind, const std::string& text, const std::string& raw)>;
void set_output_sink(OutputSink sink);
// Shows `text` as a line of `kind`; its control characters are escaped
// here, once, whoever made the text.
void output_line(const std::string& kind, const std::string& text);

// ---- faults of plug-in code -----------------------------------------------------------

// Prints a "fault" line and counts it.
void report_fault(const std::string& text);
int fault_count();

// Work a plug-in started that ended in failure (nbxhost_report_failure):
// printed as a "failure" line and counted, so the step that waited for it
// fails.
void report_failure(const std::string& text);
int failure_count();

// The run a plug-in reported last (nbxhost_report_run); `serial` counts the
// reports, 0 before the first.
struct ReportedRun {
    uint64_t serial = 0;
    Int32 first = 0, last = 0;
    std::string folder;
    // Frames the run reads that it could not (nbxhost_report_unread_frames).
    Int32 unread = 0;
    // It stored its restart state (nbxhost_report_restart_state).
    bool restart_state = false;
    // A second stop found no frame in progress
    // (nbxhost_report_no_frame_in_progress): it abandoned nothing.
    bool no_frame_in_progress = false;
    // It emptied its folder's restart state as it started
    // (nbxhost_report_restart_state_emptied).
    bool restart_state_emptied = false;
    // It has ended (nbxhost_report_run_end): the last frame of its range it
    // left stored, and whether a whole restart state of that frame is kept.
    bool ended = false;
    Int64 last_stored = 0;
    bool restart_state_kept = false;
    Int64 field_bytes = 0;
};
ReportedRun last_reported_run();
// The run of that serial, as reported so far; serial 0 when there is none.
ReportedRun reported_run(uint64_t serial);
// A file a run stored in its folder (nbxhost_report_stored_file), as the
// plug-in said right after it put it in place: its name, the report of the
// run that stored it last, and what it was on the disk.
struct StoredFile {
    std::string name;
    uint64_t serial = 0;
    UInt64 device = 0, inode = 0;
    Int64 size = 0, mtime_seconds = 0, mtime_nanoseconds = 0;
};
// What the runs stored in the folder at `folder` and no run removed itself
// since (nbxhost_report_removed_file), each name as it was stored last, in
// the order of those stores. Paths that differ only in their form (a
// trailing slash, "a/./b") name one folder.
std::vector<StoredFile> stored_files(const std::string& folder);

// The continues the plug-in refused because there was nothing to continue
// from (nbxhost_report_nothing_to_continue), counted.
int nothing_to_continue_count();

// Who is called, for the fault line: "exception escaped <Class>::<method>
// of plug-in <id>: <what>" (the class is the object's dynamic type).
struct PluginCall {
    const std::type_info* type = nullptr;
    const char* method = "";
    Int32 id = 0;
};
template <typename T>
PluginCall plugin_call(const T* obj, const char* method, Int32 id) {
    return PluginCall{obj ? &typeid(*obj) : nullptr, method, id};
}
void report_plugin_exception(const PluginCall& who, const char* what);

// Every call from the host into plug-in code goes through here: an
// exception must not cross into the host, so it becomes a fault and the
// call answers its type's empty value.
template <typename F>
auto call_plugin(const PluginCall& who, F&& f) -> decltype(f()) {
    using R = decltype(f());
    try {
        return f();
    } catch (const std::exception& e) {
        report_plugin_exception(who, e.what());
    } catch (...) {
        report_plugin_exception(who, "unknown exception");
    }
    if constexpr (!std::is_void_v<R>) return R{};
}

// ---- what the plug-ins registered -----------------------------------------------------

enum class RegistrationKind {
    Object, Tag, VideoPost, Command, DataType, CustomGui, Preferences, Library, OperatorGroup, Operator
};
struct Registration {
    RegistrationKind kind;
    Int32 id = 0;
    std::string name;
    Int32 info = 0;
    bool ok = false;
    std::string detail;   // what else the call said (level, version, size, ...)
};
// Every registration call so far, in order, failed ones included.
std::vector<Registration> registrations();
// "object 1023131 "Fluid Container" info 0x8020 level 0 -> ok".
std::string describe(const Registration& r);

// The registered command, or null.
CommandData* find_command(Int32 id);

// Frees everything plug-ins handed the host (commands, GUI classes, operator
// groups) and forgets their registrations, libraries and main loop hooks;
// open dialogs are closed first. Call before unloading plug-ins.
void release_plugin_objects();

// ---- resources ------------------------------------------------------------------------

// Every string resource a plug-in loaded, so scripts can name a text by id.
void add_plugin_strings(const std::unordered_map<Int32, String>& strings);
// The id of a loaded string with exactly this text, or 0.
Int32 string_id_of(const std::string& text);

// A description resource a plug-in loaded ("Ovolume"): the entry types of
// its parameters where they matter to scene files (DA_REAL). A node type
// registered with that description takes them (NodeType::param_types).
void add_plugin_description(const std::string& name, const std::map<Int32, Int32>& param_types);
std::map<Int32, Int32> description_param_types(const std::string& name);

// The whole resource, as the attribute manager lays it out: parameters in
// order, each with its type as the resource names it ("float", "button",
// "group", "custom:1025069", ...), its group (0: top level) and, for a
// number, the limits the manager keeps it within.
struct DescriptionResource {
    struct Param {
        Int32 id = 0;
        std::string type;
        std::string name;
        Int32 group = 0;
        std::string port;   // "in" or "out": a port of a node-graph operator
        std::optional<Float> min = std::nullopt, max = std::nullopt;
        // Types ("gradient", "vector", ...) the value had in scenes of older
        // versions of the node, which the node converts when such a scene
        // is loaded: a scene file may hold them too.
        std::vector<std::string> old_types = {};
        // The values an int32 parameter takes, each with what it means, in
        // the order a menu lists them; empty when it takes any.
        std::vector<std::pair<Int32, std::string>> cycle = {};
    };
    std::string name;
    std::vector<Param> params;
};
// The choices of a parameter as messages list them: "1185 (none), 1097 (density)".
std::string choices_text(const std::vector<std::pair<Int32, std::string>>& cycle);
// Whether `value` is one of the choices (any value when there are none).
bool is_choice(const std::vector<std::pair<Int32, std::string>>& cycle, Int32 value);
void add_description_resource(const DescriptionResource& resource);
// False when no plug-in loaded a resource of that name.
bool find_description_resource(const std::string& name, DescriptionResource* out);
// The description a node type shows: the resource its plug-in registered
// it with, or the host's own for its nodes that have one (the texture
// tag). False when the type has none.
bool node_description_resource(Int32 type, DescriptionResource* out);
// The data type of a resource type (DA_REAL for "float", DTYPE_BUTTON, ...);
// 0 for one the host does not know.
Int32 description_dtype(const std::string& type);

// ---- questions --------------------------------------------------------------------------

// Answers questions (NbxHostAnswer values) of the host's own boxes and of
// nbxhost_scripted_answer. Without a source, questions get no answer.
using AnswerSource = std::function<Int32(const std::string& caption, const std::string& text, Int32 buttons)>;
void set_answer_source(AnswerSource source);
// Answers the host's rename box (RenameDialog): true with the new name,
// false when the user cancels. Without a source every rename is cancelled.
// Adds a keyboard shortcut after the host's own (Ctrl+Z: undo).
void add_shortcut(Int32 qualifier, Int32 key, Int32 command);

using RenameSource = std::function<bool(const std::string& name, std::string* renamed)>;
void set_rename_source(RenameSource source);

// ---- opening addresses ----------------------------------------------------------------

// The program GeOpenHTML hands addresses to (the desktop's opener, such as
// "xdg-open"); empty: addresses are only shown ("open" lines). Empty by
// default, so tests never start a browser.
void set_web_opener(const std::string& program);
void set_headless(bool headless);

// ---- plug-in data ---------------------------------------------------------------------

void set_plugin_info(Int32 id, const std::vector<UChar>& bytes);

// ---- the main loop --------------------------------------------------------------------

// One turn on the main thread: core messages of SpecialEventAdd, then
// EVMSG_CHANGE for a pending EventAdd, to every open dialog; due dialog
// timers; the host's `toolkit` (it answers whether it dispatched anything)
// and the main loop hooks; then the changed gadgets are printed. True when
// it delivered anything.
bool main_loop_turn(const std::function<bool()>& toolkit = {});
// What a pending EventAdd redraws besides the dialogs (the host's editor
// view); called on the main thread by main_loop_turn. None by default.
void set_redraw_handler(std::function<void()> handler);
// Waits up to `ms` milliseconds for work from another thread
// (SpecialEventAdd, EventAdd); true when some is pending.
bool wait_for_main_loop_work(int ms);
// Dialogs that are open, in the order they were opened.
std::vector<GeDialog*> open_dialogs();
// How many SpecialEventAdd events of `id` the main loop has delivered.
int core_messages_delivered(Int32 id);
GeDialog* find_open_dialog(Int32 pluginid);
// Called on the main thread as soon as a gadget of a dialog takes a new
// text, value or progress, with the dialog and the gadget's id: the
// printing of changes shows only the latest of a tenth of a second, a
// watcher sees each. None by default.
using GadgetWatcher = std::function<void(GeDialog& dialog, Int32 gadget)>;
void set_gadget_watcher(GadgetWatcher watcher);
// Layer side of GeDialog::Open / Close.
void dialog_opened(GeDialog* dlg);
void dialog_closed(GeDialog* dlg);

// ---- render time ------------------------------------------------------------------------

// How renders that the host starts on its own (CallCommand of
// COMMAND_RENDER_TO_PICTURE_VIEWER) run, and where their pictures go.
struct RenderDefaults {
    int threads = 4;
    bool dynamic_schedule = false;
    std::string picture_viewer;     // folder; empty: the current folder
    std::string netrender_server;   // a folder: renders run as network clients served from it
};
void set_render_defaults(const RenderDefaults& d);
RenderDefaults render_defaults();
// Renders the active document's current frame into the picture viewer's
// folder as "<document name>_<frame>.png"; false when nothing was written.
bool render_to_picture_viewer();

// ---- threads ----------------------------------------------------------------------------

// C4DThreads whose Main has not returned.
int running_threads();
// Waits until none runs; false when some still runs after `seconds`.
bool wait_for_threads(double seconds);

}  // namespace nbx::host
