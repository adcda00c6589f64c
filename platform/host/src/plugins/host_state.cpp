// Who the host is, what it shows (console, faults, questions), the
// machine information, preferences and plug-in data.

#include <cxxabi.h>
#include <sys/utsname.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "../internal.h"
#include "nbxhost_ext.h"
#include "nbxfiles/frame_file_name.h"
#include "nbxfiles/read_only.h"
#include "nbxtext/escape.h"

namespace nbx::host {

namespace {

struct HostState {
    std::mutex mutex;
    HostIdentity identity;
    OutputSink sink;
    AnswerSource answers;
    bool headless = false;
    std::unordered_map<std::string, Int32> string_ids;
    std::map<std::string, std::map<Int32, Int32>> descriptions;
    std::map<std::string, DescriptionResource> description_resources;
    BaseContainer world;
    std::map<Int32, std::vector<UChar>> plugin_info;
};

HostState& state() {
    static HostState s;
    return s;
}

std::mutex& output_mutex() {
    static std::mutex m;
    return m;
}

std::atomic<int> g_faults{0};
std::atomic<int> g_failures{0};

std::string demangle(const std::type_info* t) {
    if (!t) return std::string();
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> p(abi::__cxa_demangle(t->name(), nullptr, nullptr, &status), std::free);
    return status == 0 && p ? std::string(p.get()) : std::string(t->name());
}

// The first "key : value" line of /proc/cpuinfo with that key.
std::string cpuinfo(const std::string& key) {
    std::string text;
    (void)files::read_whole("/proc/cpuinfo", &text);
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string k = line.substr(0, colon);
        while (!k.empty() && (k.back() == ' ' || k.back() == '\t')) k.pop_back();
        if (k == key) {
            std::string v = line.substr(colon + 1);
            while (!v.empty() && v.front() == ' ') v.erase(v.begin());
            return v;
        }
    }
    return std::string();
}

}  // namespace

void set_host_identity(const HostIdentity& id) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().identity = id;
}

HostIdentity host_identity() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().identity;
}

void set_output_sink(OutputSink sink) {
    std::lock_guard<std::mutex> lock(output_mutex());
    state().sink = std::move(sink);
}

void output_line(const std::string& kind, const std::string& raw) {
    const std::string text = nbx::text::escape_control_characters(raw);
    std::lock_guard<std::mutex> lock(output_mutex());
    if (state().sink) {
        state().sink(kind, text, raw);
    } else {
        std::printf("[%s] %s\n", kind.c_str(), text.c_str());
        std::fflush(stdout);
    }
}

void report_fault(const std::string& text) {
    g_faults.fetch_add(1);
    output_line("fault", text);
}

int fault_count() { return g_faults.load(); }

void report_failure(const std::string& text) {
    g_failures.fetch_add(1);
    output_line("failure", text);
}

int failure_count() { return g_failures.load(); }

namespace {

std::mutex& reported_run_mutex() {
    static std::mutex m;
    return m;
}

// Every run reported, in order: the host decides how each ended once the
// steps are done.
std::vector<ReportedRun>& reported_runs() {
    static std::vector<ReportedRun> runs;
    return runs;
}

ReportedRun& latest_run() {
    static ReportedRun none;
    return reported_runs().empty() ? none : reported_runs().back();
}

std::atomic<int> g_nothing_to_continue{0};

// One folder's key whatever the form of its path: "/a/b/", "/a/./b" and
// "/a/b" are one folder.
std::string folder_key(const std::string& folder) {
    std::string key = std::filesystem::path(folder).lexically_normal().string();
    while (key.size() > 1 && key.back() == '/') key.pop_back();
    return key;
}

// What the runs stored, by folder and name, each with the count of the
// store that made it (its place in the order of the stores). Under the
// reported runs' mutex.
struct Stored {
    StoredFile file;
    uint64_t order = 0;
};
std::map<std::string, std::map<std::string, Stored>>& stored_by_folder() {
    static std::map<std::string, std::map<std::string, Stored>> stored;
    return stored;
}
uint64_t g_stores = 0;

}  // namespace

std::vector<StoredFile> stored_files(const std::string& folder) {
    std::vector<Stored> found;
    {
        std::lock_guard<std::mutex> lock(reported_run_mutex());
        const auto it = stored_by_folder().find(folder_key(folder));
        if (it != stored_by_folder().end())
            for (const auto& [name, stored] : it->second) found.push_back(stored);
    }
    std::sort(found.begin(), found.end(), [](const Stored& a, const Stored& b) { return a.order < b.order; });
    std::vector<StoredFile> out;
    for (Stored& s : found) out.push_back(std::move(s.file));
    return out;
}

ReportedRun last_reported_run() {
    std::lock_guard<std::mutex> lock(reported_run_mutex());
    return latest_run();
}

ReportedRun reported_run(uint64_t serial) {
    std::lock_guard<std::mutex> lock(reported_run_mutex());
    if (serial == 0 || serial > reported_runs().size()) return ReportedRun();
    return reported_runs()[serial - 1];
}

int nothing_to_continue_count() { return g_nothing_to_continue.load(); }

void report_plugin_exception(const PluginCall& who, const char* what) {
    std::string where = demangle(who.type);
    if (!where.empty()) where += "::";
    where += who.method;
    report_fault("exception escaped " + where + " of plug-in " + std::to_string(who.id) + ": " + what);
}

void add_plugin_strings(const std::unordered_map<Int32, String>& strings) {
    std::lock_guard<std::mutex> lock(state().mutex);
    for (const auto& [id, text] : strings) state().string_ids.emplace(text.Utf8(), id);
}

Int32 string_id_of(const std::string& text) {
    std::lock_guard<std::mutex> lock(state().mutex);
    auto it = state().string_ids.find(text);
    return it == state().string_ids.end() ? 0 : it->second;
}

void add_plugin_description(const std::string& name, const std::map<Int32, Int32>& param_types) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().descriptions[name] = param_types;
}

std::map<Int32, Int32> description_param_types(const std::string& name) {
    std::lock_guard<std::mutex> lock(state().mutex);
    auto it = state().descriptions.find(name);
    return it == state().descriptions.end() ? std::map<Int32, Int32>() : it->second;
}

void add_description_resource(const DescriptionResource& resource) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().description_resources[resource.name] = resource;
}

bool find_description_resource(const std::string& name, DescriptionResource* out) {
    std::lock_guard<std::mutex> lock(state().mutex);
    auto it = state().description_resources.find(name);
    if (it == state().description_resources.end()) return false;
    if (out) *out = it->second;
    return true;
}

Int32 description_dtype(const std::string& type) {
    static const std::map<std::string, Int32> types = {
        {"bool", DA_BOOL},         {"int32", DA_LONG},       {"float", DA_REAL},
        {"vector", DA_VECTOR},     {"time", DA_TIME},        {"string", DA_STRING},
        {"filename", DA_FILENAME}, {"link", DA_ALIASLINK},   {"button", DTYPE_BUTTON},
        {"group", DTYPE_GROUP},    {"gradient", CUSTOMDATATYPE_GRADIENT},
        {"inexclude", CUSTOMDATATYPE_INEXCLUDE_LIST}};
    auto it = types.find(type);
    if (it != types.end()) return it->second;
    if (type.rfind("custom:", 0) == 0) {
        Bool error = false;
        const Int32 id = String(type.substr(7)).ToInt32(&error);
        return error ? 0 : id;
    }
    return 0;
}

void set_answer_source(AnswerSource source) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().answers = std::move(source);
}

void set_headless(bool headless) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().headless = headless;
}

void set_plugin_info(Int32 id, const std::vector<UChar>& bytes) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().plugin_info[id] = bytes;
}

namespace {

// Asked outside the lock: the source prints and may take its time.
bool ask(const std::string& caption, const std::string& text, Int32 buttons, Int32* answer) {
    AnswerSource source;
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        source = state().answers;
    }
    if (!source) return false;
    *answer = source(caption, text, buttons);
    return true;
}

}  // namespace

}  // namespace nbx::host

using nbx::host::state;

// ---- the host SDK ---------------------------------------------------------------------

Int32 GetC4DVersion() { return nbx::host::host_identity().version; }
Int32 GeGetVersionType() { return nbx::host::host_identity().version_type; }
Int32 GeGetSystemInfo() { return nbx::host::host_identity().system_info; }

BaseContainer GetMachineFeatures() {
    BaseContainer bc;
    utsname u{};
    if (::uname(&u) == 0) {
        bc.SetString(MACHINEINFO_OS_NAME, String(u.sysname));
        bc.SetString(MACHINEINFO_OS_VERSION, String(u.release));
        bc.SetString(MACHINEINFO_CPU_TYPE, String(u.machine));
    }
    const std::string cpu = nbx::host::cpuinfo("model name");
    if (!cpu.empty()) bc.SetString(MACHINEINFO_CPU_NAME, String(cpu));
    std::istringstream flags(nbx::host::cpuinfo("flags"));
    std::string features, f;
    static const char* const kShown[] = {"sse2", "sse4_1", "sse4_2", "avx", "avx2", "fma", "avx512f"};
    while (flags >> f)
        for (const char* shown : kShown)
            if (f == shown) features += (features.empty() ? "" : " ") + f;
    if (!features.empty()) bc.SetString(MACHINEINFO_CPU_FEATURES, String(features));
    bc.SetString(MACHINEINFO_APPLICATION,
                 String("headless host " + std::to_string(GetC4DVersion())));
    // The R15 generation also reports its OpenGL; there is no context here.
    if (nbx::host::host_api() < 2023000) {
        for (Int32 id : {MACHINEINFO_GL_VENDOR, MACHINEINFO_GL_VERSION, MACHINEINFO_GL_RENDERER,
                         MACHINEINFO_GLSL_VERSION})
            bc.SetString(id, String("unknown"));
    }
    return bc;
}

void GePrint(const String& text) { nbx::host::output_line("console", text.Utf8()); }
void StatusSetText(const String& text) { nbx::host::output_line("status", text.Utf8()); }

BaseContainer* GetWorldContainerInstance() { return &state().world; }

Bool ReadPluginInfo(Int32 pluginid, void* buffer, Int32 size) {
    if (!buffer || size < 0) return false;
    std::lock_guard<std::mutex> lock(state().mutex);
    auto it = state().plugin_info.find(pluginid);
    if (it == state().plugin_info.end()) return false;
    std::memcpy(buffer, it->second.data(), std::min<size_t>(it->second.size(), static_cast<size_t>(size)));
    return true;
}

Bool WritePluginInfo(Int32 pluginid, const void* buffer, Int32 size) {
    if (!buffer || size < 0) return false;
    std::lock_guard<std::mutex> lock(state().mutex);
    const auto* b = static_cast<const UChar*>(buffer);
    state().plugin_info[pluginid].assign(b, b + size);
    return true;
}

void MessageDialog(const String& text) {
    Int32 answer = 0;
    nbx::host::ask("", text.Utf8(), NBXHOST_BUTTON_OK, &answer);
}

Bool QuestionDialog(const String& text) {
    Int32 answer = 0;
    return nbx::host::ask("", text.Utf8(), NBXHOST_BUTTON_YES_NO, &answer) && answer == NBXHOST_ANSWER_YES;
}

// ---- the headless host's own calls ----------------------------------------------------

extern "C" {

Bool nbxhost_is_headless() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().headless;
}

Bool nbxhost_scripted_answer(const char* caption, const char* text, Int32 buttons, Int32* answer) {
    if (!answer) return false;
    return nbx::host::ask(caption ? caption : "", text ? text : "", buttons, answer);
}

void nbxhost_report_failure(const char* text) { nbx::host::report_failure(text ? text : ""); }

void nbxhost_report_run(Int32 first, Int32 last, const char* folder) {
    std::lock_guard<std::mutex> lock(nbx::host::reported_run_mutex());
    std::vector<nbx::host::ReportedRun>& runs = nbx::host::reported_runs();
    nbx::host::ReportedRun r;
    r.serial = runs.size() + 1;
    r.first = first;
    r.last = last;
    r.folder = folder ? folder : "";
    runs.push_back(r);
}

void nbxhost_report_run_end(Int64 last_stored, Bool restart_state_kept, Int64 field_bytes) {
    std::lock_guard<std::mutex> lock(nbx::host::reported_run_mutex());
    nbx::host::ReportedRun& r = nbx::host::latest_run();
    r.ended = true;
    r.last_stored = last_stored;
    r.restart_state_kept = restart_state_kept;
    r.field_bytes = field_bytes;
}

void nbxhost_report_nothing_to_continue() { nbx::host::g_nothing_to_continue.fetch_add(1); }

void nbxhost_report_stored_file(const char* folder, const char* name, UInt64 device, UInt64 inode, Int64 size,
                                Int64 mtime_seconds, Int64 mtime_nanoseconds) {
    if (!folder || !name || !*name) return;
    std::lock_guard<std::mutex> lock(nbx::host::reported_run_mutex());
    nbx::host::Stored& stored = nbx::host::stored_by_folder()[nbx::host::folder_key(folder)][name];
    stored.file.name = name;
    stored.file.serial = nbx::host::latest_run().serial;
    stored.file.device = device;
    stored.file.inode = inode;
    stored.file.size = size;
    stored.file.mtime_seconds = mtime_seconds;
    stored.file.mtime_nanoseconds = mtime_nanoseconds;
    stored.order = ++nbx::host::g_stores;
}

void nbxhost_report_removed_file(const char* folder, const char* name) {
    if (!folder) return;
    std::lock_guard<std::mutex> lock(nbx::host::reported_run_mutex());
    auto& stored = nbx::host::stored_by_folder();
    const auto it = stored.find(nbx::host::folder_key(folder));
    if (it == stored.end()) return;
    if (!name || !*name) stored.erase(it);
    else it->second.erase(name);
}

void nbxhost_report_restart_state_emptied() {
    std::lock_guard<std::mutex> lock(nbx::host::reported_run_mutex());
    nbx::host::ReportedRun& run = nbx::host::latest_run();
    run.restart_state_emptied = true;
    // Emptied by the run itself as it started: what an earlier run stored
    // under the name is no longer expected there.
    const auto it = nbx::host::stored_by_folder().find(nbx::host::folder_key(run.folder));
    if (it != nbx::host::stored_by_folder().end()) it->second.erase(nbx::files::kRestartStateFileName);
}

void nbxhost_report_unread_frames(Int32 count) {
    std::lock_guard<std::mutex> lock(nbx::host::reported_run_mutex());
    nbx::host::latest_run().unread = count;
}

void nbxhost_report_no_frame_in_progress() {
    std::lock_guard<std::mutex> lock(nbx::host::reported_run_mutex());
    nbx::host::latest_run().no_frame_in_progress = true;
}

void nbxhost_report_restart_state() {
    std::lock_guard<std::mutex> lock(nbx::host::reported_run_mutex());
    nbx::host::latest_run().restart_state = true;
}

}  // extern "C"
