// The plug-in's boundary with the host's loader: the host-version gate,
// the start-up report, the registration of every plug-in kind in a fixed
// order, the plug-in messages and the end.

#include <string>

#include "C4D/ui/biased_spline_gui.h"
#include "C4D/c4d_fluid_container.h"
#include "C4D/c4d_util.h"
#include "C4D/particles/fluid_nodes.h"
#include "C4D/ui/cache_list.h"
#include "C4D/ui/gradient_display.h"
#include "C4D/plugin_main.h"
#include "C4D/ui/prefs_dialog.h"
#include "C4D/ui/preview_dialog.h"
#include "C4D/ui/product_info.h"
#include "C4D/render/render_registrations.h"
#include "C4D/run/render_simulation_thread.h"
#include "C4D/run/simulation_commands.h"
#include "C4D/simulation_dialog.h"
#include "C4D/web/update_check.h"
#include "C4D/objects/volume_tag.h"
#include "C4D/ui/wx_app.h"
#include "Core/io/stored_file_hooks.h"
#include "Core/util/system/entry_guard.h"
#include "Core/util/system/fault_point.h"
#include "Core/util/system/log.h"
#include "c4d.h"
#include "nbxhost_ext.h"

namespace nbx {

namespace {

constexpr Int32 kHostParticleLibrary = 1001428;
constexpr Int32 kXPressoGroup = 1024548;

// Set once this copy has passed the duplicate-copy check.
bool g_started = false;
// Looked up at the start of activity, so later callers find it cached.
C4DLibrary* g_particle_library = nullptr;

// ---- the XPresso group -------------------------------------------------------------------

const String* xpresso_group_name(Int32) {
    // Made on the first request and kept while the plug-in is loaded.
    static const String name = GeLoadString(10050);
    return &name;
}

BaseBitmap* xpresso_group_icon(Int32) { return nullptr; }

bool register_xpresso_group() {
    static GvOperatorGroupInfo group{kXPressoGroup, &xpresso_group_name, &xpresso_group_icon};
    return GvRegisterOpGroupType(&group, sizeof group);
}

// ---- the registration order ----------------------------------------------------------

struct Row {
    int number;
    bool (*register_row)();   // null: its class is not part of this build yet
    const char* failure;      // written to the log when the row fails
    int level;
};

// Every row runs only when all rows above it succeeded. A row without a
// function is skipped, as a row whose name resource is empty is.
// >>> Registrations: add a class by putting its registration function in its row.
const Row kRows[] = {
    {1, &register_help_tool, "Failed to register help tool", 3},
    {2, &register_update_check_tool, "Failed to register update check tool", 3},
    {3, &register_sim_tools /* rows 3-8: the six simulation commands, in order */, "Failed to register sim tools", 3},
    {9, &register_preview_tool, "Failed to register preview tool", 3},
    {10, &register_simulation_dialog_command, "Failed to register sim command", 3},
    {11, &register_preview_dialog_command, "Failed to register preview command", 3},
    {12, &register_prefs_dialog, "Failed to register pref dialog", 3},
    {13, &register_cache_list_gui, "Failed to register cache list gui", 1},
    {14, &register_biased_spline_gui, "Failed to register biased spline gui", 1},
    {15, &register_gradient_display_gui, "Failed to register gradient display gui", 1},
    {16, &registerFluidContainer, "Failed to register fluid container", 3},
    {17, &register_volume_renderer, "Failed to register volume renderer", 3},
    {18, &registerVolumeTag, "Failed to register volume tag", 3},
    {19, &register_nbl_library, "Failed to register nbl lib", 3},
};
// The two XPresso operators, after their group; each failure is only logged.
const Row kXPressoRows[] = {
    {21, &register_get_fluid_data, "Failed to register getfluiddata node", 1},
    {22, &register_pfluid, "Failed to register PFluid node", 1},
};
// <<< Registrations

String entry(const BaseContainer& info, Int32 id, const char* fallback) {
    return info.GetString(id, String(fallback));
}

void log_startup_report() {
    log_message(is_render_mode() ? "Running in render mode" : "Running in GUI mode", 1);
    log_message("CINEMA 4D Version " + std::to_string(GetC4DVersion()) + " API " + std::to_string(NBX_SDK_API), 1);
    // One request of the machine information, released when this returns.
    const BaseContainer info = GetMachineFeatures();
    log_message((entry(info, MACHINEINFO_OS_NAME, "unknown OS") + " " +
                 entry(info, MACHINEINFO_OS_VERSION, "unknown OS version")).Utf8(), 1);
    log_message((entry(info, MACHINEINFO_CPU_NAME, "unknown CPU") + " " +
                 entry(info, MACHINEINFO_CPU_TYPE, "unknown CPU type")).Utf8(), 1);
    log_message(entry(info, MACHINEINFO_CPU_FEATURES, "unknown CPU features").Utf8(), 1);
    if (const auto line = physical_memory_line()) log_message(*line, 1);
#if NBX_SDK_API < 2023000
    log_message((entry(info, MACHINEINFO_GL_VENDOR, "unknown") + " OpenGL " +
                 entry(info, MACHINEINFO_GL_VERSION, "unknown") + " " + entry(info, MACHINEINFO_GL_RENDERER, "unknown") +
                 " " + entry(info, MACHINEINFO_GLSL_VERSION, "unknown")).Utf8(), 1);
#endif
    log_message("C4D: " + entry(info, MACHINEINFO_APPLICATION, "unknown plug-ins").Utf8(), 1);
    log_message("---", 1);
}

// The headless host compares each run's folder with what the runs stored
// there once its steps are done: it hears of every cache file as it takes
// its place, and of what a run removes itself.
void report_stored_file(const std::string& folder, const std::string& name, const FileIdentity& id) {
    nbxhost_report_stored_file(folder.c_str(), name.c_str(), id.device, id.inode, id.size, id.mtime_seconds,
                               id.mtime_nanoseconds);
}

void report_removed_file(const std::string& folder, const std::string& name) {
    nbxhost_report_removed_file(folder.c_str(), name.c_str());
}

}  // namespace

bool check_host_version() {
    const Int32 version = GetC4DVersion();
#if NBX_SDK_API >= 2023000
    if (version < 24000) return false;
    if (version <= 24110) {
        MessageDialog(String("Nimbrel v1.0 Build 1486 requires Cinema 4D R24.111 (SP1) or newer. Please update C4D "
                             "or use NBL v1.0 1472 from the NBL Build Archive."));
        return false;
    }
    return true;
#else
    return version >= 15000 && version <= 19999;
#endif
}

namespace {

Bool plugin_start() {
    // Where the tests hold a host that is starting: a stop that comes now
    // is a stop like any other.
    fault_point("plugin-start");
    if (!check_host_version()) return false;
    if (!g_started) {
        // The library is this plug-in's own: when it is there, another copy
        // started first.
        if (CheckLib(kNblLibraryId, 8, nullptr)) return false;
        g_started = true;
    }
    // The host console is read by users: it shows what failed without the
    // error class and source place, which the log file keeps. The words go
    // as they are: the console keeps each of its lines one line.
    set_console_sink([](const std::string& line, const std::string&) {
        if (!line.empty()) GePrint(String(console_text(line)));
    });
    set_log_errors_to_console(true);
    init_wx();

    const std::string rule(80, '-');
    GePrint(String(rule));
    GePrint(String(product_banner()));
    GePrint(String(product_notice()));
    GePrint(String("Log file:"));
    GePrint(String(log_file_text()));
    GePrint(String(rule));
    log_startup_report();
    // Containers that simulate at render time run the simulation commands'
    // own thread.
    install_render_simulation();
    set_stored_file_hooks(StoredFileHooks{&report_stored_file, &report_removed_file});

    for (const Row& row : kRows) {
        if (!row.register_row || row.register_row()) continue;
        log_message(row.failure, row.level);
        return false;
    }
    if (!register_xpresso_group()) {
        log_message("Failed to register OpGroupType", 1);
        return true;
    }
    for (const Row& row : kXPressoRows)
        if (row.register_row && !row.register_row()) log_message(row.failure, row.level);
    return true;
}

Bool plugin_message(Int32 id) {
    if (!check_host_version()) return false;
    switch (id) {
        case C4DPL_INIT_SYS:
            return g_resource.Init();
        case C4DPL_STARTACTIVITY:
            CheckLib(kHostParticleLibrary, 0, &g_particle_library);
            return true;
        case C4DPL_ENDACTIVITY:
            stop_preview_thread();
            return true;
        default:
            return false;
    }
}

void plugin_end() {
    if (!check_host_version()) return;
    // No run may outlive the plug-in: abort it and wait for its thread.
    release_simulation_dialog();
    set_render_simulation_factory(nullptr);
    set_stored_file_hooks(StoredFileHooks{});
    if (g_started) shutdown_wx();
}

}  // namespace

}  // namespace nbx

// The host's calls: nothing thrown inside may reach the host.
Bool PluginStart() { return nbx::guard_entry("PluginStart()", Bool(false), &nbx::plugin_start); }

Bool PluginMessage(Int32 id, void*) {
    return nbx::guard_entry("PluginMessage()", Bool(false), [id] { return nbx::plugin_message(id); });
}

void PluginEnd() { nbx::guard_entry("PluginEnd()", &nbx::plugin_end); }
