#pragma once
// How the steps of one host run ended, decided in one place once every run
// has settled: from what stopped the steps and from what the plug-in said
// each run left on the disk, never from what the windows showed. The exit
// code promises what is there: 0 the work done, 3 (6 after a stop signal)
// work left that the steps again go on with, a simulation's whole restart
// state of its last stored frame among it, and 1 anything else, with a
// [failure] line saying what was lost.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nbx::host {

// What stops the work before its steps are done, the first one seen: a stop
// signal, or a time limit reached (--timeout, a wait step's own).
enum class StopCause { none, signal, time_limit };

// A run a command started, as the plug-in reported it.
struct RunOutcome {
    std::string kind;            // simulate, continue, upres, interactive
    bool ended = false;          // the plug-in said it ended, and what it left
    int64_t first = 0, last = 0; // its range, by the frames' numbers
    int64_t last_stored = 0;     // the last frame of the range stored, every one before it too
    // A whole restart state of that frame is in its folder; of a run not
    // ended, the plug-in has stored it after its last frame.
    bool restart_state = false;
    bool whole() const { return ended && last_stored >= last; }
};

// The render step the steps ended in or with.
struct RenderOutcome {
    bool stopped = false;        // a stop ended it before its last picture
    bool abandoned = false;      // a second request ended it inside a picture
    int64_t last_written = 0;    // its last picture written, whole
};

struct StepsEnd {
    StopCause stop = StopCause::none;
    std::string stop_text;       // "time limit reached (--timeout 5)", "stopped by SIGTERM"
    int requests = 0;            // stop requests acted on: a second abandons the frame in progress
    int step_code = 0;           // the code the last step run ended with, when it failed
    // The stop cut short a step whose work is its own, not the run's (a
    // sleep, a wait for another process's files): it is left to do.
    bool step_unfinished = false;
    bool fault = false;          // plug-in code let an exception escape
    int failures = 0;            // [failure] lines printed so far
    std::vector<std::string> skipped;  // the steps not run
    std::vector<RunOutcome> runs;      // in the order they were started
    std::optional<RenderOutcome> render;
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
