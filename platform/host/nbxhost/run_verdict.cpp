#include "run_verdict.h"

#include <algorithm>

#include "options.h"

namespace nbx::host {

namespace {

std::string frame_range(const RunOutcome& run) {
    return std::to_string(run.first) + " to " + std::to_string(run.last);
}

// What the latest run left that nothing goes on from; empty when it left
// its work done, or a restart state of its last stored frame, or nothing to
// lose (an interactive run stores nothing).
std::string lost_text(const RunOutcome* run) {
    if (!run || run->kind == "interactive" || run->whole()) return std::string();
    if (!run->ended)
        return run->restart_state ? std::string()
                                  : "the " + run->kind + " run ended with its frame in progress, and keeps no restart "
                                    "state of its last frame, so it cannot be continued from there";
    const bool none = run->last_stored < run->first;
    const std::string stored = none ? "stored no frame of " + frame_range(*run)
                                    : "stored the frames " + std::to_string(run->first) + " to " +
                                          std::to_string(run->last_stored) + " of " + frame_range(*run);
    if (run->kind == "upres")
        return "the upres " + stored + ": an upres keeps no restart state, so it cannot be continued; run it again "
               "(the refined frames so far stay until then)";
    if (run->restart_state) return std::string();
    return "the " + run->kind + " run " + stored +
           (none ? " and keeps no restart state" : " and keeps no restart state of frame " + std::to_string(run->last_stored)) +
           ", so it cannot be continued from there";
}

// What a stop that leaves work to go on with kept of it.
std::string kept_text(const StepsEnd& end, const RunOutcome* run) {
    if (end.render && end.render->stopped)
        return ": the pictures up to frame " + std::to_string(end.render->last_written) +
               " are whole, and the render again with --resume goes on after them";
    if (run && !run->whole() && (run->kind == "simulate" || run->kind == "continue"))
        return ": the frames " + (run->ended ? "up to " + std::to_string(run->last_stored) : std::string("so far")) +
               " and their restart state are kept, and \"command continue\" goes on from there";
    return std::string();
}

}  // namespace

std::string steps_text(const std::vector<std::string>& steps) {
    std::string s;
    for (const std::string& step : steps) s += (s.empty() ? "" : ", ") + step;
    return s;
}

Verdict decide(const StepsEnd& end) {
    Verdict v;
    if (end.fault) {
        v.code = kExitFault;
        return v;
    }
    // Refusals that are no failure of work: the step said why.
    if (end.step_code == kExitUsage || end.step_code == kExitLoad || end.step_code == kExitNothingToContinue) {
        v.code = end.step_code;
        return v;
    }
    const RunOutcome* run = end.runs.empty() ? nullptr : &end.runs.back();
    const std::string skipped =
        end.skipped.empty() ? std::string() : "; the remaining steps were skipped: " + steps_text(end.skipped);
    std::string lost = lost_text(run);
    if (end.render && end.render->abandoned)
        lost = "a second request abandoned the picture in progress; the pictures up to frame " +
               std::to_string(end.render->last_written) + " are whole";
    const bool stopped = end.stop != StopCause::none;
    if (end.step_code == kExitStepFailed || end.failures > 0 || !lost.empty()) {
        v.code = kExitStepFailed;
        // A failure the plug-in reported has said what the run lost.
        if (!lost.empty() && end.failures == 0) v.failures.push_back(lost);
        if (stopped)
            v.result = end.stop_text + (lost.empty() ? ", and the work failed" : ", and what it was making is lost") +
                       skipped;
        else if (end.step_code != kExitStepFailed)
            v.result = (lost.empty() ? "a plug-in reported a failure" : "what the run was making is lost") + skipped;
        return v;
    }
    if (!stopped) return v;
    // A wait left out after its run settled whole has nothing left to wait
    // for: the host let the run settle before this.
    const bool only_waits_skipped =
        std::all_of(end.skipped.begin(), end.skipped.end(), [](const std::string& step) {
            return step == "wait" || step == "wait-frames" || step == "wait-core";
        });
    const bool done = (end.skipped.empty() || (run && only_waits_skipped)) && !end.step_unfinished &&
                      (!run || run->whole() || run->kind == "interactive") && !(end.render && end.render->stopped);
    if (done) {
        v.result = end.stop_text + (run && run->kind == "interactive" && !run->whole()
                                        ? ": an interactive run stores nothing, so nothing is left to do"
                                        : " with nothing left to do: the work is done");
        return v;
    }
    // A limit that fell before any run or picture began leaves nothing for
    // the steps again to go on from: they would end the same way, for ever.
    if (end.stop == StopCause::time_limit && end.runs.empty() && !end.render && !end.step_unfinished) {
        v.code = kExitStepFailed;
        v.failures.push_back(end.stop_text + " before any work began: nothing was made, and the steps again would "
                                             "end the same way; give them more time");
        v.result = end.stop_text + ", and nothing was made" + skipped;
        return v;
    }
    v.code = end.stop == StopCause::signal ? kExitStopped : kExitTimeout;
    v.result = end.stop_text + kept_text(end, run) + skipped;
    return v;
}

}  // namespace nbx::host
