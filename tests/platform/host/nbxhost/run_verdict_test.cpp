// How the host's steps ended, decided from what stopped them, what the
// runs' folders hold at the end and what is left: the exit code, the
// [failure] lines the host adds and its [result] line.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/host/nbxhost/options.h"
#include "platform/host/nbxhost/run_verdict.h"

namespace nbx::host {
namespace {

// A simulation of frames 0 to 20 that the plug-in says stored frames 0 to
// `last_stored`, with a restart state of it or not; its folder, read at the
// end, holds frames 0 to `on_disk` and the restart state or not.
RunOutcome simulation(int64_t last_stored, bool state, int64_t on_disk, bool state_on_disk,
                      const std::string& kind = "simulate") {
    RunOutcome run;
    run.kind = kind;
    run.ended = true;
    run.first = 0;
    run.last = 20;
    run.last_stored = last_stored;
    run.restart_state = state;
    run.folder = "/cache";
    FolderAtEnd at_end;
    at_end.read = true;
    at_end.frames_to = on_disk;
    at_end.restart_state = state_on_disk;
    run.at_end = at_end;
    return run;
}

// The same run, its folder holding the file it stored of frame `frame`
// (none: its restart state) as `fate` left it.
RunOutcome with_file(RunOutcome run, FileFate fate, std::optional<int64_t> frame) {
    run.at_end->changed = fate;
    run.at_end->changed_frame = frame;
    run.at_end->changed_name = frame ? "frame.bcf" : "LastSimState.bcf";
    return run;
}

StepsEnd stopped(StopCause cause, const std::string& text, std::vector<std::string> skipped = {}) {
    StepsEnd end;
    end.stop = cause;
    end.stop_text = text;
    end.skipped = std::move(skipped);
    return end;
}

const std::string kLimit = "time limit reached (--timeout 5)";

TEST(RunVerdict, EachEndGivesItsCodeFailureAndResult) {
    struct Case {
        const char* what;
        StepsEnd end;
        int code;
        const char* failure;  // a part of the first [failure] line the host adds; null: none
        const char* result;   // the start of the [result] line; null: none
    };
    std::vector<Case> cases;
    const auto add = [&](const char* what, StepsEnd end, int code, const char* failure, const char* result) {
        cases.push_back(Case{what, std::move(end), code, failure, result});
    };
    {
        StepsEnd e;
        e.runs = {simulation(20, true, 20, true)};
        add("every step ran, every frame and the state in the folder", e, kExitOk, nullptr, nullptr);
    }
    {
        // The plug-in counted every frame; another process removed 0 to 5.
        StepsEnd e;
        e.runs = {simulation(20, true, -1, true)};
        add("frames removed from the folder during the run", e, kExitStepFailed,
            "frame 0, which the simulate run stored, is no longer in its folder", "what the run was making is lost");
    }
    {
        StepsEnd e;
        e.runs = {simulation(20, true, 20, false)};
        add("the restart state removed from the folder", e, kExitStepFailed,
            "the restart state the simulate run stored is no longer in its folder", "what the run was making is lost");
    }
    {
        // Every name is there, but not every file the run stored.
        StepsEnd e;
        e.runs = {with_file(simulation(20, true, 20, true), FileFate::replaced, 2)};
        add("a frame replaced by another file during the run", e, kExitStepFailed,
            "frame 2, which the simulate run stored, was replaced in its folder by another file",
            "what the run was making is lost");
        e.runs = {with_file(simulation(20, true, 20, true), FileFate::replaced, std::nullopt)};
        add("the restart state replaced by another file", e, kExitStepFailed,
            "the restart state the simulate run stored was replaced in its folder by another file",
            "what the run was making is lost");
        e.runs = {with_file(simulation(20, true, 20, true), FileFate::cut, 4)};
        add("a frame cut short", e, kExitStepFailed, "frame 4, which the simulate run stored, was cut short", nullptr);
        e.runs = {with_file(simulation(20, true, 20, true), FileFate::written_into, 4)};
        add("a frame written into", e, kExitStepFailed, "frame 4, which the simulate run stored, was written into",
            nullptr);
    }
    {
        // Steps with two runs: what another process took from the first
        // run's folder is lost, however whole the latest run's is. The first
        // run's range is no count of what its folder holds (a later run may
        // have cleared it itself): only its files are.
        StepsEnd e;
        e.runs = {with_file(simulation(10, true, 10, true), FileFate::gone, 0),
                  simulation(20, true, 20, true, "continue")};
        add("the first of two runs' frames removed", e, kExitStepFailed,
            "frame 0, which the simulate run stored, is no longer in its folder", "what the run was making is lost");
        e.runs = {simulation(10, true, -1, false), simulation(20, true, 20, true, "continue")};
        add("the first of two runs' frames cleared by the runs", e, kExitOk, nullptr, nullptr);
    }
    {
        // A limit, then a scheduler's SIGTERM while the frame finished: a
        // stop by the signal, the frames and their state kept.
        StepsEnd e = stopped(StopCause::signal, kLimit + ", then stopped by SIGTERM", {"render"});
        e.runs = {simulation(7, true, 7, true)};
        add("a limit and one signal", e, kExitStopped, nullptr,
            "time limit reached (--timeout 5), then stopped by SIGTERM: the frames up to 7 and their restart state are "
            "kept, and \"command continue\" goes on from there; the remaining steps were skipped: render");
    }
    {
        StepsEnd e = stopped(StopCause::time_limit, kLimit);
        e.runs = {simulation(7, true, 7, true)};
        add("a limit in a frame", e, kExitTimeout, nullptr, "time limit reached (--timeout 5): the frames up to 7");
    }
    {
        // A stop that keeps what the folder no longer holds keeps nothing.
        StepsEnd e = stopped(StopCause::signal, "stopped by SIGTERM");
        e.runs = {simulation(7, true, 3, true)};
        add("a signal, frames taken from the folder", e, kExitStepFailed, "frame 4, which the simulate run stored",
            "what the run was making is lost (the steps were stopped too: stopped by SIGTERM)");
    }
    {
        StepsEnd e = stopped(StopCause::signal, "stopped by SIGTERM");
        e.runs = {simulation(7, false, 7, false)};
        add("a second signal abandoned the frame", e, kExitStepFailed, "keeps no restart state of frame 7",
            "what the run was making is lost");
    }
    {
        // A stop signal as the host starts: every step skipped, nothing
        // lost, the steps again do it all.
        add("a signal before any step", stopped(StopCause::signal, "stopped by SIGTERM", {"open", "command", "wait"}),
            kExitStopped, nullptr, "stopped by SIGTERM; the remaining steps were skipped: open, command, wait");
    }
    add("a limit before any step", stopped(StopCause::time_limit, kLimit, {"open", "command"}), kExitStepFailed,
        "before any work began: nothing was made", "time limit reached (--timeout 5), and nothing was made");
    for (const char* wait : {"wait", "wait-frames", "wait-core"}) {
        StepsEnd e = stopped(StopCause::time_limit, kLimit, {wait});
        e.runs = {simulation(20, true, 20, true)};
        add(wait, e, kExitOk, nullptr, "time limit reached (--timeout 5) with nothing left to do: the work is done");
    }
    {
        // Files another process makes are no run's to settle.
        StepsEnd e = stopped(StopCause::time_limit, kLimit, {"wait-files"});
        e.runs = {simulation(20, true, 20, true)};
        add("a wait for files left out", e, kExitTimeout, nullptr, nullptr);
    }
    {
        StepsEnd e = stopped(StopCause::signal, "stopped by SIGINT");
        e.runs = {simulation(20, true, 20, true)};
        e.step_unfinished = true;
        add("a step of its own cut short", e, kExitStopped, nullptr, "stopped by SIGINT");
    }
    {
        // A full disk after the limit: the failure is the cause.
        StepsEnd e = stopped(StopCause::time_limit, kLimit, {"render"});
        e.runs = {simulation(7, true, 7, true)};
        e.failures = 1;
        add("a reported failure after a limit", e, kExitStepFailed, nullptr,
            "a plug-in reported a failure (the steps were stopped too: time limit reached (--timeout 5)); the "
            "remaining steps were skipped: render");
    }
    {
        StepsEnd e;
        e.step_code = kExitStepFailed;
        e.step_failure = "command simulate answered false";
        add("a refused command", e, kExitStepFailed, "command simulate answered false", nullptr);
    }
    {
        StepsEnd e;
        e.step_code = kExitStepFailed;
        e.step_failure = "command simulate answered false";
        e.failures = 1;
        add("a refused command the plug-in said a failure of", e, kExitStepFailed, nullptr, nullptr);
    }
    for (int refusal : {kExitUsage, kExitLoad, kExitNothingToContinue}) {
        StepsEnd e;
        e.step_code = refusal;
        e.not_made = {"the log's copy x was not kept"};
        add("a refusal", e, refusal, nullptr, nullptr);
    }
    {
        StepsEnd e;
        e.fault = true;
        e.runs = {simulation(3, false, 3, false)};
        add("a fault", e, kExitFault, nullptr, nullptr);
    }
    {
        StepsEnd e;
        e.runs = {simulation(20, true, 20, true)};
        e.not_made = {"the log's copy x.log was not kept"};
        add("the work done, the log's copy not kept", e, kExitStepFailed, "the log's copy x.log was not kept",
            "the steps ran, but not all that was asked for was made");
    }
    {
        StepsEnd e = stopped(StopCause::signal, "stopped by SIGTERM");
        e.runs = {simulation(7, true, 7, true)};
        e.not_made = {"the preferences p.json were not written: no room"};
        add("a stop with work left, the preferences not written", e, kExitStopped, nullptr, "stopped by SIGTERM");
    }
    {
        // `command stop`: no stop of the host's, a restart state of the last frame.
        StepsEnd e;
        e.runs = {simulation(7, true, 7, true)};
        add("a run command stop stopped", e, kExitOk, nullptr, nullptr);
    }
    {
        StepsEnd e = stopped(StopCause::signal, "stopped by SIGTERM");
        e.runs = {simulation(7, true, 7, true, "upres")};
        e.runs[0].restart_state = false;
        add("an upres stopped", e, kExitStepFailed, "an upres keeps no restart state", nullptr);
    }
    {
        StepsEnd e = stopped(StopCause::signal, "stopped by SIGTERM");
        RunOutcome run;
        run.kind = "interactive";
        e.runs = {run};
        add("an interactive run stopped", e, kExitOk, nullptr,
            "stopped by SIGTERM: an interactive run stores nothing, so nothing is left to do");
    }
    {
        // A run the host ended while it went on, after it stored its state.
        StepsEnd e;
        RunOutcome run = simulation(7, true, 7, true);
        run.ended = false;
        e.runs = {run};
        add("a run still going that stored its state", e, kExitOk, nullptr, nullptr);
        e.runs[0].restart_state = false;
        add("a run still going without a state", e, kExitStepFailed, "ended with its frame in progress", nullptr);
    }
    {
        StepsEnd e = stopped(StopCause::signal, "stopped by SIGTERM", {"save"});
        e.render = RenderOutcome{true, false, 36, 30};
        add("a render stopped", e, kExitStopped, nullptr,
            "stopped by SIGTERM: the pictures up to frame 36 are whole, and the render again with --resume");
        e.render = RenderOutcome{false, true, 29, 30};
        add("a render abandoned before its first picture", e, kExitStepFailed,
            "abandoned the picture in progress; no picture of its range is whole yet", nullptr);
        e.render = RenderOutcome{false, true, 36, 30};
        add("a render abandoned after some pictures", e, kExitStepFailed,
            "abandoned the picture in progress; the pictures up to frame 36 are whole", nullptr);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Verdict v = decide(c.end);
        EXPECT_EQ(v.code, c.code);
        if (c.failure) {
            ASSERT_FALSE(v.failures.empty());
            EXPECT_NE(v.failures[0].find(c.failure), std::string::npos) << v.failures[0];
        } else {
            EXPECT_TRUE(v.failures.empty()) << v.failures[0];
        }
        if (c.result) {
            EXPECT_EQ(v.result.rfind(c.result, 0), 0u) << v.result;
        }
        // No end passes for a stop where the work failed, nor says a time
        // limit first where something else failed.
        if (v.code == kExitStepFailed && c.end.stop == StopCause::time_limit && !v.result.empty() &&
            !v.failures.empty() && v.failures[0].find("before any work began") == std::string::npos) {
            EXPECT_NE(v.result.rfind("time limit", 0), 0u) << v.result;
        }
    }
}

// Every end the steps can come to is decided by a row of the table: an exit
// 1 always has a [failure] line (the host's, the plug-in's, or the failed
// step's), an exit 3 or 6 only comes with a stop of that kind and nothing
// lost, and 0 never with a failure.
TEST(RunVerdict, EveryEndIsDecidedByARow) {
    const std::vector<std::optional<RunOutcome>> runs = {
        std::nullopt,
        simulation(20, true, 20, true),
        simulation(7, true, 7, true),
        simulation(7, false, 7, false),
        simulation(20, true, 10, true),
        simulation(7, true, 7, false),
        with_file(simulation(20, true, 20, true), FileFate::replaced, 2),
    };
    const std::vector<std::optional<RenderOutcome>> renders = {std::nullopt, RenderOutcome{true, false, 36, 30},
                                                               RenderOutcome{false, true, 29, 30}};
    const std::vector<std::vector<std::string>> skipped = {{}, {"wait"}, {"render"}};
    int decided = 0;
    for (StopCause stop : {StopCause::none, StopCause::signal, StopCause::time_limit})
        for (int step_code : {0, 1, 2, 4, 7})
            for (bool fault : {false, true})
                for (int failures : {0, 1})
                    for (const auto& run : runs)
                        for (const auto& render : renders)
                            for (const auto& left_out : skipped)
                                for (bool unfinished : {false, true})
                                    for (bool not_made : {false, true}) {
                                        StepsEnd e;
                                        e.stop = stop;
                                        e.stop_text = stop == StopCause::none ? "" : "stopped";
                                        e.step_code = step_code;
                                        e.step_failure = step_code == 1 ? "a step failed" : "";
                                        e.fault = fault;
                                        e.failures = failures;
                                        if (run) e.runs = {*run};
                                        e.render = render;
                                        e.skipped = left_out;
                                        e.step_unfinished = unfinished;
                                        if (not_made) e.not_made = {"the log's copy was not kept"};
                                        const Verdict v = decide(e);
                                        ++decided;
                                        const std::string what = "stop " + std::to_string(int(stop)) + ", step " +
                                                                 std::to_string(step_code) + ", fault " +
                                                                 std::to_string(fault) + ", failures " +
                                                                 std::to_string(failures);
                                        for (const std::string& f : v.failures) {
                                            ASSERT_EQ(f.find("cannot tell"), std::string::npos) << what;
                                        }
                                        if (v.code == kExitStepFailed) {
                                            ASSERT_TRUE(failures > 0 || !v.failures.empty()) << what;
                                        }
                                        if (v.code == kExitOk) { ASSERT_TRUE(v.failures.empty() && failures == 0) << what; }
                                        if (v.code == kExitStopped) { ASSERT_EQ(stop, StopCause::signal) << what; }
                                        if (v.code == kExitTimeout) { ASSERT_EQ(stop, StopCause::time_limit) << what; }
                                        if (fault) { ASSERT_EQ(v.code, kExitFault) << what; }
                                    }
    EXPECT_GT(decided, 0);
}

}  // namespace
}  // namespace nbx::host
