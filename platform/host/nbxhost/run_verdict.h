#pragma once
// How the steps of one host run ended, decided in one place once every run
// has settled: from what stopped the steps, from what each run's folder
// holds at the end (read there, each file the run stored compared with
// what it stored, not only counted by the plug-in) and from what is left
// to do. The exit code promises what is there: 0 the work
// done, 3 (6 after a stop signal) work left that the steps again go on
// with, a simulation's whole restart state of its last stored frame among
// it, and 1 anything else, with a [failure] line saying what was lost.
// Every exit of the host's steps is decided by the one table of
// run_verdict.cpp.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nbx::host {

// What stops the work before its steps are done, the first one seen: a stop
// signal, or a time limit reached (--timeout, a wait step's own).
enum class StopCause { none, signal, time_limit };

// The steps that wait for the runs the steps started: a stop that cuts one
// short leaves nothing of its own undone, and one left out after its run
// settled whole has nothing left to wait for.
bool waits_for_runs(const std::string& step);

// What became of a file a run stored, as its folder holds it at the end:
// the very file the run put there; none under its name; another file
// (another inode, or no regular file); the run's file shorter than it was
// stored; the run's file written into since (another size or time).
enum class FileFate { kept, gone, replaced, cut, written_into };

// What a run's folder holds at the end, read there once every run has
// settled: another process may have removed, emptied or replaced what the
// run stored.
struct FolderAtEnd {
    bool read = false;           // the folder could be read
    // The frames of the run's own from its first are there, each a regular
    // file, up to this one (own_first - 1 when that one is missing).
    int64_t frames_to = 0;
    // A regular file that is not empty stands in the restart state's place.
    bool restart_state = false;
    // The first file the run stored, in the order it stored them, that the
    // folder does not hold as the run left it (kept where each one is as
    // stored, or where the run itself or a later run of the steps wrote it
    // again or removed it), and what became of it: its frame, none for the
    // restart state, and its name.
    FileFate changed = FileFate::kept;
    std::optional<int64_t> changed_frame;
    std::string changed_name;
};

// A run a command started, as the plug-in reported it.
struct RunOutcome {
    std::string kind;            // simulate, continue, upres, interactive
    bool ended = false;          // the plug-in said it ended, and what it left
    int64_t first = 0, last = 0; // its range, by the frames' numbers
    int64_t last_stored = 0;     // the last frame of the range stored, every one before it too
    // The first frame the run made itself: a run from an initial state, a
    // continue and an upres after its source's start make none before it.
    int64_t own_first = 0;
    // A whole restart state of that frame is in its folder; of a run not
    // ended, the plug-in has stored it after its last frame.
    bool restart_state = false;
    // Of a run not ended: the plug-in said it was past its last frame.
    bool no_frame_in_progress = false;
    std::string folder;          // where it stores its frames; empty for a run that stores none
    uint64_t serial = 0;         // the plug-in's report of the run
    // What that folder holds at the end; none where it was not read (a
    // host ended at once while a run still went on).
    std::optional<FolderAtEnd> at_end;
    bool whole() const { return ended && last_stored >= last; }
};

// The render step the steps ended in or with.
struct RenderOutcome {
    bool stopped = false;        // a stop ended it before its last picture
    bool abandoned = false;      // a second request ended it inside a picture
    int64_t last_written = 0;    // its last picture written, whole
    // The first picture of its range: before it, no picture of the range is
    // whole.
    int64_t first = 0;
};

struct StepsEnd {
    StopCause stop = StopCause::none;
    std::string stop_text;       // "time limit reached (--timeout 5)", "stopped by SIGTERM"
    int requests = 0;            // stop requests acted on: a second abandons the frame in progress
    int step_code = 0;           // the code the last step run ended with, when it failed
    std::string step_failure;    // why that step failed, as it said
    // The stop cut short a step whose work is its own, not the run's (a
    // sleep, a wait for another process's files): it is left to do.
    bool step_unfinished = false;
    bool fault = false;          // plug-in code let an exception escape
    int failures = 0;            // [failure] lines printed so far
    std::vector<std::string> skipped;  // the steps not run
    std::vector<RunOutcome> runs;      // in the order they were started
    std::optional<RenderOutcome> render;
    // What the user asked for beside the steps and did not get, each said
    // in words ("the log's copy ... was not kept: ..."): the copy of the
    // log (--keep-log), the preferences (--save-prefs).
    std::vector<std::string> not_made;
};

struct Verdict {
    int code = 0;
    // [failure] lines the host adds: what was lost, where no failure the
    // plug-in reported said it already.
    std::vector<std::string> failures;
    // The [result] line; empty where the step that failed said why itself.
    std::string result;
};

Verdict decide(const StepsEnd& end);

// "render 0..48:12 f%04d.png, save x.json": the steps, as given.
std::string steps_text(const std::vector<std::string>& steps);

}  // namespace nbx::host
