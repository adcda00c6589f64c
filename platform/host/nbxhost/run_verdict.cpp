#include "run_verdict.h"

#include <algorithm>

#include "nbxfiles/frame_file_name.h"
#include "options.h"

namespace nbx::host {

namespace {

// ---- what the steps ended with, in the table's words ----------------------------------

// How the steps failed, the first that applies.
enum class Failed { none, fault, refused, step, reported };

// What the work left: done; left with a way on (a restart state of the last
// stored frame, whole pictures); lost (left, and nothing goes on from it);
// nothing made (a limit struck before any work began).
enum class Left { done, goes_on, lost, nothing_made };

// Sets of values a row matches: bits of the values' order.
constexpr unsigned bit(StopCause s) { return 1u << unsigned(s); }
constexpr unsigned bit(Left l) { return 1u << unsigned(l); }
constexpr unsigned bit(Failed f) { return 1u << unsigned(f); }
constexpr unsigned kNoStop = bit(StopCause::none);
constexpr unsigned kSignal = bit(StopCause::signal);
constexpr unsigned kLimit = bit(StopCause::time_limit);
constexpr unsigned kAnyStop = kSignal | kLimit;
constexpr unsigned kEveryStop = kNoStop | kAnyStop;
constexpr unsigned kEveryLeft = bit(Left::done) | bit(Left::goes_on) | bit(Left::lost) | bit(Left::nothing_made);
// Whether something asked for beside the steps was not made.
constexpr unsigned kMade = 1, kNotMade = 2, kEither = kMade | kNotMade;

// The [failure] lines a row adds.
enum Lines : unsigned {
    kNoLines = 0,
    kLostLine = 1,         // what was lost, where no failure the plug-in reported said it
    kNotMadeLines = 2,     // what was asked for beside the steps and not made
    kNothingMadeLine = 4,  // a limit before any work began
    kStepLine = 8,         // why the step failed, where no other [failure] line says what failed
};

// The [result] line a row says.
enum class Result {
    none,          // the step that failed said why
    failed,        // the cause, then the stop if any, then the steps skipped
    not_made,      // the steps ran; what was asked for beside them was not made
    done,          // a stop with nothing left to do
    nothing_made,  // a limit before any work began
    kept,          // a stop: what is kept, and how the steps again go on
};

// The step's own code: a refusal that is no failure of work.
constexpr int kStepsCode = -1;

struct Row {
    unsigned failed, stop, left, made;
    int code;
    unsigned lines;
    Result result;
};

// The first row that matches decides. Every combination of the inputs
// matches one (the unit test walks them all).
constexpr unsigned kFailedWork = bit(Failed::step) | bit(Failed::reported);
constexpr Row kRows[] = {
    // A fault: plug-in code let an exception escape; its line said so.
    {bit(Failed::fault), kEveryStop, kEveryLeft, kEither, kExitFault, kNoLines, Result::none},
    // Usage, a load failure, nothing to continue: the step said why.
    {bit(Failed::refused), kEveryStop, kEveryLeft, kEither, kStepsCode, kNoLines, Result::none},
    // A step that failed said why itself, unless a stop came too.
    {bit(Failed::step), kNoStop, kEveryLeft, kEither, kExitStepFailed, kLostLine | kStepLine | kNotMadeLines,
     Result::none},
    {kFailedWork, kEveryStop, kEveryLeft, kEither, kExitStepFailed, kLostLine | kStepLine | kNotMadeLines,
     Result::failed},
    // Work that left nothing to go on from, however it ended.
    {bit(Failed::none), kEveryStop, bit(Left::lost), kEither, kExitStepFailed, kLostLine | kNotMadeLines,
     Result::failed},
    // Every step ran.
    {bit(Failed::none), kNoStop, bit(Left::done) | bit(Left::goes_on), kNotMade, kExitStepFailed, kNotMadeLines,
     Result::not_made},
    {bit(Failed::none), kNoStop, bit(Left::done) | bit(Left::goes_on), kMade, kExitOk, kNoLines, Result::none},
    // A stop that found the work done.
    {bit(Failed::none), kAnyStop, bit(Left::done), kNotMade, kExitStepFailed, kNotMadeLines, Result::not_made},
    {bit(Failed::none), kAnyStop, bit(Left::done), kMade, kExitOk, kNoLines, Result::done},
    // A limit before any work began leaves nothing for the steps again to
    // go on from: they would end the same way, for ever.
    {bit(Failed::none), kLimit, bit(Left::nothing_made), kEither, kExitStepFailed,
     kNothingMadeLine | kNotMadeLines, Result::nothing_made},
    // A stop with work left that the steps again go on with. What was not
    // made beside them (a log's copy) is said where it failed: the work
    // goes on.
    {bit(Failed::none), kSignal, bit(Left::goes_on) | bit(Left::nothing_made), kEither, kExitStopped, kNoLines,
     Result::kept},
    {bit(Failed::none), kLimit, bit(Left::goes_on), kEither, kExitTimeout, kNoLines, Result::kept},
};

// ---- words ---------------------------------------------------------------------------

std::string frame_range(const RunOutcome& run) {
    return std::to_string(run.first) + " to " + std::to_string(run.last);
}

// What another process did to the file the run stored.
std::string fate_text(FileFate fate) {
    switch (fate) {
        case FileFate::kept: break;
        case FileFate::gone:
            return "is no longer in its folder (another process removed it, or it never reached the disk)";
        case FileFate::replaced: return "was replaced in its folder by another file (another process put it there)";
        case FileFate::cut: return "was cut short in its folder by another process";
        case FileFate::written_into: return "was written into by another process since";
    }
    return std::string();
}

// What another process took from the run's folder after the run stored it,
// or changed there: the first file of the run's that the folder does not
// hold as the run stored it; of the steps' latest run, also the first frame
// of the range that is gone, the restart state. Empty when the folder holds
// what the run left. An earlier run's range is no count of what its folder
// holds: a later run may have cleared it itself.
std::string taken_text(const RunOutcome& run, bool latest) {
    if (!run.at_end || !run.at_end->read) return std::string();
    const FolderAtEnd& at = *run.at_end;
    if (at.changed != FileFate::kept) {
        std::string what;
        if (at.changed_frame)
            what = "frame " + std::to_string(*at.changed_frame) + ", which the " + run.kind + " run stored,";
        else if (at.changed_name == files::kRestartStateFileName)
            what = "the restart state the " + run.kind + " run stored";
        else
            what = "the file " + at.changed_name + " the " + run.kind + " run stored";
        return what + " " + fate_text(at.changed);
    }
    if (!latest) return std::string();
    const int64_t stored = std::min(run.last_stored, run.last);
    std::string taken;
    if (run.at_end->frames_to < stored)
        taken = "frame " + std::to_string(run.at_end->frames_to + 1) + ", which the " + run.kind +
                " run stored, is no longer in its folder";
    if (run.restart_state && !run.at_end->restart_state && run.kind != "upres")
        taken += (taken.empty() ? "the restart state the " + run.kind + " run stored is"
                                : ", nor is the restart state it stored") +
                 std::string(" no longer in its folder");
    return taken.empty() ? taken : taken + " (another process removed it, or it never reached the disk)";
}

// What the steps' runs left that nothing goes on from; empty when the
// latest left its work done, or a restart state of its last stored frame,
// or nothing to lose (an interactive run stores nothing).
std::string lost_text(const StepsEnd& end) {
    // What the folders hold decides, not only what the plug-in counted: what
    // another process took from an earlier run's folder is lost as much as
    // what it took from the latest's.
    for (size_t i = 0; i < end.runs.size(); ++i) {
        if (end.runs[i].kind == "interactive") continue;
        const std::string taken = taken_text(end.runs[i], i + 1 == end.runs.size());
        if (!taken.empty()) return taken + "; the frames from there are to be simulated again";
    }
    const RunOutcome* run = end.runs.empty() ? nullptr : &end.runs.back();
    if (!run || run->kind == "interactive") return std::string();
    if (run->whole()) return std::string();
    if (!run->ended) {
        if (run->restart_state) return std::string();
        // Past its last frame the host went as the run wrote its restart
        // state: no frame was in progress, only the state is lost.
        if (run->no_frame_in_progress)
            return "the " + run->kind + " run ended after its last frame, as it wrote its restart state, so it "
                   "cannot be continued from there";
        return "the " + run->kind + " run ended with its frame in progress, and keeps no restart "
               "state of its last frame, so it cannot be continued from there";
    }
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

// The pictures of the render that are whole: none before its range's first.
std::string whole_pictures(const RenderOutcome& render) {
    return render.last_written < render.first
               ? "no picture of its range is whole yet"
               : "the pictures up to frame " + std::to_string(render.last_written) + " are whole";
}

// What a stop that leaves work to go on with kept of it.
std::string kept_text(const StepsEnd& end, const RunOutcome* run) {
    if (end.render && end.render->stopped)
        return ": " + whole_pictures(*end.render) + ", and the render again with --resume goes on after them";
    if (run && !run->whole() && (run->kind == "simulate" || run->kind == "continue"))
        return ": the frames " + (run->ended ? "up to " + std::to_string(run->last_stored) : std::string("so far")) +
               " and their restart state are kept, and \"command continue\" goes on from there";
    return std::string();
}

Failed failed_of(const StepsEnd& end) {
    if (end.fault) return Failed::fault;
    if (end.step_code == kExitUsage || end.step_code == kExitLoad || end.step_code == kExitNothingToContinue)
        return Failed::refused;
    if (end.step_code == kExitStepFailed) return Failed::step;
    if (end.failures > 0) return Failed::reported;
    return Failed::none;
}

Left left_of(const StepsEnd& end, const RunOutcome* run, const std::string& lost) {
    if (!lost.empty()) return Left::lost;
    // A wait left out after its run settled whole has nothing left to wait
    // for: the host let the run settle before this.
    const bool only_waits_skipped = std::all_of(end.skipped.begin(), end.skipped.end(), waits_for_runs);
    const bool done = (end.skipped.empty() || (run && only_waits_skipped)) && !end.step_unfinished &&
                      (!run || run->whole() || run->kind == "interactive") && !(end.render && end.render->stopped);
    if (done) return Left::done;
    if (end.stop == StopCause::time_limit && end.runs.empty() && !end.render && !end.step_unfinished)
        return Left::nothing_made;
    return Left::goes_on;
}

}  // namespace

bool waits_for_runs(const std::string& step) { return step == "wait" || step == "wait-frames" || step == "wait-core"; }

std::string steps_text(const std::vector<std::string>& steps) {
    std::string s;
    for (const std::string& step : steps) s += (s.empty() ? "" : ", ") + step;
    return s;
}

Verdict decide(const StepsEnd& end) {
    const RunOutcome* run = end.runs.empty() ? nullptr : &end.runs.back();
    std::string lost = lost_text(end);
    if (end.render && end.render->abandoned)
        lost = "a second request abandoned the picture in progress; " + whole_pictures(*end.render);
    const Failed failed = failed_of(end);
    const Left left = left_of(end, run, lost);
    const unsigned made = end.not_made.empty() ? kMade : kNotMade;
    const Row* row = nullptr;
    for (const Row& r : kRows)
        if ((r.failed & bit(failed)) && (r.stop & bit(end.stop)) && (r.left & bit(left)) && (r.made & made)) {
            row = &r;
            break;
        }
    Verdict v;
    // Unreachable while the table covers every combination; a gap fails
    // rather than passing for done.
    if (!row) {
        v.code = kExitStepFailed;
        v.failures.push_back("the host cannot tell how the steps ended");
        return v;
    }
    v.code = row->code == kStepsCode ? end.step_code : row->code;

    // A failure the plug-in reported has said what the run lost.
    if ((row->lines & kLostLine) && !lost.empty() && end.failures == 0) v.failures.push_back(lost);
    // A refusal that exits 1 (a command answered false: the cache folder
    // held by another run, a voxel size edited) says so as a failure too.
    if ((row->lines & kStepLine) && v.failures.empty() && end.failures == 0 && !end.step_failure.empty())
        v.failures.push_back(end.step_failure);
    if (row->lines & kNothingMadeLine)
        v.failures.push_back(end.stop_text + " before any work began: nothing was made, and the steps again would "
                                             "end the same way; give them more time");
    if (row->lines & kNotMadeLines)
        for (const std::string& what : end.not_made) v.failures.push_back(what);

    const std::string skipped =
        end.skipped.empty() ? std::string() : "; the remaining steps were skipped: " + steps_text(end.skipped);
    const bool stopped = end.stop != StopCause::none;
    switch (row->result) {
        case Result::none: break;
        case Result::failed: {
            // The cause first: a stop that came too is no reason the work
            // failed.
            const std::string cause = left == Left::lost              ? "what the run was making is lost"
                                      : failed == Failed::reported    ? "a plug-in reported a failure"
                                      : failed == Failed::step        ? "a step failed"
                                                                      : "the work failed";
            v.result = cause + (stopped ? " (the steps were stopped too: " + end.stop_text + ")" : "") + skipped;
            break;
        }
        case Result::not_made: {
            std::string what;
            for (const std::string& w : end.not_made) what += (what.empty() ? "" : "; ") + w;
            v.result = (stopped ? end.stop_text + " with nothing left to do" : std::string("the steps ran")) +
                       ", but not all that was asked for was made: " + what;
            break;
        }
        case Result::done:
            v.result = end.stop_text + (run && run->kind == "interactive" && !run->whole()
                                            ? ": an interactive run stores nothing, so nothing is left to do"
                                            : " with nothing left to do: the work is done");
            break;
        case Result::nothing_made: v.result = end.stop_text + ", and nothing was made" + skipped; break;
        case Result::kept: v.result = end.stop_text + kept_text(end, run) + skipped; break;
    }
    return v;
}

}  // namespace nbx::host
