// The steps of a headless host run.

#include <fnmatch.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "c4d.h"
#include "nbxfiles/folder_tree.h"
#include "nbxfiles/md5.h"
#include "../commands.h"
#include "frame_args.h"
#include "../host.h"
#include "../run_report.h"
#include "value_text.h"
#include "nbxsdk/host.h"
#include "nbxsdk/hostapp.h"
#include "nbxsdk/renderer.h"
#include "nbxsdk/viewport.h"
#include "../signals.h"
#include "picture_mark.h"
#include "step_numbers.h"

namespace nbx::host {

namespace {

bool to_int(const std::string& s, Int32* v) {
    const auto r = std::from_chars(s.data(), s.data() + s.size(), *v);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

void print_tree(BaseObject* op, int depth, const std::function<void(const std::string&)>& out) {
    for (; op; op = op->GetNext()) {
        std::string line(static_cast<size_t>(depth) * 2, ' ');
        line += node_path(op) + " (" + std::to_string(op->GetType()) + ")";
        for (BaseTag* t = op->GetFirstTag(); t; t = t->GetNext())
            line += " @" + t->GetName().Utf8() + " (" + std::to_string(t->GetType()) + ")";
        out(line);
        print_tree(op->GetDown(), depth + 1, out);
    }
}

// The renderer library of the plug-in (1023830, version 6) as a renderer
// that calls it knows it: its entries in order, objects it hands out held
// as opaque pointers and given back through its release entries.
constexpr Int32 kRendererLibrary = 1023830;
struct RendererColor {
    float r, g, b, a;
};
struct RendererLibrary {
    C4DLibrary header;
    void (*bounds)(BaseObject*, Matrix*, Vector*, Vector*);
    void* (*channel)(BaseObject*, const String*);
    float (*sample_channel)(void*, const Vector*, Int32);
    void* (*shader)(BaseObject*, const String*);
    RendererColor (*sample_shader)(void*, const Vector*);
    void (*release_channel)(void*);
    void (*release_shader)(void*);
    String (*cache_path)(BaseObject*);
    void (*parameters)(BaseObject*, void*);
    Int32 (*current_frame)(BaseObject*);
};

std::string vector_text(const Vector& v) { return "(" + number(v.x) + ", " + number(v.y) + ", " + number(v.z) + ")"; }

bool to_vector(const std::vector<std::string>& a, size_t i, Vector* v) {
    double x, y, z;
    auto d = [](const std::string& s, double* out) {
        const auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
        return r.ec == std::errc() && r.ptr == s.data() + s.size();
    };
    if (a.size() < i + 3 || !d(a[i], &x) || !d(a[i + 1], &y) || !d(a[i + 2], &z)) return false;
    *v = Vector(x, y, z);
    return true;
}

double seconds_now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Core message after the document time moved.
constexpr Int32 kTimeChanged = ('t' << 24) | ('c' << 16) | ('h' << 8) | 'g';

}  // namespace

int Host::run_step(const std::vector<std::string>& step) {
    const std::string& name = step[0];
    // The command line has read them already; steps from elsewhere are read here.
    if (const std::string why = step_numbers_refused(step); !why.empty()) return fail(kExitUsage, why);
    if (name == "open") return step_open(step[1]);
    if (name == "save") return step_save(step[1]);
    if (name == "time") return step_time(step[1]);
    if (name == "command") return step_command(step[1]);
    if (name == "wait") return step_wait(step);
    if (name == "wait-files") return step_wait_files(step);
    if (name == "wait-frames") return step_wait_frames(step);
    if (name == "msg") return step_msg(step[1], step[2]);
    if (name == "dialog") return step_dialog(step);
    if (name == "message") return step_message(step[1]);
    if (name == "render") return step_render(step);
    // 2023 plug-ins draw the viewport through Direct3D 12, R15 ones through OpenGL.
    if (name == "draw" && host_api() >= 2023000) return step_draw_2023(step);
    if (name == "draw") return step_draw(step);
    if (name == "assets") return step_assets();
    if (name == "libcall") return step_libcall(step);
    if (name == "tree") return step_tree();
    if (name == "dump") return step_dump(step[1]);
    if (name == "registry") {
        for (const Registration& r : registrations()) show("registry", describe(r));
        return kExitOk;
    }
    if (name == "sleep") {
        Int32 ms = 0;
        read_count(step[1], &ms);
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            if (stopping()) return stopped_code();
            pump(std::min(0.05, ms / 1000.0));
        }
        return kExitOk;
    }
    if (name == "echo") {
        show("echo", step[1]);
        return kExitOk;
    }
    if (name == "set") return step_set(step[1], step[2], step[3]);
    if (name == "press") return step_press(step[1], step[2]);
    if (name == "describe") return step_describe(step[1]);
    if (name == "prefs-open") return step_prefs_open(step[1]);
    if (name == "prefs-set") return step_prefs_set(step[1], step[2], step[3]);
    if (name == "dialog-png") return step_dialog_png(step);
    if (name == "wait-core") return step_wait_core(step);
    if (name == "gui") return step_gui(step[1], step[2]);
    if (name == "gui-command") return step_gui_command(step);
    if (name == "gui-png") return step_gui_png(step);
    if (name == "curve") return step_curve(step[1], step[2]);
    if (name == "curve-script") return step_curve_script(step[1]);
    if (name == "curve-shot") return step_curve_shot(step);
    if (name == "undo") return step_undo();
    if (name == "particles") return step_particles(step);
    return fail(kExitUsage, "unknown step \"" + name + "\"");
}

int Host::run_step_or_fail(const std::vector<std::string>& step, const std::string& text) {
    // Plug-in code's exceptions are faults (call_plugin); these are the
    // host's own, and no input ends the host with one.
    try {
        return run_step(step);
    } catch (const std::bad_alloc&) {
        return fail(kExitStepFailed, text + ": the memory it needs could not be had");
    } catch (const std::length_error& e) {
        return fail(kExitStepFailed, text + ": a size beyond what can be held (" + e.what() + ")");
    } catch (const std::system_error& e) {
        return fail(kExitStepFailed, text + ": the system did not give it what it needs (a thread, memory): " +
                                         e.what());
    } catch (const std::exception& e) {
        return fail(kExitStepFailed, text + ": " + e.what());
    }
}

int Host::check_steps() {
    const auto& steps = opt_.steps;
    for (size_t i = 0; i < steps.size(); ++i) {
        if (steps[i][0] != "open") continue;
        std::string text;
        for (const std::string& s : steps[i]) text += (text.empty() ? "" : " ") + s;
        int code = run_step_or_fail(steps[i], text);
        if (code == kExitOk) code = check_against_scene(i);
        if (code != kExitOk) return code;
    }
    return kExitOk;
}

int Host::check_against_scene(size_t at) {
    BaseDocument* doc = GetActiveDocument();
    const auto& steps = opt_.steps;
    for (size_t i = at + 1; doc && i < steps.size() && steps[i][0] != "open"; ++i) {
        std::string why;
        if (steps[i][0] == "render") why = render_refused_by_scene(steps[i], doc);
        if (steps[i][0] == "particles") why = particles_refused_by_scene(steps[i], doc);
        if (!why.empty()) return fail(kExitUsage, why);
    }
    return kExitOk;
}

namespace {

// Why the frames `first` to `final` of a step's `frames` words cannot be
// had of `doc`: a frame before or after the scene's range; empty when they
// can.
std::string frames_refused_by_scene(const std::string& step, const std::string& frames, int64_t first,
                                    int64_t final, BaseDocument* doc) {
    const Int32 fps = doc->GetFps();
    const Int32 min = doc->GetMinTime().GetFrame(fps), max = doc->GetMaxTime().GetFrame(fps);
    const std::string range = "the scene's frames are " + std::to_string(min) + " to " + std::to_string(max);
    if (first < min)
        return step + ": frame " + std::to_string(first) + " of \"" + frames + "\" is before the scene's first frame (" +
               range + ")";
    if (final > max)
        return step + ": frame " + std::to_string(final) + " of \"" + frames + "\" is after the scene's last frame (" +
               range + ")";
    return std::string();
}

}  // namespace

std::string Host::particles_refused_by_scene(const std::vector<std::string>& step, BaseDocument* doc) {
    Int32 first = 0, last = 0;
    read_whole(step[2], &first);
    read_whole(step[3], &last);
    // The emitter's particles of a frame past the scene's range are stepped
    // from the document's start, frame by frame, with no end in sight.
    return frames_refused_by_scene("particles", step[2] + " " + step[3], first, last, doc);
}

std::string Host::render_refused_by_scene(const std::vector<std::string>& step, BaseDocument* doc) {
    Int32 first = 0, last = 0, every = 1;
    parse_frames(step[1], &first, &last, &every);
    // A frame the scene does not count has nothing simulated for it: its
    // render would fail only once the simulation before it is done, as a
    // cache frame that is missing.
    if (const std::string why = frames_refused_by_scene("render", step[1], first, last_of_frames(first, last, every), doc);
        !why.empty())
        return why;
    // A size the command line gives was read with the steps' numbers.
    if (step.size() == 5) return std::string();
    Int32 width = 0, height = 0;
    render_image_size(doc, &width, &height);
    const std::string refused = width < 1 || height < 1 ? "a picture of " + std::to_string(width) + " x " +
                                                              std::to_string(height) + " pixels is empty"
                                                        : picture_size_refused(width, height);
    return refused.empty() ? refused
                           : "render: the picture size of the scene's render settings: " + refused +
                                 "; give the render a width and height";
}

int Host::step_open(const std::string& file) {
    SceneError error;
    // The document's folder is where relative paths of the scene (its cache
    // folders) resolve, so it must not depend on the working directory.
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(file, ec);
    BaseDocument* doc = load_scene_file(Filename(String(ec ? file : absolute.string())), &error);
    for (const std::string& w : error.warnings) show("warning", w);
    // The loader names the file, as it resolved it, in its text.
    if (!doc) return fail(kExitUsage, "scene " + error.text);
    InsertBaseDocument(doc);
    SetActiveDocument(doc);
    // Scenes may carry host preferences for the run.
    const BaseContainer* prefs = doc->GetScenePreferences();
    BaseContainer* world = GetWorldContainerInstance();
    for (Int32 i = 0; i < prefs->GetEntryCount(); ++i) world->SetData(prefs->GetIndexId(i), *prefs->GetIndexData(i));
    EventAdd();
    return kExitOk;
}

int Host::step_save(const std::string& file) {
    BaseDocument* doc = GetActiveDocument();
    if (!doc) return fail(kExitStepFailed, "save: no document is open");
    // A scene the host would not open again is not saved: the reason
    // names the value at fault.
    SceneError error;
    if (!save_scene_file(doc, Filename(String(file)), WriteTarget::user_path, &error))
        return fail(kExitStepFailed, "save: " + error.text);
    return kExitOk;
}

int Host::step_time(const std::string& frame) {
    BaseDocument* doc = GetActiveDocument();
    Int32 f = 0;
    read_whole(frame, &f);
    if (!doc) return fail(kExitStepFailed, "time: no document is open");
    doc->SetTime(BaseTime(f, doc->GetFps()));
    doc->ExecutePasses(nullptr, true, true, true, 0);
    SpecialEventAdd(kTimeChanged);
    EventAdd();
    return kExitOk;
}

int Host::step_command(const std::string& which) {
    Int32 id = 0;
    auto alias = command_aliases().find(which);
    if (alias != command_aliases().end()) id = alias->second;
    else if (!to_int(which, &id))
        return fail(kExitUsage, "command: \"" + which + "\" is neither a command id (a whole number) nor one of the aliases " +
                                    command_alias_list());
    CommandData* cmd = find_command(id);
    if (!cmd && id == COMMAND_RENDER_TO_PICTURE_VIEWER) {
        if (!CallCommand(id)) return fail(kExitStepFailed, "command " + std::to_string(id) + " rendered nothing");
        return kExitOk;
    }
    if (!cmd) return fail(kExitStepFailed, "command " + std::to_string(id) + " is not registered");
    if (id == kInteractiveCommand) {
        std::string why;
        if (!open_interactive_view(&why)) {
            if (host_api() >= 2023000)
                return fail(kExitStepFailed, "interactive runs advance only as the viewport draws their container, "
                                             "and it cannot (" + why + "); simulate instead");
            return fail(kExitUsage, "interactive runs need a display: they advance only as the editor view draws "
                                    "their container (" + why + "); run under Xvfb, or simulate instead");
        }
    }
    BaseDocument* doc = GetActiveDocument();
    const std::string named = command_name(id);
    const Int32 state = call_plugin(plugin_call(cmd, "GetState", id), [&] { return cmd->GetState(doc); });
    if (!(state & CMD_ENABLED)) {
        // The reason a user reads in the disabled entry's tooltip.
        const int nothing = nothing_to_continue_count();
        const std::string why = call_plugin(plugin_call(cmd, "GetDisabledHelp", id),
                                            [&] { return cmd->GetDisabledHelp(doc).Utf8(); });
        const std::string disabled = "command " + named + " is disabled" + (why.empty() ? "" : ": " + why);
        // A run this host started has ended before its stop came, or is
        // ending (past its last store, its thread still finishing): there
        // is nothing left to stop, and what it left decides how the steps
        // end. The plug-in keeps Stop enabled for as long as a run goes on.
        if (id == kStopCommand && run_started_) {
            show("stop", "command " + named + ": the run has already ended; there is nothing to stop");
            return kExitOk;
        }
        // No restart state to go on from: a script may simulate instead.
        if (nothing_to_continue_count() > nothing)
            return fail(kExitNothingToContinue, disabled + " (exit " + std::to_string(kExitNothingToContinue) +
                                                    ": nothing to continue; \"command simulate\" starts the run)");
        return fail(kExitStepFailed, disabled);
    }
    // The commands that start runs: the report counts their time from here.
    bool starts_run = false;
    std::string run_kind;
    for (const auto& [name, alias] : command_aliases())
        if (alias == id && (name == "simulate" || name == "continue" || name == "upres" || name == "interactive")) {
            report_->starting(name, seconds_now(), run_grid_bound(name));
            starts_run = true;
            run_kind = name;
        }
    const int failures = failure_count();
    defaulted_question_.clear();
    {
        std::lock_guard<std::mutex> lock(informed_mutex_);
        informed_.clear();
    }
    // Stop pressed again while the run stops abandons its frame, as a
    // second Ctrl-C does; the host says what the run kept, as for the signal.
    const bool stop_again = id == kStopCommand && stop_asked_ && running_threads() > 0;
    if (starts_run) {
        // Its run is the one the plug-in reports next, as it takes and
        // prepares its folder, before the command returns.
        const uint64_t before = last_reported_run().serial;
        std::lock_guard<std::mutex> lock(outcome_mutex_);
        run_starting_ = run_kind;
        serial_before_start_ = before;
    }
    if (!call_plugin(plugin_call(cmd, "Execute", id), [&] { return cmd->Execute(doc); })) {
        // A refused start leaves a run told to stop as it was: it still
        // finishes its frame and writes its restart state before the host ends.
        if (starts_run) report_->start_refused();
        const std::string refused = "command " + named + " answered false" +
                                    (defaulted_question_.empty() ? "" : ": " + defaulted_question_);
        const int code = fail(kExitStepFailed, refused);
        // The [result] line comes right after the box's own line; the
        // [failure] line at the end, which a farm's report may show alone,
        // says why in the box's words.
        std::lock_guard<std::mutex> lock(informed_mutex_);
        if (defaulted_question_.empty() && !informed_.empty()) failed_step_ = refused + ": " + informed_;
        return code;
    }
    // A new run has replaced the one told to stop (the user let it be
    // abandoned), and is itself not told to stop. The plug-in reported it
    // as it prepared it.
    if (starts_run) {
        stop_asked_ = false;
        run_started_ = true;
        const uint64_t serial = last_reported_run().serial;
        std::lock_guard<std::mutex> lock(outcome_mutex_);
        if (serial != 0 && (started_runs_.empty() || started_runs_.back().serial != serial))
            started_runs_.push_back(StartedRun{run_kind, serial});
    }
    if (id == kStopCommand) stop_asked_ = true;
    if (stop_again) {
        // The plug-in said before this press returned whether it found a
        // frame in progress to abandon.
        const bool stored = report_->restart_state_stored();
        const bool kept = stored || report_->no_frame_in_progress();
        show("stop", "command stop again: " + (kept ? finished_text(stored) : abandon_text()));
        if (!kept) report_->frame_lost();
    }
    if (id == kUpresCommand && running_threads() > 0) {
        upres_started_ = true;
        failures_before_upres_ = failures;
    }
    return kExitOk;
}

// Waits without a limit of their own end at the time limit, if there is one.
int Host::step_wait(const std::vector<std::string>& step) {
    double seconds = kNoTimeLimit;
    if (step.size() > 1) read_seconds(step[1], &seconds);
    if (!settle(std::min(seconds, seconds_left())))
        return wait_limit_reached("wait: still busy after " + step.back() + " s");
    if (upres_started_) report_upres();
    return kExitOk;
}

int Host::step_wait_files(const std::vector<std::string>& step) {
    const std::string& dir = step[1];
    const std::string& glob = step[2];
    Int32 n = 0;
    read_count(step[3], &n);
    return wait_until(step, n, 4, "files", [&] {
        // Listed through the files library: the folder reached by the rule
        // for links, as the runs reach it.
        int64_t count = 0;
        std::vector<files::Entry> entries;
        files::list_entries(dir, &entries);
        for (const files::Entry& e : entries)
            if (fnmatch(glob.c_str(), e.name.c_str(), 0) == 0) ++count;
        return count;
    });
}

// Until the latest run has reported N finished frames (a run's pace is no
// fixed number of frames per second).
int Host::step_wait_frames(const std::vector<std::string>& step) {
    Int32 n = 0;
    read_count(step[1], &n);
    return wait_until(step, n, 2, "frames", [&] { return report_->frames_reported(); });
}

int Host::step_wait_core(const std::vector<std::string>& step) {
    Int32 id = 0, n = 0;
    read_whole(step[1], &id);
    read_count(step[2], &n);
    return wait_until(step, n, 3, "messages", [&] { return int64_t(core_messages_delivered(id)); });
}

// The main loop turns meanwhile (and an interactive run's view redraws).
// A wait ends as soon as what it waits for can no longer come. Frames, and
// files without seconds of the wait's own, are what the steps' work makes:
// once no plug-in thread runs and the main loop has nothing to deliver,
// none come any more, whether a run was started or not (an interactive
// run's view may go on redrawing). Core messages come from plug-in code
// too, also from a window's work the host does not see as a thread of its
// own (the preview renders on one while it is open): while a window other
// than the simulation window, which only shows runs, keeps a timer going,
// one may still come, and with a display the windows' toolkit may bring
// one before any run. The wait then says how far it got, and the steps
// after it go on (a failure the run reported fails the step). A wait for
// files with seconds of its own may wait for another process's files: it
// waits for its seconds whatever the runs do.
int Host::wait_until(const std::vector<std::string>& step, int64_t n, size_t seconds_at, const std::string& what,
                     const std::function<int64_t()>& count) {
    double seconds = kNoTimeLimit;
    const bool own_seconds = step.size() > seconds_at;
    if (own_seconds) read_seconds(step[seconds_at], &seconds);
    const bool from_elsewhere = what == "files" && own_seconds;
    const double end = seconds_now() + seconds;
    const auto so_far = [&](int64_t got) { return step[0] + ": " + std::to_string(got) + " of " + std::to_string(n) + " " + what; };
    while (true) {
        const int64_t got = count();
        if (got >= n) return kExitOk;
        if (stopping()) return stopped_code();
        if (seconds_now() >= end) return wait_limit_reached(so_far(got) + " after " + step[seconds_at] + " s");
        if (!from_elsewhere && !(what == "messages" && messages_may_come()) && running_threads() == 0 &&
            !loop_turn()) {
            // What the last turn delivered is counted before the wait ends.
            const int64_t last = count();
            if (last >= n) return kExitOk;
            const std::string why = run_started_ || report_->any_run()
                                        ? ": the run has ended, and no more can come"
                                        : ": no run was started, and nothing the steps started is going on, so none "
                                          "can come";
            const std::string elsewhere =
                what == "files" ? " (a wait-files with seconds of its own waits for another process's files)" : "";
            show("wait", so_far(last) + why + elsewhere + "; the steps after it go on");
            return kExitOk;
        }
        pump(0.01);
    }
}

bool Host::messages_may_come() {
    if (toolkit_ && !run_started_ && !report_->any_run()) return true;
    for (GeDialog* dialog : open_dialogs())
        if (dialog->GetTimerInterval() > 0 && dialog->GetPluginId() != kSimulationWindow) return true;
    return false;
}

int Host::step_msg(const std::string& path, const std::string& type) {
    BaseDocument* doc = GetActiveDocument();
    Int32 id = 0;
    if (!to_int(type, &id)) return fail(kExitUsage, "msg: a message id");
    if (!doc) return fail(kExitStepFailed, "msg: no document is open");
    std::string why;
    BaseList2D* node = find_node(doc, path, &why);
    if (!node) return fail(kExitStepFailed, "msg: " + why);
    node->Message(id, nullptr);
    return kExitOk;
}

int Host::step_dialog(const std::vector<std::string>& step) {
    Int32 id = 0, gadget = 0;
    if (!to_int(step[1], &id) || !to_int(step[2], &gadget)) return fail(kExitUsage, "dialog: ids");
    GeDialog* dlg = find_open_dialog(id);
    if (!dlg) return fail(kExitStepFailed, "dialog " + step[1] + " is not open");
    if (!dlg->GetGadgets().count(gadget)) return fail(kExitStepFailed, "dialog " + step[1] + " has no gadget " + step[2]);
    if (step.size() > 3) {
        const auto& g = dlg->GetGadgets().at(gadget);
        Int32 v = 0;
        if (g.kind == GeDialog::Gadget::Kind::EditText || g.kind == GeDialog::Gadget::Kind::StaticText)
            dlg->SetString(gadget, String(step[3]));
        else if (step[3] == "true" || step[3] == "false")
            dlg->SetBool(gadget, step[3] == "true");
        else if (to_int(step[3], &v))
            dlg->SetInt32(gadget, v);
        else
            return fail(kExitUsage, "dialog: the value \"" + step[3] + "\" does not suit gadget " + step[2]);
    }
    BaseContainer msg(gadget);
    if (!call_plugin(plugin_call(dlg, "Command", id), [&] { return dlg->Command(gadget, msg); }))
        return fail(kExitStepFailed, "dialog " + step[1] + " refused gadget " + step[2]);
    return kExitOk;
}

int Host::step_message(const std::string& id) {
    Int32 n = 0;
    if (!to_int(id, &n)) return fail(kExitUsage, "message: a message id");
    message_all(n);
    return kExitOk;
}

namespace {
// Each container of `doc`, in the document's order, with the cache folder
// it renders and the frame of it that the document's moment shows.
std::vector<PictureSource> container_sources(BaseDocument* doc);
}  // namespace

// What a render's pictures are pictures of: the document as it stands (its
// scene, the edits of the steps before), the size and the render's threads
// and schedule (one count always gives the same picture), and the programs
// that draw them (the host, its renderer, the plug-ins, each build by its
// own id). The picture of a frame adds the frame and the cache frames it
// is rendered from (sources_text). Nothing of where or when: a picture is
// the same file on every machine that renders it.
std::string Host::picture_mark(BaseDocument* doc, const RenderOptions& o) {
    std::vector<uintptr_t> code = {host_code_address(), renderer_code_address()};
    for (const Plugin& p : plugins_) code.push_back(reinterpret_cast<uintptr_t>(p.main));
    return "nbxhost render of scene " + files::md5_hex(document_text(doc)) + ", size " + std::to_string(o.width) +
           "x" + std::to_string(o.height) + ", " + std::to_string(o.threads) + " threads, " +
           (o.dynamic_schedule ? "dynamic" : "static") + " schedule, build " + build_digest(code);
}

int Host::step_render(const std::vector<std::string>& step) {
    RenderOptions o;
    parse_frames(step[1], &o.first, &o.last, &o.step);
    const std::string& pattern = step[2];
    std::string probe;
    const bool numbered = frame_file(pattern, 0, &probe);
    if (!numbered && o.first != o.last) return fail(kExitUsage, "render: several frames need %04d in the file name");
    if (step.size() == 5) {
        read_whole(step[3], &o.width);
        read_whole(step[4], &o.height);
    }
    BaseDocument* doc = GetActiveDocument();
    if (!doc) return fail(kExitStepFailed, "render: no document is open");
    // Read after its open step already; the steps since may have changed
    // the document.
    if (const std::string why = render_refused_by_scene(step, doc); !why.empty()) return fail(kExitUsage, why);
    // The pictures' folder is made as a batch renderer makes its output folder.
    const std::filesystem::path folder = std::filesystem::path(numbered ? probe : pattern).parent_path();
    std::string unmade;
    if (!folder.empty() && !make_folders_for_writing(folder.string(), &unmade))
        return fail(kExitStepFailed, "render: cannot make the folder " + folder.string() + ": " + unmade);
    o.threads = opt_.render_threads;
    o.dynamic_schedule = opt_.schedule == "dynamic";
    const auto path_of = [&](Int32 frame) {
        std::string path = pattern;
        if (numbered) frame_file(pattern, frame, &path);
        return path;
    };
    // Each picture says what it is a picture of; with --resume the render
    // goes on after the pictures at the start of its range that a fresh
    // render would write again the same: whole, the running user's own,
    // and marked with this render, its frame and the cache frames as they
    // are now.
    const std::string mark = picture_mark(doc, o);
    const auto mark_of = [&](Int32 frame) { return mark + ", frame " + std::to_string(frame); };
    CacheFrameDigests digests;
    const int64_t range_first = o.first;
    if (opt_.resume) {
        Int32 width = o.width, height = o.height;
        render_image_size(doc, &width, &height);
        std::vector<std::string> folders;
        for (const PictureSource& s : container_sources(doc)) folders.push_back(s.folder);
        const auto done = [&](Int32 frame) {
            std::string note;
            const std::string found = own_whole_png_mark(path_of(frame), width, height, &note);
            const std::string lead = mark_of(frame);
            if (found.empty() || found.compare(0, lead.size(), lead) != 0) return false;
            // The note names the frame files by their identities too, where
            // it names the frames the mark names.
            std::string recorded = found.substr(lead.size());
            if (!note.empty() && without_identities(note) == recorded) recorded = note;
            return sources_hold(recorded, folders, digests);
        };
        int64_t next = o.first;
        while (next <= o.last && done(Int32(next))) next += o.step;
        if (next != o.first)
            show("render", next > o.last ? "every picture of " + step[1] + " is there, whole: nothing is left to render"
                                         : "the pictures from frame " + std::to_string(o.first) + " to " +
                                               std::to_string(next - o.step) + " are there, whole: going on "
                                               "from frame " + std::to_string(next));
        if (next > o.last) return kExitOk;
        o.first = Int32(next);
    }
    // What each frame is rendered from, taken from the render's own copy
    // of the document at that frame.
    std::string sources;
    o.evaluated = [&](BaseDocument* evaluated, Int32) { sources = sources_text(container_sources(evaluated), digests); };
    std::unique_ptr<NetRenderService> net;
    if (!opt_.netrender_server.empty()) net = std::make_unique<NetRenderService>(opt_.netrender_server);
    o.net = net.get();
    bool written = true;
    std::string why;
    {
        std::lock_guard<std::mutex> lock(outcome_mutex_);
        render_ = RenderOutcome{false, false, int64_t(o.first) - o.step, range_first};
    }
    // A stop signal ends the render after the frame in progress; a second
    // one cannot reach into the frame and ends the host at once. The main
    // thread is in the picture meanwhile: a stop is said as it comes.
    set_abandon_exits(true);
    struct AbandonExitsOff {
        ~AbandonExitsOff() { set_abandon_exits(false); }
    } abandon_exits_off;
    StopAnnouncer announcer(*this);
    // Each frame's line says how long it took: a frame of a big container
    // can take minutes, and a batch log should show where the time went.
    double frame_start = seconds_now();
    const RenderResult r = nbx::host::render(doc, o, [&](Int32 frame, const RenderedImage& image) {
        const double took = seconds_now() - frame_start;
        const std::string path = path_of(frame);
        std::string unwritten;
        written = write_png(image, path, &unwritten, mark_of(frame) + without_identities(sources), sources);
        char time[32];
        std::snprintf(time, sizeof time, " (%.1f s)", took);
        if (unwritten.empty()) unwritten = "cannot write " + path;
        // Decided once: a stop said before this picture's line ends the
        // render after it.
        const bool stop_now = stopping();
        if (stop_now) announcer.announce_if_due();
        show("render", "frame " + std::to_string(frame) + (written ? " -> " + path : ": " + unwritten) + time);
        if (!written) report_failure("The picture of frame " + std::to_string(frame) + " could not be written: " + unwritten);
        frame_start = seconds_now();
        if (written) {
            std::lock_guard<std::mutex> lock(outcome_mutex_);
            render_->last_written = frame;
        }
        return written && !stop_now;
    }, &why);
    announcer.stop();
    set_abandon_exits(false);
    // A stop that came with the range's last picture stopped nothing: the
    // render is whole.
    const int64_t last_picture = last_of_frames(o.first, o.last, o.step);
    if (stopping() && written && render_->last_written < last_picture) {
        std::lock_guard<std::mutex> lock(outcome_mutex_);
        render_->stopped = true;
        show("result", "render: stopped after frame " + std::to_string(render_->last_written) + ": " + stopped_text());
        return stopped_code();
    }
    if (r != RenderResult::Ok) return fail(kExitStepFailed, "render: " + why);
    if (!written) return fail(kExitStepFailed, "render: an image could not be written");
    return kExitOk;
}

int Host::step_draw(const std::vector<std::string>& step) {
    Int32 first = 0, last = 0, every = 1;
    parse_frames(step[1], &first, &last, &every);
    const std::string& pattern = step[2];
    std::string probe;
    const bool numbered = frame_file(pattern, 0, &probe);
    if (!numbered && first != last) return fail(kExitUsage, "draw: several frames need %04d in the file name");
    Int32 width = 0, height = 0;
    if (step.size() == 5) {
        read_whole(step[3], &width);
        read_whole(step[4], &height);
    }
    BaseDocument* doc = GetActiveDocument();
    if (!doc) return fail(kExitStepFailed, "draw: no document is open");
    render_image_size(doc, &width, &height);
    std::string why;
    if (!ensure_view(width, height, &why)) return fail(kExitUsage, "draw: " + why);
    const std::filesystem::path folder = std::filesystem::path(numbered ? probe : pattern).parent_path();
    std::string unmade;
    if (!folder.empty() && !make_folders_for_writing(folder.string(), &unmade))
        return fail(kExitStepFailed, "draw: cannot make the folder " + folder.string() + ": " + unmade);
    for (int64_t next = first; next <= last; next += every) {
        const Int32 frame = Int32(next);
        // The editor shows the document at the frame, as after "time FRAME".
        doc->SetTime(BaseTime(frame, doc->GetFps()));
        doc->ExecutePasses(nullptr, true, true, true, 0);
        if (!view_->draw(doc, &why)) return fail(kExitStepFailed, "draw: " + why);
        std::string path = pattern;
        if (numbered) frame_file(pattern, frame, &path);
        std::string unwritten;
        if (!write_png(view_->image(), path, &unwritten))
            return fail(kExitStepFailed, "draw: " + (unwritten.empty() ? "cannot write " + path : unwritten));
        show("draw", "frame " + std::to_string(frame) + " -> " + path);
        loop_turn();
        if (stopping()) return stopped_code();
    }
    return kExitOk;
}

bool Host::ensure_view(Int32 width, Int32 height, std::string* why) {
    if (opt_.ui == "none") {
        *why = "the editor view needs a display, which --ui none hides from the host and the plug-ins";
        return false;
    }
    if (!view_) {
        view_ = Viewport::open(width, height, why);
        return view_ != nullptr;
    }
    return view_->resize(width, height, why);
}

bool Host::open_interactive_view(std::string* why) {
    if (view_redraws_) return true;
    BaseDocument* doc = GetActiveDocument();
    Int32 width = 0, height = 0;
    render_image_size(doc, &width, &height);
    const bool d3d = host_api() >= 2023000;
    if (d3d ? !open_d3d_view(width, height, why) : !ensure_view(width, height, why)) return false;
    view_redraws_ = true;
    set_redraw_handler([this] { redraw_interactive_view(); });
    show("view", std::string(d3d ? "viewport (Direct3D 12) " : "editor view ") + std::to_string(width) + "x" +
                     std::to_string(height) + ", redrawn on every change and at the document's frame rate");
    return true;
}

int Host::step_assets() {
    BaseDocument* doc = GetActiveDocument();
    if (!doc) return fail(kExitStepFailed, "assets: no document is open");
    AssetData assets;
    assets.doc = doc;
    send_to_all_nodes(doc, MSG_GETALLASSETS, &assets);
    for (const AssetData::Entry& e : assets.GetEntries()) {
        const std::string owner = e.owner ? node_path(e.owner) : "";
        show("asset", e.file.GetString().Utf8() + (owner.empty() ? "" : " (" + owner + ")"));
    }
    show("asset", std::to_string(assets.GetEntries().size()) + " files");
    return kExitOk;
}

// libcall 1023830 bounds PATH | frame PATH | cache PATH
//                  | channel PATH NAME X Y Z [KIND] | shader PATH MODEL X Y Z
int Host::step_libcall(const std::vector<std::string>& step) {
    Int32 id = 0;
    if (!to_int(step[1], &id) || id != kRendererLibrary) return fail(kExitUsage, "libcall: library 1023830");
    const std::string& entry = step[2];
    if (step.size() < 4) return fail(kExitUsage, "libcall: an object path");
    auto* lib = reinterpret_cast<RendererLibrary*>(CheckLib(id, sizeof(RendererLibrary), nullptr));
    if (!lib) return fail(kExitStepFailed, "libcall: library 1023830 is not installed");
    BaseDocument* doc = GetActiveDocument();
    if (!doc) return fail(kExitStepFailed, "libcall: no document is open");
    std::string why;
    BaseList2D* node = find_node(doc, step[3], &why);
    if (!node) return fail(kExitStepFailed, "libcall: " + why);
    auto* op = static_cast<BaseObject*>(node);
    if (entry == "bounds" && step.size() == 4) {
        Matrix t;
        Vector lo, hi;
        lib->bounds(op, &t, &lo, &hi);
        // The library answers in the host's units; the line says which.
        show("libcall", "transform off " + vector_text(t.off) + " v1 " + vector_text(t.v1) + " v2 " + vector_text(t.v2) +
                            " v3 " + vector_text(t.v3) + " min " + vector_text(lo) + " max " + vector_text(hi) +
                            "; world positions in cm (host units), which the transform takes to cells");
        return kExitOk;
    }
    if (entry == "frame" && step.size() == 4) {
        show("libcall", "frame " + std::to_string(lib->current_frame(op)));
        return kExitOk;
    }
    if (entry == "cache" && step.size() == 4) {
        show("libcall", "cache \"" + lib->cache_path(op).Utf8() + "\"");
        return kExitOk;
    }
    Vector p;
    if (entry == "channel" && (step.size() == 8 || step.size() == 9) && to_vector(step, 5, &p)) {
        Int32 kind = 0;
        if (step.size() == 9 && !to_int(step[8], &kind)) return fail(kExitUsage, "libcall: a sampling kind");
        const String name(step[4]);
        void* ch = lib->channel(op, &name);
        if (!ch) return fail(kExitStepFailed, "libcall: no channel \"" + step[4] + "\"");
        show("libcall", step[4] + " " + vector_text(p) + " = " + number(lib->sample_channel(ch, &p, kind)));
        lib->release_channel(ch);
        return kExitOk;
    }
    if (entry == "shader" && step.size() == 8 && to_vector(step, 5, &p)) {
        const String model(step[4]);
        void* sh = lib->shader(op, &model);
        if (!sh) return fail(kExitStepFailed, "libcall: no shader");
        const RendererColor c = lib->sample_shader(sh, &p);
        show("libcall", step[4] + " " + vector_text(p) + " = " + number(c.r) + " " + number(c.g) + " " + number(c.b) +
                            " alpha " + number(c.a));
        lib->release_shader(sh);
        return kExitOk;
    }
    return fail(kExitUsage, "libcall: bounds|frame|cache PATH, channel PATH NAME X Y Z [KIND], shader PATH MODEL X Y Z");
}

namespace {

// The plug-in's fluid container: after an upres run its cache list names
// the folder of the finer frames. Its voxel size and upres factor bound a
// run's grid.
constexpr Int32 kFluidContainer = 1023131;
constexpr Int32 kVoxelSize = 1219;
constexpr Int32 kUpresFactor = 1363;

void collect_containers(BaseObject* op, std::vector<BaseObject*>* out) {
    for (; op; op = op->GetNext()) {
        if (op->GetType() == kFluidContainer) out->push_back(op);
        collect_containers(op->GetDown(), out);
    }
}

std::vector<PictureSource> container_sources(BaseDocument* doc) {
    std::vector<PictureSource> out;
    auto* lib = reinterpret_cast<RendererLibrary*>(CheckLib(kRendererLibrary, sizeof(RendererLibrary), nullptr));
    if (!doc || !lib) return out;
    std::vector<BaseObject*> containers;
    collect_containers(doc->GetFirstObject(), &containers);
    for (BaseObject* op : containers) out.push_back({lib->cache_path(op).Utf8(), lib->current_frame(op)});
    return out;
}

// Each container of the active document with its cache folder, as the
// plug-in's renderer library answers it (containers without one left out).
std::vector<std::pair<BaseObject*, std::string>> container_folders() {
    std::vector<std::pair<BaseObject*, std::string>> out;
    BaseDocument* doc = GetActiveDocument();
    auto* lib = reinterpret_cast<RendererLibrary*>(CheckLib(kRendererLibrary, sizeof(RendererLibrary), nullptr));
    if (!doc || !lib) return out;
    std::vector<BaseObject*> containers;
    collect_containers(doc->GetFirstObject(), &containers);
    for (BaseObject* op : containers) {
        std::string dir = lib->cache_path(op).Utf8();
        if (!dir.empty()) out.emplace_back(op, std::move(dir));
    }
    return out;
}

}  // namespace

void Host::report_upres() {
    upres_started_ = false;
    // A failed upres leaves frames that are not the refined run: the step
    // has already said it failed, and nothing here may invite rendering them.
    if (failure_count() > failures_before_upres_) return;
    for (const auto& [op, dir] : container_folders())
        show("upres", node_path(op) + ": the upres frames are in \"" + dir + "\"; the container now renders them, so " +
                          "render them in this run (\"command upres wait render FRAMES OUT\"), or name that folder " +
                          "in the scene's cache list (parameter 1161) to render them later");
}

std::vector<std::string> Host::cache_folders() {
    std::vector<std::string> out;
    for (auto& [op, dir] : container_folders()) out.push_back(std::move(dir));
    return out;
}

GridBound Host::run_grid_bound(const std::string& kind) {
    BaseDocument* doc = GetActiveDocument();
    GridBound bound{0, 0, 0};
    if (!doc) return bound;
    // The run simulates the active container; without one, some container
    // of the document: the largest bound then holds for each.
    std::vector<BaseObject*> containers;
    BaseObject* active = doc->GetActiveObject();
    if (active && active->GetType() == kFluidContainer) containers.push_back(active);
    else collect_containers(doc->GetFirstObject(), &containers);
    for (BaseObject* op : containers) {
        const BaseContainer* bc = op->GetDataInstance();
        // The voxel size, in the container's own units as its size, and an
        // upres run's factor (truncated, as the run takes it).
        double voxel = bc->GetFloat(kVoxelSize, 0.0);
        if (kind == "upres") voxel /= std::max(1.0, std::trunc(bc->GetFloat(kUpresFactor, 2.0)));
        if (!(voxel > 0.0)) continue;
        const Vector size = op->GetRad() * 2.0;
        // A box of s voxels has at most ceil(s) + 1 cells, wherever it sits.
        const double cells[3] = {size.x / voxel, size.y / voxel, size.z / voxel};
        for (int a = 0; a < 3; ++a) {
            if (!(cells[a] >= 0.0) || cells[a] > 1e12) return GridBound{0, 0, 0};
            bound[size_t(a)] = std::max(bound[size_t(a)], int64_t(std::ceil(cells[a])) + 1);
        }
    }
    return bound;
}

int Host::step_tree() {
    BaseDocument* doc = GetActiveDocument();
    if (!doc) return fail(kExitStepFailed, "tree: no document is open");
    print_tree(doc->GetFirstObject(), 0, [this](const std::string& line) { show("tree", line); });
    return kExitOk;
}

int Host::step_dump(const std::string& path) {
    BaseDocument* doc = GetActiveDocument();
    if (!doc) return fail(kExitStepFailed, "dump: no document is open");
    std::string why;
    BaseList2D* node = find_node(doc, path, &why);
    if (!node) return fail(kExitStepFailed, "dump: " + why);
    const BaseContainer* bc = node->GetDataInstance();
    for (Int32 i = 0; i < bc->GetEntryCount(); ++i)
        show("dump", std::to_string(bc->GetIndexId(i)) + " = " + value_text(*bc->GetIndexData(i), doc));
    return kExitOk;
}

}  // namespace nbx::host
