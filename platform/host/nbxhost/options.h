#pragma once
// The headless host's command line.

#include <optional>
#include <string>
#include <vector>

#include "nbxsdk/types.h"

namespace nbx::host {

// Exit codes.
enum ExitCode {
    kExitOk = 0,
    kExitStepFailed = 1,   // a step failed, or a start was refused with --require-start
    kExitUsage = 2,        // usage or scene error, an unknown step
    kExitTimeout = 3,      // a time limit was reached: the work stopped as after Ctrl-C
    kExitLoad = 4,         // a plug-in did not load or refused the host
    kExitFault = 5,        // plug-in code let an exception escape, or left a thread running
    kExitStopped = 6,      // stopped by SIGINT or SIGTERM: the frames so far and the restart state are kept
    kExitNothingToContinue = 7,  // command continue found no restart state to go on from: simulate instead
};

struct ScriptedAnswer {
    Int32 caption_id = 0;      // a string id of the caption, or
    std::string text_part;     // a part of the text ("text:...")
    Int32 answer = 0;          // NbxHostAnswer
};

struct Options {
    std::vector<std::string> plugins;
    std::string api = "auto";              // auto, r15, 2023
    std::optional<Int32> host_version;
    std::string mode = "gui";              // gui, commandline, netclient
    std::string ui = "auto";               // auto, wx, none
    std::string prefs_file;
    bool save_prefs = false;
    std::vector<std::pair<Int32, Int32>> plugin_info;
    std::vector<ScriptedAnswer> answers;
    std::vector<std::string> renames;      // answers of the rename box, in order
    Int32 answer_default = 0;              // NbxHostAnswer; set in parse
    int render_threads = 4;
    std::string schedule = "static";
    std::string netrender_server;
    std::string picture_viewer;
    std::string keep_log;                  // where the copy of the run's log goes; empty: the log's "runs" folder
    std::string opener = "xdg-open";       // program that opens addresses; "none": only shown
    bool require_start = false;
    double timeout = 0.0;                  // seconds the steps may take; 0: no limit
    bool quiet = false;
    bool verbose = false;
    bool check = false;                    // read the options and the steps, and run nothing
    bool resume = false;                   // render steps go on after the pictures they would write again
    std::vector<std::vector<std::string>> steps;   // each: name and arguments
};

// False with a reason for a command line the host cannot run (an empty
// reason: --help asks for the usage), and whether the usage should follow
// the reason (not when the reason says itself where to look).
bool parse_options(int argc, char** argv, Options* out, std::string* why, bool* usage_follows);
// The answer word ("yes", "no", "ok", "cancel", "close") as an NbxHostAnswer, or 0.
Int32 answer_from_word(const std::string& word);
const char* answer_word(Int32 answer);
std::string usage();

}  // namespace nbx::host
