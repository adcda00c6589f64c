#pragma once
// Follows simulation runs through the plug-in's simulation window, as a
// user reads it: one line per finished frame (the frame, the elapsed time,
// the time left, the grid and the memory) instead of the window's raw
// updates, and a summary of each run when the host ends. The window counts
// a run's frames from 1; the lines name each frame by its number, as its
// file and a render do, from the frames the plug-in said the run covers.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "nbxsdk/types.h"
#include "time_left.h"

class GeDialog;

namespace nbx::host {

// The simulation window and the gadgets the report reads.
constexpr Int32 kSimulationWindow = 1023906;

class RunReport {
public:
    using Printer = std::function<void(const std::string& kind, const std::string& text)>;
    explicit RunReport(Printer print) : print_(std::move(print)) {}

    // A command that starts a run (simulate, continue, upres, interactive)
    // was pressed at `now`: the next run is of that kind and its time
    // counts from here, its preparation included. Its grid grows no larger
    // than `bound` (the container's cells).
    void starting(const std::string& kind, double now, const GridBound& bound = {});
    // That command was refused and started nothing. A start resets the
    // window before it asks about a run going on, which does not end that
    // run: it is followed on as before.
    void start_refused();
    // A gadget of an open dialog changed (the host's gadget watcher).
    void gadget_changed(GeDialog& dialog, Int32 gadget, double now);
    // The run's frame in progress was abandoned (a second stop): it does
    // not count as finished, nor does a frame in progress when the run
    // reported a failure.
    void frame_lost();
    // The plug-in said that the run in progress has stored its restart
    // state: its last frame is finished, and a stop now abandons nothing.
    bool restart_state_stored() const;
    // The plug-in said that a second stop found the run in progress with no
    // frame in progress: it abandoned nothing.
    bool no_frame_in_progress() const;
    // Ends a run the window has not ended yet (the host is ending).
    void close(double now);
    bool any_run() const { return !runs_.empty(); }
    // The kind of the run in progress, or of the one a command is starting;
    // empty when neither is known.
    std::string current_kind() const;
    // The run the plug-in prepared last emptied its folder's restart state,
    // as the plug-in said: a run from the first frame empties it as it
    // starts, a run that goes on from it leaves it as it is.
    bool restart_state_emptied() const;
    // The run in progress makes the last frame of its range.
    bool in_last_frame() const;
    // The frames the latest run has reported finished ([frame] lines), its
    // own: not those a continue found stored before it, nor those of the
    // run before while a command starts a run the window shows nothing of
    // yet.
    int64_t frames_reported() const {
        return runs_.empty() || !next_kind_.empty() ? 0 : runs_.back().stored - runs_.back().base;
    }
    // The first frame the run of the plug-in's report `serial` made itself,
    // where the window said how many of its range were stored before it.
    std::optional<int64_t> own_first_frame(uint64_t serial) const;
    // The summary of each run: frames, time per frame, the device, the peak
    // memory; then, after a run that stores frames, each cache folder with
    // its frame files and size; and the log the run left.
    void print_summary(const std::vector<std::string>& cache_folders, const std::string& log) const;

private:
    struct Run {
        std::string kind = "simulation";
        double start = 0.0, end = 0.0;
        bool open = false, stopping = false, frame_lost = false, ended = false;
        bool counted = false;   // the window has shown its frame count
        bool abandoned = false;  // by a second stop (frame_lost)
        bool ended_in_start = false;  // by the window's reset of a start
        int64_t shown = 0;      // the window's last frame count
        int64_t total = 0;      // frames of the range; 0 for an interactive run
        int64_t stored = 0;     // frames of the range stored, as reported
        int64_t base = 0;       // of those, stored before the run
        // The number of the range's first frame, when the plug-in said it;
        // the folder the run stores its frames in, and how many of the
        // run's frames it holds when the run has ended (-1: not counted).
        bool numbered = false;
        uint64_t serial = 0;    // the plug-in's report of the run
        int64_t first = 0;
        std::string folder;
        int64_t kept = -1;
        int64_t unread = 0;     // frames the run reads that it could not, as the plug-in said
        double progress = -1.0; // the window's progress bar, while it shows one
        std::optional<int64_t> stops_after;  // the frame the stop notice names
        double initial_at = -1.0;  // a new run's initial frame, stored then, waits for its grid
        std::vector<FinishedFrame> frames;
        std::array<int64_t, 3> grid{0, 0, 0};
        GridBound bound{0, 0, 0};
        std::string grid_text, memory_text, peak_text, device;
        double peak_bytes = 0.0;
        int failures = 0;       // failure lines before the run
    };
    Run* current();
    static bool whole(const Run& run);
    bool gone_for_good(const Run& run) const;
    // "25 (26 of 73)": frame `count` of the run's range by its number and
    // its place in the range.
    static std::string frame_name(const Run& run, int64_t count);
    void frame_text(const std::string& text, double now);
    // Reports the frames stored up to `count` of the range.
    void finish_frames(int64_t count, double now);
    void end_run(double now);

    Printer print_;
    std::vector<Run> runs_;
    std::string next_kind_;
    double next_start_ = -1.0;
    GridBound next_bound_{0, 0, 0};
    // The plug-in's reports of the runs it prepared, taken so far.
    uint64_t reports_taken_ = 0;
};

// "1h 02m 03s", "2m 03s", "12s", "3.4s".
std::string duration_text(double seconds);

}  // namespace nbx::host
