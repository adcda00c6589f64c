#pragma once
// The headless host: loads plug-in libraries, starts them, runs the steps
// of its command line on its main thread, and ends and unloads them.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nbxsdk/types.h"
#include "options.h"
#include "run_verdict.h"
#include "time_left.h"

class BaseDocument;

namespace nbx::host {

class Toolkit;
class AttributeManager;
class Viewport;
class D3DDrawport;
class RenderObjectInstances;
class RunReport;
struct RenderOptions;

// Commands the host itself presses: Stop on a stop signal; after Upres it
// says where the frames went.
constexpr Int32 kStopCommand = 1025073;
constexpr Int32 kUpresCommand = 1027554;
// Interactive runs advance only as the editor view draws their container.
constexpr Int32 kInteractiveCommand = 1023852;
// The seconds of a wait without a time limit.
constexpr double kNoTimeLimit = std::numeric_limits<double>::infinity();

class Host {
public:
    explicit Host(Options options);
    ~Host();
    // The exit code.
    int run();

private:
    struct Plugin {
        std::string path;
        void* handle = nullptr;
        Int32 (*main)(Int32, void*, void*, void*) = nullptr;
        bool initialised = false;
    };

    // What run does, from the start to the exit code.
    int run_all();
    int load_plugins();
    int start_plugins();
    // c4d_main of one plug-in; an escaping exception becomes a fault and 0.
    Int32 call_main(Plugin& p, Int32 action, void* p1, void* p2, const std::string& what);
    void message_all(Int32 id);
    // Ends and unloads the plug-ins; the exit code (kExitFault when a thread
    // outlives its plug-in, which is then not unloaded).
    int shutdown();

    // One turn of the main loop; true when it did anything.
    bool loop_turn();
    // Turns until nothing runs and nothing is left to do; false after `seconds`.
    bool settle(double seconds);
    // Turns for `seconds`.
    void pump(double seconds);
    // A stop was asked for: the first request (a stop signal, or a time
    // limit reached) asks the simulation to stop after its frame, a second
    // signal abandons the frame (the Stop command pressed once and twice).
    // Each is counted by who asked: a limit and one signal are two first
    // stops, which abandon nothing.
    void act_on_stop_requests();
    void press_stop();
    // The first stop request is said once, by whichever thread sees it
    // first: true for that one.
    bool claim_announcement();
    // Says a first stop as it comes while the main thread is busy (a render).
    class StopAnnouncer {
    public:
        explicit StopAnnouncer(Host& host);
        ~StopAnnouncer();
        void stop();
        // Says the stop, once, where it has come; true when this call said
        // it. The render calls it before a picture's line, so that a stop
        // that came in the picture is said before it, however near its end.
        bool announce_if_due();

    private:
        Host& host_;
        std::mutex mutex_;
        std::condition_variable wake_;
        bool done_ = false;
        std::thread thread_;
    };
    StopCause stop_cause();
    bool stopping() { return stop_cause() != StopCause::none; }
    bool time_limit_reached() const;
    // The exit code of steps a stop ended (6 after a signal, 3 at a time
    // limit), and what ended them.
    int stopped_code();
    std::string stopped_text();
    // "time limit reached (--timeout 5)".
    std::string timeout_text() const;
    // The time limit reached: the host's own or a wait step's.
    std::string limit_text() const;
    // What stopped the steps, as the exit names it, and its words: a stop
    // signal after a time limit counts as the signal.
    StopCause final_stop(std::string* text);
    // A wait step's own time ran out (`what` says which and how far it
    // got): the work stops as at the time limit.
    int wait_limit_reached(const std::string& what);
    // The runs the steps started, as the plug-in reported them so far
    // (outcome_mutex_ held).
    struct StartedRun;
    std::vector<RunOutcome> run_outcomes() const;
    RunOutcome outcome_of(const StartedRun& started) const;
    // The exit of a host that a third stop signal (a second during a
    // render, `rendering`) ends at once, from the same table as every other
    // exit: from how far the steps got (a step still in progress is not
    // done, nor are those after it), what the plug-in has said of the runs
    // so far and what their folders hold; said in the lines it prints.
    // Called on the signal thread.
    int exit_at_once(int requests, bool rendering);
    // The main thread has begun the step at `at`, or has ended it with
    // `code` (its own work left undone where `unfinished`): how far the
    // steps got, for a host ended at once.
    void step_begun(size_t at);
    void step_ended(int code, bool unfinished);
    // Prints what the verdict says and returns its code.
    int say(const Verdict& verdict);
    // What the first stop request keeps of the run in progress, `second`
    // saying what abandons the frame, and what a second one loses.
    std::string stop_text(const std::string& second) const;
    std::string abandon_text() const;
    // What a second stop says when the run had no frame in progress: it had
    // already stored its restart state, or stores it now.
    std::string finished_text(bool stored) const;
    // After an upres run: where its frames went and how to render them.
    void report_upres();
    // The cache folder of every container of the active document.
    std::vector<std::string> cache_folders();
    // The cells a run of `kind` ("upres" refines) grows its grid to at most:
    // the box of the container it simulates.
    GridBound run_grid_bound(const std::string& kind);

    int run_step(const std::vector<std::string>& step);
    // The step as run_step runs it; what its own code throws (memory or a
    // thread the system does not give it) fails the step with the reason
    // instead of ending the host. `text` is the step as its line shows it.
    int run_step_or_fail(const std::vector<std::string>& step, const std::string& text);
    // --check: opens the scenes of the open steps and reads the render
    // steps after each against it; runs nothing else.
    int check_steps();
    // The render steps after the open step at `at`, up to the next open,
    // read against the document it opened (refused with kExitUsage before
    // any of the steps after it runs).
    int check_against_scene(size_t at);
    // Why a render step's words cannot be rendered from `doc`: a frame
    // outside the scene's range, or a picture size of its render settings
    // that cannot be had. Empty when they can.
    std::string render_refused_by_scene(const std::vector<std::string>& step, BaseDocument* doc);
    // Why a particles step's frames cannot be played of `doc`: a frame
    // outside the scene's range. Empty when they can.
    std::string particles_refused_by_scene(const std::vector<std::string>& step, BaseDocument* doc);
    int step_open(const std::string& file);
    int step_save(const std::string& file);
    int step_time(const std::string& frame);
    int step_command(const std::string& id);
    int step_wait(const std::vector<std::string>& step);
    int step_wait_files(const std::vector<std::string>& step);
    int step_wait_frames(const std::vector<std::string>& step);
    // The one loop of the wait steps: until `count()` reaches `n`, for the
    // seconds at `step[seconds_at]` if given; `what` names what is counted.
    int wait_until(const std::vector<std::string>& step, int64_t n, size_t seconds_at, const std::string& what,
                   const std::function<int64_t()>& count);
    // Core messages may still come from what no plug-in thread shows: a
    // window's own work, or the windows' toolkit.
    bool messages_may_come();
    int step_msg(const std::string& path, const std::string& type);
    int step_dialog(const std::vector<std::string>& step);
    int step_message(const std::string& id);
    int step_render(const std::vector<std::string>& step);
    // What the render of the document with those options makes pictures of
    // (the frame's number follows in each picture's mark).
    std::string picture_mark(BaseDocument* doc, const RenderOptions& o);
    int step_draw(const std::vector<std::string>& step);
    // The one editor view of the run, at that size: plug-ins keep GL objects
    // of its context from one drawing to the next.
    bool ensure_view(Int32 width, Int32 height, std::string* why);
    // Interactive runs: from the interactive command on, the view redraws on
    // every EventAdd and at the document's frame rate. For 2023 plug-ins the
    // view is the Direct3D 12 viewport (no display needed), for R15 ones the
    // OpenGL editor view.
    bool open_interactive_view(std::string* why);
    void redraw_interactive_view();
    // The 2023 viewport of interactive runs (draw_2023.cpp): opened at a
    // size, one redraw of the document, closed before the plug-ins end.
    bool open_d3d_view(Int32 width, Int32 height, std::string* why);
    bool redraw_d3d_view(BaseDocument* doc, std::string* why);
    void close_d3d_view();
    int step_assets();
    int step_libcall(const std::vector<std::string>& step);
    int step_tree();
    int step_dump(const std::string& path);
    // The attribute manager: a user's edit, a button, what it shows, and
    // the preference pages.
    int step_set(const std::string& path, const std::string& id, const std::string& value);
    int step_press(const std::string& path, const std::string& id);
    int step_describe(const std::string& path);
    int step_prefs_open(const std::string& id);
    int step_prefs_set(const std::string& page, const std::string& id, const std::string& value);
    // Pictures of dialogs, and a parameter's custom GUI kept open between steps.
    int step_dialog_png(const std::vector<std::string>& step);
    int step_wait_core(const std::vector<std::string>& step);
    int step_gui(const std::string& path, const std::string& id);
    int step_gui_command(const std::vector<std::string>& step);
    int step_gui_png(const std::vector<std::string>& step);
    // The curve editor (Mode W): opened from a parameter's control, a
    // script of mouse and key events played on it, a picture of it; and the
    // host's undo.
    int step_curve(const std::string& path, const std::string& id);
    int step_curve_script(const std::string& file);
    int step_curve_shot(const std::vector<std::string>& step);
    int step_undo();
    int step_particles(const std::vector<std::string>& step);
    // The 2023 build's viewport through Direct3D 12 (draw_2023.cpp).
    int step_draw_2023(const std::vector<std::string>& step);

    Int32 answer(const std::string& caption, const std::string& text, Int32 buttons);
    void show(const std::string& kind, const std::string& text);
    int fail(int code, const std::string& why);
    // A plug-in that did not load or start (exit code 4).
    int fail_load(const std::string& why);
    bool load_prefs();
    // False with why when the file is not written.
    bool save_prefs(std::string* why);
    // Until the time limit; infinite without one.
    double seconds_left() const;
    // The plug-in starts its log afresh in every process: a copy of this
    // run's log is kept, so a later run loses nothing. The copy's path, or
    // empty.
    std::string keep_log();

    Options opt_;
    std::vector<Plugin> plugins_;
    std::unique_ptr<Toolkit> toolkit_;
    std::unique_ptr<AttributeManager> gui_manager_;
    size_t renames_used_ = 0;
    // Shows the custom GUI the curve step opened, until the plug-ins end.
    std::unique_ptr<AttributeManager> curve_manager_;
    bool headless_ = true;
    bool expect_log_path_ = false;
    // A plug-in is starting (its PluginStart runs), and the console block
    // it opens then with a rule line, its start-up report, has not closed.
    // Quiet runs leave the report out.
    std::atomic<bool> starting_plugin_{false};
    bool in_startup_report_ = false;
    std::string log_path_;
    double started_ = 0.0;
    // When the time limit (--timeout) ends the steps; none without one, nor
    // once the steps are done.
    double deadline_ = kNoTimeLimit;
    // The first stop seen, and the text of a wait step's limit that ran out.
    StopCause stop_cause_ = StopCause::none;
    std::string wait_limit_;
    // Stop signals acted on (a second abandons the frame), and whether the
    // time limit has asked its one stop: each is counted by who asked.
    int signals_acted_ = 0;
    bool limit_acted_ = false;
    std::atomic<bool> announced_{false};
    // Stop presses the host made for stop requests.
    int stop_presses_ = 0;
    // `command stop` was the last command of a run: the run may still be
    // finishing its frame when the steps end.
    bool stop_asked_ = false;
    // A command that starts a run was answered true: from then on a wait
    // knows where what it waits for comes from.
    bool run_started_ = false;
    // Each run a command started: its kind and the plug-in's report of it.
    struct StartedRun {
        std::string kind;
        uint64_t serial = 0;
    };
    // The last render step: how far it got.
    std::optional<RenderOutcome> render_;
    // Guards what follows it, which a host that a signal ends at once
    // reads on the signal thread.
    mutable std::mutex outcome_mutex_;
    std::vector<StartedRun> started_runs_;
    // How far the steps got: the steps ended so far (the next one's index),
    // whether that next one is in progress, and what the last one ended
    // with (its code, why it failed, whether a stop left its own work
    // undone).
    size_t steps_ended_ = 0;
    bool step_in_progress_ = false;
    int steps_code_ = 0;
    std::string steps_failure_;
    bool steps_unfinished_ = false;
    // A command that starts a run is in progress: the kind of run, and the
    // plug-in's last report of a run before it (a later one is its run).
    std::string run_starting_;
    uint64_t serial_before_start_ = 0;
    // What was asked for beside the steps (the log's copy, the
    // preferences) has been weighed: a host ended at once before did not
    // make it.
    bool beside_steps_weighed_ = false;
    // The steps' exit, once decided and said.
    std::optional<int> decided_code_;
    bool upres_started_ = false;
    // Failures reported before the upres run started: one more, and the
    // upres frames are not worth rendering.
    int failures_before_upres_ = 0;
    // The last question the script did not answer, as the command it
    // came from may answer false because of it: its caption id and words.
    std::string defaulted_question_;
    // The words of the last box that only informed ("caption: text"), as
    // the command it came from may answer false because of it; a box may
    // come from a plug-in's thread.
    std::mutex informed_mutex_;
    std::string informed_;
    // Why the last step that failed did (its [result] line).
    std::string failed_step_;
    // Simulation runs as the simulation window shows them: a line per
    // frame, and a summary at the end.
    std::unique_ptr<RunReport> report_;
    std::unique_ptr<Viewport> view_;
    // The interactive runs' viewport of 2023 plug-ins and the component
    // instances it keeps from redraw to redraw.
    std::unique_ptr<D3DDrawport> d3d_view_;
    std::unique_ptr<RenderObjectInstances> d3d_instances_;
    bool view_redraws_ = false;
    double next_view_redraw_ = 0.0;
};

}  // namespace nbx::host
