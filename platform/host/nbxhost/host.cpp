// The headless host's life: output, loading, start, the main loop, the end.

#include "host.h"
#include "nbxsdk/maxon.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#ifdef NBXHOST_CUDA_EMULATED
#include <cuda_emulation.h>
#endif

#include "c4d.h"
#include "folder_at_end.h"
#include "log_copy.h"
#include "nbxhost_ext.h"
#include "nbxsdk/ui/attribute_manager.h"
#include "nbxsdk/drawport_d3d.h"
#include "nbxsdk/host.h"
#include "nbxsdk/hostapp.h"
#include "nbxsdk/viewport.h"
#include "nbxtext/escape.h"
#include "run_report.h"
#include "signals.h"
#include "toolkit.h"

namespace nbx::host {

namespace {

double now_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

const char* action_name(Int32 action) {
    switch (action) {
        case C4DMAIN_INIT_SYS: return "INIT_SYS";
        case C4DMAIN_START: return "START";
        case C4DMAIN_MESSAGE: return "MESSAGE";
        case C4DMAIN_END: return "END";
        default: return "?";
    }
}

// Lines the quiet mode leaves out.
bool chatty(const std::string& kind) {
    return kind == "host" || kind == "step" || kind == "thread" || kind.compare(0, 6, "dialog") == 0 ||
           kind.compare(0, 8, "progress") == 0;
}

// A console line drawn as a rule (dashes only), as a start-up report opens
// and closes.
bool is_rule(const std::string& text) {
    return text.size() >= 8 && text.find_first_not_of('-') == std::string::npos;
}

// Why a plug-in library that is not there is missing. The build puts each
// plug-in at <build>/plugins/<target>/<target>.so: a path of that form
// names the target that makes it (a build of one plug-in leaves the other
// unbuilt).
std::string not_built(const std::string& path) {
    namespace fs = std::filesystem;
    const fs::path file(path);
    const std::string target = file.stem().string();
    const fs::path folder = file.parent_path();
    if (file.extension() == ".so" && folder.filename() == target && folder.parent_path().filename() == "plugins") {
        std::string build = folder.parent_path().parent_path().string();
        if (build.empty()) build = ".";
        if (build.find(' ') != std::string::npos) build = "\"" + build + "\"";
        return "there is no such file: it is built by the build target " + target + " (cmake --build " + build +
               " --target " + target + ")";
    }
    return "there is no such file";
}

}  // namespace

Host::Host(Options options) : opt_(std::move(options)) {}

Host::~Host() = default;

void Host::show(const std::string& kind, const std::string& text) { output_line(kind, text); }

int Host::fail(int code, const std::string& why) {
    show("result", why);
    if (code == kExitStepFailed) failed_step_ = why;
    return code;
}

// No step has run: the reason goes to standard error, where a script that
// keeps the output in a file still shows it to the user.
int Host::fail_load(const std::string& why) {
    std::fflush(stdout);
    std::fprintf(stderr, "[result] %s\n", nbx::text::escape_control_characters(why).c_str());
    std::fflush(stderr);
    return kExitLoad;
}

double Host::seconds_left() const { return deadline_ - now_seconds(); }

// ---- questions ------------------------------------------------------------------------

Int32 Host::answer(const std::string& caption, const std::string& text, Int32 buttons) {
    const Int32 caption_id = string_id_of(caption);
    Int32 answer = opt_.answer_default;
    const char* how = "default";
    for (const ScriptedAnswer& a : opt_.answers) {
        const bool match = (a.caption_id != 0 && a.caption_id == caption_id) ||
                           (!a.text_part.empty() && text.find(a.text_part) != std::string::npos);
        if (match) {
            answer = a.answer;
            how = "scripted";
            break;
        }
    }
    show("question", (caption_id ? std::to_string(caption_id) : std::string("-")) + " \"" + caption + "\" \"" +
                         text + "\" -> " + answer_word(answer) + " (" + how + ")");
    // A box that only informs says why a command it comes from refuses: its
    // words go with the refusal's [failure] line.
    if (buttons == NBXHOST_BUTTON_OK) {
        std::lock_guard<std::mutex> lock(informed_mutex_);
        informed_ = caption.empty() ? text : caption + ": " + text;
    }
    // A box with a choice, left to its default, is what a refused command
    // should point at; a box that only informs has already said its text.
    if (std::string(how) == "default" && buttons != NBXHOST_BUTTON_OK)
        defaulted_question_ = "its question " + (caption_id ? std::to_string(caption_id) + " " : std::string()) +
                              "\"" + caption + "\" (\"" + text + "\") was answered " + answer_word(answer) +
                              " by default" +
                              (caption_id ? "; --answer " + std::to_string(caption_id) + "=yes answers it yes" : "");
    return answer;
}

// ---- preferences ----------------------------------------------------------------------

// The file holds world container entries in the scene file notation; it is
// read and written as the preferences part of a scene.
bool Host::load_prefs() {
    std::string text, why;
    bool refused = false;
    if (!read_user_file(opt_.prefs_file, &text, &why, &refused)) {
        if (opt_.save_prefs && !refused) return true;   // made at the end
        show("result", "cannot read preferences: " + why);
        return false;
    }
    const std::string scene = "{\"format\": \"nbxscene\", \"version\": 1, \"world_prefs\": " + text + "\n}";
    SceneError error;
    BaseDocument* doc = load_scene(scene, Filename(), &error);
    if (!doc) {
        show("result", "preferences " + opt_.prefs_file + ": " + error.text);
        return false;
    }
    doc->GetScenePreferences()->CopyTo(GetWorldContainerInstance(), 0, nullptr);
    BaseDocument::Free(doc);
    return true;
}

bool Host::save_prefs(std::string* why) {
    BaseDocument* doc = BaseDocument::Alloc();
    GetWorldContainerInstance()->CopyTo(doc->GetScenePreferences(), 0, nullptr);
    std::string json;
    SceneError error;
    const bool ok = save_scene(doc, Filename(), &json, &error);
    BaseDocument::Free(doc);
    rapidjson::Document dom;
    if (!ok || dom.Parse(json.c_str()).HasParseError()) {
        *why = ok ? std::string("the scene text does not parse") : error.text;
        return false;
    }
    // With no preference set the scene has none: the file holds an empty
    // set, which reads back as none.
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    if (dom.HasMember("world_prefs")) dom["world_prefs"].Accept(writer);
    else rapidjson::Value(rapidjson::kObjectType).Accept(writer);
    return write_file_whole(opt_.prefs_file, WriteTarget::user_path, std::string(buffer.GetString()) + '\n', why);
}

// ---- plug-ins -------------------------------------------------------------------------

Int32 Host::call_main(Plugin& p, Int32 action, void* p1, void* p2, const std::string& what) {
    Int32 r = 0;
    try {
        static int anything = 0;   // the initialisation's last argument must not be null
        r = p.main(action, p1, p2, action == C4DMAIN_INIT_SYS ? &anything : nullptr);
    } catch (const std::exception& e) {
        report_fault("exception escaped " + what + " of plug-in " + p.path + ": " + e.what());
        r = 0;
    } catch (...) {
        report_fault("exception escaped " + what + " of plug-in " + p.path + ": unknown exception");
        r = 0;
    }
    if (opt_.verbose) show("host", p.path + ": " + action_name(action) + (action == C4DMAIN_MESSAGE ? " " + what : "") +
                                       " -> " + std::to_string(r));
    return r;
}

void Host::message_all(Int32 id) {
    for (Plugin& p : plugins_)
        if (p.initialised)
            call_main(p, C4DMAIN_MESSAGE, reinterpret_cast<void*>(static_cast<intptr_t>(id)), nullptr,
                      "PluginMessage(" + std::to_string(id) + ")");
}

int Host::load_plugins() {
    for (const std::string& path : opt_.plugins) {
        Plugin p;
        p.path = path;
        // dlopen would wait on a named pipe for good.
        std::string refusal;
        bool refused = false;
        const int fd = open_user_file(path, &refusal, &refused);
        if (fd >= 0) ::close(fd);
        if (refused) return fail_load("cannot load " + path + ": " + refusal);
        // Kept mapped after dlclose, as a host that never unloads plug-ins
        // does: threads a plug-in's libraries started (OpenMP workers told
        // to exit when the thread that owns them ends) can still be running
        // their code while the host shuts down.
        p.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (!p.handle) {
            const std::string why = dlerror();
            std::error_code ec;
            const bool there = std::filesystem::exists(path, ec);
            return fail_load("cannot load " + path + ": " + (there ? why : not_built(path)));
        }
        p.main = reinterpret_cast<Int32 (*)(Int32, void*, void*, void*)>(dlsym(p.handle, "c4d_main"));
        if (!p.main) {
            dlclose(p.handle);
            return fail_load(path + " has no c4d_main");
        }
        plugins_.push_back(p);
    }
    return kExitOk;
}

int Host::start_plugins() {
    Int32 api = 15000;
    if (opt_.api == "2023" || (opt_.api == "auto" && !plugins_.empty() && dlsym(plugins_[0].handle, "g_maxon")))
        api = 2023000;
    set_host_api(api);
    // The particle libraries other products would add are there before any
    // plug-in starts.
    install_particle_libraries();
    // The host initialises the component-system modules the plug-ins
    // declared while they were loaded.
    if (api >= 2023000) {
        const maxon::Result modules = maxon::InitialiseModules();
        if (!modules.ok()) show("host", "module initialisation: " + modules.text());
    }
    HostIdentity id;
    id.version = opt_.host_version ? *opt_.host_version : api >= 2023000 ? 2023200 : 19000;
    if (opt_.mode == "commandline") {
        id.version_type = api >= 2023000 ? VERSIONTYPE_COMMANDLINE_2023 : VERSIONTYPE_COMMANDLINE_R15;
        if (api < 2023000) id.system_info |= SYSTEMINFO_NOGUI;
    } else if (opt_.mode == "netclient") {
        id.version_type = VERSIONTYPE_NET_CLIENT;
    }
    set_host_identity(id);
    RenderDefaults render;
    render.threads = opt_.render_threads;
    render.dynamic_schedule = opt_.schedule == "dynamic";
    render.picture_viewer = opt_.picture_viewer;
    render.netrender_server = opt_.netrender_server;
    set_render_defaults(render);
    show("host", "api " + std::to_string(api) + ", version " + std::to_string(id.version) + ", mode " + opt_.mode +
                     ", ui " + (headless_ ? "none" : "wx"));

    NbxHostInterface iface{id.version, api, id.version_type, nullptr};
    bool refused = false;
    for (Plugin& p : plugins_) {
        const Int32 r = call_main(p, C4DMAIN_INIT_SYS, &iface, nullptr, "c4d_main");
        if (r == C4DMAIN_ERROR_VERSION)
            return fail_load(p.path + " refused the host (version " + std::to_string(id.version) + ")");
        if (r != 1) return fail_load(p.path + " did not initialise (" + std::to_string(r) + ")");
        p.initialised = true;
        show("host", "loaded " + p.path);
        call_main(p, C4DMAIN_MESSAGE, reinterpret_cast<void*>(static_cast<intptr_t>(C4DPL_INIT_SYS)), nullptr,
                  "PluginMessage(" + std::to_string(C4DPL_INIT_SYS) + ")");
        starting_plugin_ = true;
        const Int32 started = call_main(p, C4DMAIN_START, nullptr, nullptr, "PluginStart");
        starting_plugin_ = false;
        if (started != 1) {
            show("host", p.path + ": start answered false");
            refused = true;
        }
    }
    if (fault_count() > 0) return kExitFault;
    message_all(C4DPL_STARTACTIVITY);
    loop_turn();
    if (fault_count() > 0) return kExitFault;
    if (refused && opt_.require_start) return fail(kExitStepFailed, "a plug-in did not start");
    return kExitOk;
}

int Host::shutdown() {
    // The GUI shown in the attribute manager goes before the plug-in that made it.
    gui_manager_.reset();
    // The curve editor's GUI hands its value back while the document lives.
    curve_manager_.reset();
    // The view stops drawing plug-in objects before they end; its context
    // stays until the host goes, as their GL objects belong to it.
    set_redraw_handler(nullptr);
    view_redraws_ = false;
    close_d3d_view();
    message_all(C4DPL_ENDACTIVITY);
    loop_turn();
    kill_all_documents();
    if (toolkit_) toolkit_->detach();
    for (Plugin& p : plugins_)
        if (p.initialised) call_main(p, C4DMAIN_END, nullptr, nullptr, "PluginEnd");
    if (!wait_for_threads(10.0)) {
        report_fault(std::to_string(running_threads()) + " plug-in thread(s) still running after the end");
        return kExitFault;   // the libraries stay loaded: their code still runs
    }
    release_plugin_objects();
    for (Plugin& p : plugins_) dlclose(p.handle);
    plugins_.clear();
    return kExitOk;
}

// ---- the main loop ----------------------------------------------------------------------

bool Host::loop_turn() {
    act_on_stop_requests();
    // A plug-in may start its toolkit at any time; its boxes are answered
    // from the first turn after.
    if (toolkit_) toolkit_->attach();
    const bool did = main_loop_turn([this] { return toolkit_ ? toolkit_->drain() : false; });
    // The view's redraw is no work of a run: an interactive run that has
    // ended leaves a view that redraws for as long as the host runs, and a
    // redraw slower than the frame rate's interval would keep every turn
    // busy.
    if (view_redraws_ && now_seconds() >= next_view_redraw_) redraw_interactive_view();
    return did;
}

void Host::redraw_interactive_view() {
    BaseDocument* doc = GetActiveDocument();
    const double fps = doc && doc->GetFps() > 0 ? double(doc->GetFps()) : 25.0;
    next_view_redraw_ = now_seconds() + 1.0 / fps;
    std::string why;
    if (!view_redraws_) return;
    if (d3d_view_) {
        if (!redraw_d3d_view(doc, &why)) show("view", why);
    } else if (view_ && !view_->draw(doc, &why)) {
        show("view", why);
    }
}

bool Host::settle(double seconds) {
    const double end = now_seconds() + seconds;
    while (true) {
        const bool did = loop_turn();
        if (!did && running_threads() == 0) return true;
        if (now_seconds() >= end) return false;
        wait_for_main_loop_work(10);
    }
}

void Host::pump(double seconds) {
    const double end = now_seconds() + seconds;
    do {
        loop_turn();
        wait_for_main_loop_work(static_cast<int>(std::min(10.0, std::max(0.0, (end - now_seconds()) * 1000.0))));
    } while (now_seconds() < end);
}

// ---- the log ----------------------------------------------------------------------------

std::string Host::keep_log() {
    if (log_path_.empty()) {
        if (!opt_.keep_log.empty()) show("log copy", "not kept: " + opt_.keep_log + ": the plug-in wrote no log");
        return std::string();
    }
    std::string why;
    const std::string runs = (std::filesystem::path(log_path_).parent_path() / "runs").string();
    if (!opt_.keep_log.empty()) {
        // The copies earlier runs kept are made private as the log is,
        // though this run keeps its copy elsewhere.
        narrow_log_copies(runs);
        if (!keep_log_as(log_path_, opt_.keep_log, &why)) {
            show("log copy", "not kept: " + why);
            return std::string();
        }
        show("log copy", opt_.keep_log);
        return opt_.keep_log;
    }
    const std::string copy = keep_log_in_runs(log_path_, runs, &why);
    show("log copy", copy.empty() ? "not kept: " + why : copy);
    return copy;
}

// ---- stop requests -------------------------------------------------------------------------

bool Host::time_limit_reached() const { return !wait_limit_.empty() || now_seconds() >= deadline_; }

StopCause Host::stop_cause() {
    if (stop_cause_ == StopCause::none) {
        if (stop_signals() > 0) stop_cause_ = StopCause::signal;
        else if (time_limit_reached()) stop_cause_ = StopCause::time_limit;
    }
    return stop_cause_;
}

int Host::stopped_code() { return stop_cause() == StopCause::time_limit ? kExitTimeout : kExitStopped; }

std::string Host::stopped_text() {
    if (stop_cause() == StopCause::signal) return std::string("stopped by ") + stop_signal_name();
    return limit_text();
}

std::string Host::limit_text() const { return wait_limit_.empty() ? timeout_text() : wait_limit_; }

StopCause Host::final_stop(std::string* text) {
    const StopCause first = stop_cause();
    // A stop signal that came after a time limit is the one the exit
    // names: whoever sent it stopped the work, and the steps again go on
    // as after any stop.
    if (first == StopCause::time_limit && stop_signals() > 0) {
        *text = limit_text() + ", then stopped by " + stop_signal_name();
        return StopCause::signal;
    }
    if (first != StopCause::none) *text = stopped_text();
    return first;
}

std::string Host::timeout_text() const {
    char text[64];
    std::snprintf(text, sizeof text, "time limit reached (--timeout %g)", opt_.timeout);
    return text;
}

int Host::wait_limit_reached(const std::string& what) {
    // The first limit reached is the one the lines name.
    if (!time_limit_reached()) wait_limit_ = what;
    return kExitTimeout;
}

RunOutcome Host::outcome_of(const StartedRun& started) const {
    const ReportedRun r = reported_run(started.serial);
    RunOutcome o;
    o.kind = started.kind;
    o.first = r.first;
    o.last = r.last;
    o.ended = r.ended;
    o.last_stored = r.last_stored;
    o.own_first = r.first;
    if (report_)
        if (const std::optional<int64_t> own = report_->own_first_frame(started.serial)) o.own_first = *own;
    o.restart_state = r.restart_state_kept;
    o.no_frame_in_progress = r.no_frame_in_progress;
    o.folder = r.folder;
    o.serial = started.serial;
    return o;
}

std::vector<RunOutcome> Host::run_outcomes() const {
    std::vector<RunOutcome> out;
    for (const StartedRun& started : started_runs_) out.push_back(outcome_of(started));
    return out;
}

int Host::say(const Verdict& verdict) {
    for (const std::string& line : verdict.failures) report_failure(line);
    if (!verdict.result.empty()) show("result", verdict.result);
    return verdict.code;
}

void Host::step_begun(size_t at) {
    std::lock_guard<std::mutex> lock(outcome_mutex_);
    steps_ended_ = at;
    step_in_progress_ = true;
}

void Host::step_ended(int code, bool unfinished) {
    std::lock_guard<std::mutex> lock(outcome_mutex_);
    ++steps_ended_;
    step_in_progress_ = false;
    steps_code_ = code;
    steps_failure_ = failed_step_;
    steps_unfinished_ = unfinished;
    run_starting_.clear();
}

int Host::exit_at_once(int requests, bool rendering) {
    // Only what the plug-in said before now counts: a run that has not
    // ended has its frame in progress go with the host. A restart state it
    // has stored is its last frame's.
    StepsEnd end;
    end.stop = StopCause::signal;
    end.stop_text = std::string("stopped by ") + stop_signal_name() + ", and ended at once by another";
    end.requests = requests;
    end.failures = failure_count();
    end.fault = fault_count() > 0;
    std::lock_guard<std::mutex> lock(outcome_mutex_);
    if (decided_code_) return *decided_code_;
    // The steps not begun are left to do, and so is the one in progress
    // (a command whose run has not started yet: taking its cache folder,
    // clearing an earlier run, reading the restart state; an open, a save)
    // but a wait, which waited for the runs that decide below, and a render
    // in its picture, whose pictures say how far it got.
    const auto& steps = opt_.steps;
    end.step_code = steps_code_;
    end.step_failure = steps_failure_;
    end.step_unfinished = steps_unfinished_;
    size_t next = steps_ended_;
    if (step_in_progress_ && next < steps.size()) {
        const std::string& name = steps[next][0];
        if (!waits_for_runs(name) && !(name == "render" && rendering)) {
            end.step_unfinished = true;
            std::string text;
            for (const std::string& word : steps[next]) text += (text.empty() ? "" : " ") + word;
            end.stop_text += " in the step \"" + text + "\"";
        }
        ++next;
    }
    for (size_t j = next; j < steps.size(); ++j) end.skipped.push_back(steps[j][0]);
    end.render = render_;
    if (rendering && end.render) end.render->abandoned = true;
    end.runs = run_outcomes();
    // The run of the command in progress, once the plug-in has reported it
    // (it has taken and prepared its folder).
    if (!run_starting_.empty()) {
        const uint64_t serial = last_reported_run().serial;
        if (serial > serial_before_start_ && (started_runs_.empty() || started_runs_.back().serial != serial))
            end.runs.push_back(outcome_of(StartedRun{run_starting_, serial}));
    }
    if (!end.runs.empty() && !end.runs.back().ended)
        end.runs.back().restart_state = reported_run(end.runs.back().serial).restart_state;
    // Once every run has ended, nothing of them writes any more: what their
    // folders hold decides, as at any end.
    if (std::all_of(end.runs.begin(), end.runs.end(), [](const RunOutcome& r) { return r.ended; }))
        for (RunOutcome& r : end.runs) r.at_end = folder_at_end(r);
    // What was asked for beside the steps is made after them.
    if (!beside_steps_weighed_ && !opt_.check) {
        const std::string at_once = ": the host was ended at once before it was made";
        if (!opt_.keep_log.empty()) end.not_made.push_back("the log's copy " + opt_.keep_log + " was not kept" + at_once);
        if (opt_.save_prefs && !opt_.prefs_file.empty())
            end.not_made.push_back("the preferences " + opt_.prefs_file + " were not written" + at_once);
    }
    return say(decide(end));
}

// What the Stop command does, pressed once and then again.
void Host::press_stop() {
    CommandData* cmd = find_command(kStopCommand);
    BaseDocument* doc = GetActiveDocument();
    if (!cmd || !doc) return;
    const Int32 state = call_plugin(plugin_call(cmd, "GetState", kStopCommand), [&] { return cmd->GetState(doc); });
    if (state & CMD_ENABLED) call_plugin(plugin_call(cmd, "Execute", kStopCommand), [&] { return cmd->Execute(doc); });
}

void Host::act_on_stop_requests() {
    const StopCause cause = stop_cause();
    if (cause == StopCause::none) return;
    // A stop is counted by who asked for it: the time limit asks once, as a
    // first Ctrl-C does, and so does the first stop signal, whichever comes
    // first. A scheduler's SIGTERM that comes while a chunk finishes the
    // frame its own limit let finish is the scheduler's first stop, not a
    // second one: only a second signal (or `command stop` pressed again)
    // abandons the frame.
    const bool running = running_threads() > 0;
    if (time_limit_reached() && !limit_acted_) {
        limit_acted_ = true;
        const bool already = stop_presses_ > 0 || (stop_asked_ && running);
        if (claim_announcement())
            show("timeout", limit_text() + ": " +
                                (running ? stop_text(" (two Ctrl-Cs abandon the frame)")
                                         : "stopping after the step in progress; the remaining steps are skipped"));
        if (!already) {
            press_stop();
            stop_presses_ = 1;
        }
    }
    const int received = stop_signals();
    while (signals_acted_ < received && signals_acted_ < 2) {
        ++signals_acted_;
        const std::string name = stop_signal_name();
        if (signals_acted_ == 1) {
            // The run may stop already, at the limit or at `command stop`:
            // this signal asks nothing more of it.
            const bool already = stop_presses_ > 0 || (stop_asked_ && running);
            if (!already) {
                press_stop();
                stop_presses_ = 1;
                if (claim_announcement())
                    show("signal", running ? name + ": " + stop_text(" (a second " + name + " abandons the frame)")
                                           : name + ": stopping after the step in progress; the remaining steps are "
                                                    "skipped");
            } else if (running) {
                show("signal", name + ": the run already stops after the frame in progress, as asked; a second " +
                                   name + " abandons the frame");
            }
            continue;
        }
        press_stop();
        ++stop_presses_;
        // A run that has ended has no frame left to abandon, nor has one
        // that has kept its last frame: the plug-in says that before the
        // second press returns (it has stored its restart state, or it found
        // no frame in progress and stores the state whole).
        if (running) {
            const bool stored = report_ && report_->restart_state_stored();
            const bool kept = stored || (report_ && report_->no_frame_in_progress());
            show("signal", name + " again: " + (kept ? finished_text(stored) : abandon_text()));
            if (!kept && report_) report_->frame_lost();
        }
    }
}

bool Host::claim_announcement() {
    bool expected = false;
    return announced_.compare_exchange_strong(expected, true);
}

// The render's picture is made on the main thread, which cannot turn its
// loop meanwhile: a thread of its own says a first stop as it comes.
Host::StopAnnouncer::StopAnnouncer(Host& host) : host_(host) {
    thread_ = std::thread([this] {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!done_) {
            if (announce_if_due()) return;
            wake_.wait_for(lock, std::chrono::milliseconds(20));
        }
    });
}

bool Host::StopAnnouncer::announce_if_due() {
    const int signals = stop_signals();
    const bool limit = !signals && now_seconds() >= host_.deadline_;
    if (!(signals || limit) || !host_.claim_announcement()) return false;
    if (signals)
        output_line("signal", std::string(stop_signal_name()) + ": stopping the render after the picture in "
                              "progress; the pictures so far are kept (a second " +
                              stop_signal_name() + " abandons the picture)");
    else
        output_line("timeout", host_.timeout_text() + ": stopping the render after the picture in progress; the "
                               "pictures so far are kept (two Ctrl-Cs abandon the picture)");
    return true;
}

void Host::StopAnnouncer::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

Host::StopAnnouncer::~StopAnnouncer() { stop(); }

// What a stop keeps depends on the run: a simulation keeps its frames and
// a restart state only when its last frame is whole, an upres keeps its
// refined frames and never has a restart state, an interactive run stores
// nothing.
std::string Host::stop_text(const std::string& second) const {
    const std::string kind = report_ ? report_->current_kind() : std::string();
    if (kind == "interactive")
        return "stopping the interactive run after its frame; an interactive run stores no frames and no restart "
               "state, it only shows what it simulates" + second;
    if (kind == "upres")
        return "stopping after the frame in progress; the refined frames so far are kept" + second;
    // The frame in progress is the range's last: with it the work is done.
    if (report_ && report_->in_last_frame())
        return "stopping after the frame in progress, the last of the run's range: with it the work is done" + second;
    return "stopping after the frame in progress; the frames so far and the restart state are kept, and "
           "\"command continue\" goes on from there" + second;
}

std::string Host::finished_text(bool stored) const {
    return std::string("the frame in progress was already finished and the restart state ") +
           (stored ? "stored" : "is being stored") +
           ": the frames so far and the restart state are kept, and \"command continue\" goes on from there";
}

std::string Host::abandon_text() const {
    const std::string kind = report_ ? report_->current_kind() : std::string();
    if (kind == "interactive") return "abandoning the frame in progress";
    if (kind == "upres") return "abandoning the frame in progress; the refined frames before it are kept";
    // A continue leaves the restart state it went on from: once a frame
    // beyond it is stored, nothing goes on from it. One that found the
    // state unusable went on from the first frame, emptying it, as a new
    // run does.
    if (kind == "continue" && !report_->restart_state_emptied())
        return "abandoning the frame in progress; the frames before it are kept, and the restart state stays the one "
               "this continue went on from: \"command continue\" goes on from it again, removing the frames this "
               "continue stored after it";
    return "abandoning the frame in progress; the frames before it are kept, but no restart state is kept for "
           "this run, so it cannot be continued: simulate it again from its first frame";
}

// ---- the run ------------------------------------------------------------------------------

int Host::run() {
    // The stop signals are watched from the host's first instruction on
    // (main); a host a third one ends at once says what its work left.
    set_exit_at_once([this](int requests, bool rendering) { return exit_at_once(requests, rendering); });
    const int code = run_all();
    // The host goes after this: a signal that ends it at once from here on
    // ends it with the exit decided, and says nothing more.
    set_exit_at_once([code](int, bool) { return code; });
    return code;
}

int Host::run_all() {
    started_ = now_seconds();
    // The time limit stops the work as a first Ctrl-C does, at the main
    // loop's next turn: a run finishes its frame and keeps its restart
    // state, however long that frame takes.
    if (opt_.timeout > 0) deadline_ = started_ + opt_.timeout;
    report_ = std::make_unique<RunReport>([this](const std::string& kind, const std::string& text) { show(kind, text); });
    set_output_sink([this](const std::string& kind, const std::string& text, const std::string& raw) {
        if (opt_.quiet && chatty(kind)) return;
        // The run report says what the windows' raw updates say, a line per frame.
        if (!opt_.verbose && (kind.compare(0, 7, "dialog ") == 0 || kind.compare(0, 9, "progress ") == 0)) return;
        // A plug-in's start-up report (its name and build, the notice, where
        // its log goes) lies between two rules it prints as it starts; a
        // quiet run leaves it out but for the `[log]` line below. What the
        // plug-in prints after it, a failed registration say, still shows.
        bool report_line = false;
        if (!starting_plugin_.load()) {
            in_startup_report_ = false;
        } else if (kind == "console") {
            const bool rule = is_rule(text);
            report_line = rule || in_startup_report_;
            if (rule) in_startup_report_ = !in_startup_report_;
        }
        if (!(opt_.quiet && report_line)) std::printf("[%s] %s\n", kind.c_str(), text.c_str());
        // The host learns the log's path as a user does: from the line after
        // the console's "Log file:". A plug-in that writes no log says why
        // there instead of naming a file.
        if (kind == "console") {
            if (expect_log_path_) {
                std::printf("[log] %s\n", text.c_str());
                std::error_code ec;
                if (std::filesystem::is_regular_file(raw, ec)) log_path_ = raw;
            }
            expect_log_path_ = raw == "Log file:";
        }
        std::fflush(stdout);
    });

    // The output sink and the answers refer to this host; whatever prints after the run prints plainly.
    set_gadget_watcher([this](GeDialog& dialog, Int32 gadget) { report_->gadget_changed(dialog, gadget, now_seconds()); });
    struct Detach {
        ~Detach() {
            set_gadget_watcher(nullptr);
            set_answer_source(nullptr);
            set_rename_source(nullptr);
            set_web_opener("");
            set_output_sink(nullptr);
        }
    } detach;

    const char* display = std::getenv("DISPLAY");
    const bool have_display = display && *display;
    if (opt_.ui == "wx" && !have_display) return fail(kExitUsage, "--ui wx needs a display (DISPLAY)");
    if (opt_.ui == "none") {
        // The plug-ins' toolkit must not find one either.
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
    }
    headless_ = opt_.ui == "none" || !have_display;
    set_headless(headless_);
    if (!headless_)
        toolkit_ = std::make_unique<Toolkit>(
            [this](const std::string& c, const std::string& t, Int32 b) { return answer(c, t, b); });
    set_answer_source([this](const std::string& c, const std::string& t, Int32 b) { return answer(c, t, b); });
    set_rename_source([this](const std::string&, std::string* renamed) {
        if (renames_used_ >= opt_.renames.size()) return false;
        *renamed = opt_.renames[renames_used_++];
        return true;
    });

    set_web_opener(opt_.opener == "none" ? std::string() : opt_.opener);

    if (!opt_.prefs_file.empty() && !load_prefs()) return kExitUsage;
    for (auto [id, value] : opt_.plugin_info) {
        std::vector<UChar> bytes(sizeof value);
        std::memcpy(bytes.data(), &value, sizeof value);
        set_plugin_info(id, bytes);
    }

#ifdef NBXHOST_CUDA_EMULATED
    // A description the runtime cannot read would otherwise leave the run
    // without devices and the user wondering where the GPU went.
    if (const char* devices = std::getenv("NBX_CUDA_DEVICES")) {
        cudaemu::Config machine;
        if (!cudaemu::parse_device_text(devices, &machine))
            return fail(kExitUsage, std::string("NBX_CUDA_DEVICES=\"") + devices +
                                        "\" is not a device list: COUNT[:MEMORY[:MAJOR.MINOR]], the memory in B, "
                                        "KiB, MiB or GiB, such as 1:2GiB or 2:512MiB:7.5");
    }
#endif
    int code = load_plugins();
    if (code != kExitOk) return code;
    code = start_plugins();
    StepsEnd end;
    if (code == kExitOk && opt_.check) {
        code = check_steps();
    } else if (code == kExitOk) {
        const auto& steps = opt_.steps;
        for (size_t i = 0; i < steps.size(); ++i) {
            const std::vector<std::string>& step = steps[i];
            std::string text;
            for (const std::string& s : step) text += (text.empty() ? "" : " ") + s;
            // A stop asked for while the plug-ins started leaves out the
            // first step too.
            if (stopping()) {
                for (size_t j = i; j < steps.size(); ++j) end.skipped.push_back(steps[j][0]);
                break;
            }
            show("step", text);
            step_begun(i);
            const int failures = failure_count();
            code = run_step_or_fail(step, text);
            // The scene opened: the render words after it are read against
            // it before any of the steps after it runs.
            if (code == kExitOk && step[0] == "open") code = check_against_scene(i);
            if (code == kExitOk) loop_turn();
            // Work a plug-in started and reported as failed (a simulation
            // run) fails the step that waited for it.
            if (code == kExitOk && failure_count() > failures)
                code = fail(kExitStepFailed, text + ": a plug-in reported a failure");
            if (fault_count() > 0) code = kExitFault;
            const bool stopped = stopping() && code != kExitFault;
            // A wait cut short waited for the run, a render says how far it
            // got; any other step's own work is left to do.
            const std::string& name = step[0];
            if (stopped)
                end.step_unfinished =
                    (code == kExitTimeout || code == kExitStopped) && !waits_for_runs(name) && name != "render";
            if (code == kExitTimeout || code == kExitStopped) code = kExitOk;   // the verdict says how it ended
            step_ended(code, end.step_unfinished);
            if (stopped) {
                // The run ends as a stopped one: its frame finishes and its
                // restart state is written before the plug-ins end.
                act_on_stop_requests();
                settle(kNoTimeLimit);
            }
            if (code != kExitOk || stopped) {
                for (size_t j = i + 1; j < steps.size(); ++j) end.skipped.push_back(steps[j][0]);
                break;
            }
        }
        // A run told to stop finishes its frame and writes its restart state
        // before the plug-ins end, as after Ctrl-C, when no step waited for
        // it, whether the steps after the stop went well or not.
        if (stop_asked_ && code != kExitFault && running_threads() > 0) settle(kNoTimeLimit);
    }
    // The steps are done: the time limit has nothing left to stop.
    deadline_ = kNoTimeLimit;
    // Where the runs' frames are, asked while the plug-ins are still there.
    std::vector<std::string> folders;
    if (report_->any_run()) {
        report_->close(now_seconds());
        folders = cache_folders();
    }
    // Plug-in threads end here: a run the steps left going (no wait after
    // it) is abandoned as closing the application abandons it, and says
    // what it left.
    const int ended = shutdown();
    if (ended == kExitFault) {
        // Plug-in code still runs: leave without unloading or destroying anything.
        std::printf("[result] exit %d\n", kExitFault);
        std::fflush(stdout);
        _exit(kExitFault);
    }
    // A check ran nothing: its log is no run's to keep, nor are the
    // preferences it read to be written.
    const std::string kept_log = opt_.check ? std::string() : keep_log();
    if (report_->any_run()) report_->print_summary(folders, kept_log);
    // A copy the user asked for and did not get fails the run, as a save
    // that is not made does: both are the table's to weigh.
    if (!opt_.check && !opt_.keep_log.empty() && kept_log.empty())
        end.not_made.push_back("the log's copy " + opt_.keep_log + " was not kept");
    if (!opt_.check && opt_.save_prefs && !opt_.prefs_file.empty()) {
        std::string why;
        if (!save_prefs(&why)) end.not_made.push_back("the preferences " + opt_.prefs_file + " were not written: " + why);
    }
    {
        std::lock_guard<std::mutex> lock(outcome_mutex_);
        beside_steps_weighed_ = true;
    }
    {
        end.stop = final_stop(&end.stop_text);
        end.requests = stop_presses_ + signals_acted_;
        end.step_code = code;
        end.step_failure = failed_step_;
        end.fault = fault_count() > 0;
        end.failures = failure_count();
        {
            std::lock_guard<std::mutex> lock(outcome_mutex_);
            end.runs = run_outcomes();
            end.render = render_;
        }
        // What each run's folder holds now, when nothing of the runs writes
        // any more, decides with what the plug-in said: another process may
        // have taken or replaced what a run stored there.
        for (RunOutcome& r : end.runs) r.at_end = folder_at_end(r);
        // Decided and said once: a signal that ends the host at once from
        // here on ends it with this exit, and says nothing more.
        std::lock_guard<std::mutex> lock(outcome_mutex_);
        code = say(decide(end));
        decided_code_ = code;
    }
    show("result", "exit " + std::to_string(code));
    return code;
}

}  // namespace nbx::host
