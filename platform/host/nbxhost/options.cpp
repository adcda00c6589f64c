// Command line and step scripts of the headless host.

#include "options.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <map>
#include <sstream>
#include <thread>

#include "commands.h"
#include "log_copy.h"
#include "nbxhost_ext.h"
#include "nbxsdk/host.h"
#include "steps/step_numbers.h"

namespace nbx::host {

namespace {

// How many arguments a step takes after its name: the first min_args are required, those from
// there up to max_args are optional. The counts leave out the name itself, so a full step vector
// has one element more than its arguments.
struct StepShape {
    int min_args;
    int max_args;   // -1: every following token that is not a step name
};

// The one table of step names. parse_steps takes each step's argument counts from it, and is_step
// uses its keys to tell where optional arguments end, so a name added here also becomes a word
// that no optional argument can be. It is built at the first call and then shared; the reference
// stays valid for the life of the process.
const std::map<std::string, StepShape>& step_shapes() {
    static const std::map<std::string, StepShape> shapes = {
        {"open", {1, 1}},       {"save", {1, 1}},       {"time", {1, 1}},     {"command", {1, 1}},
        {"wait", {0, 1}},       {"wait-files", {3, 4}}, {"render", {2, 4}},   {"draw", {2, 4}},
        {"set", {3, 3}},        {"press", {2, 2}},      {"msg", {2, 2}},      {"dialog", {2, 3}},
        {"prefs-open", {1, 1}}, {"message", {1, 1}},    {"assets", {0, 0}},   {"libcall", {2, -1}},
        {"registry", {0, 0}},   {"tree", {0, 0}},       {"dump", {1, 1}},     {"sleep", {1, 1}},
        {"echo", {1, 1}},       {"describe", {1, 1}},   {"prefs-set", {3, 3}},
        {"dialog-png", {2, 4}}, {"wait-core", {2, 3}}, {"gui", {2, 2}},        {"gui-command", {1, 2}}, {"gui-png", {1, 3}},
        {"curve", {2, 2}},      {"curve-script", {1, 1}}, {"curve-shot", {1, 3}}, {"undo", {0, 0}},
        {"particles", {3, 4}},  {"wait-frames", {1, 2}},
    };
    return shapes;
}

// Ends the optional arguments of the step before. Required arguments are not asked this, so "echo
// wait" is an echo of the word "wait" and not two steps.
bool is_step(const std::string& s) { return step_shapes().count(s) > 0; }

// Render threads beyond the processors only take turns: no picture is
// made sooner by them, while each holds a stack and volume data of its
// own, and a count in the tens of thousands runs into what the system
// gives a process before its first row. A count is still kept on purpose
// on a machine with fewer processors than the one it was chosen on (it
// decides a picture's bytes), so the bound is many times the processors
// the host may run on: a farm's smallest node still takes its largest
// node's count.
constexpr int kRenderThreadsPerProcessor = 64;

// The upper bound of --render-threads. The affinity mask is asked first because a scheduler or
// taskset may give the process fewer processors than the machine has: a mask of 4 processors gives
// 4 * 64 = 256 threads.
int most_render_threads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    int processors = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
    // Reached when the mask could not be read, for instance because it does not fit in a
    // cpu_set_t. hardware_concurrency may answer 0 for "not known", so it is raised to 1 and the
    // bound never falls below 64.
    if (processors < 1) processors = int(std::max(1u, std::thread::hardware_concurrency()));
    return kRenderThreadsPerProcessor * processors;
}

// True only when the whole word is a number in range: "12x" stops before the end, an empty word
// has no digits, and a value too large for the type gives an error code. from_chars takes no
// leading blank and no plus sign, and does not depend on the locale. After "12x" the target
// already holds 12, so use it only when the answer is true.
bool to_int(const std::string& s, Int32* v) {
    const auto r = std::from_chars(s.data(), s.data() + s.size(), *v);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// The same whole-word rule for decimals; "1e3" reads as 1000. The word "nan" also reads as a
// number, so callers must test the range in a way that NaN fails.
bool to_double(const std::string& s, double* v) {
    const auto r = std::from_chars(s.data(), s.data() + s.size(), *v);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Steps from a list of tokens. An optional argument is taken when the
// token is not itself a step name.
bool parse_steps(const std::vector<std::string>& tokens, Options* out, std::string* why, bool* usage_follows) {
    size_t i = 0;
    while (i < tokens.size()) {
        // A reference into the tokens, which stays good because the list is const and does not
        // grow while it is read.
        const std::string& name = tokens[i++];
        auto it = step_shapes().find(name);
        if (it == step_shapes().end()) {
            // A word among many that is no step: the line says which, and
            // where the steps are listed, rather than burying it under the usage.
            *why = "unknown step \"" + name + "\": nbxhost --help lists the steps";
            *usage_follows = false;
            return false;
        }
        // The name stays as element 0 and the arguments follow from element 1. The checks below
        // count on that, and so does main, which looks for "open" in step[0].
        std::vector<std::string> step{name};
        const StepShape shape = it->second;
        // Required arguments are taken whatever they say, even when one is spelled like a step.
        // Only the end of the tokens can leave one out, and then the message gives the full number
        // needed.
        for (int k = 0; k < shape.min_args; ++k) {
            if (i >= tokens.size()) {
                *why = "step \"" + name + "\" needs " + std::to_string(shape.min_args) + " argument(s)";
                return false;
            }
            step.push_back(tokens[i++]);
        }
        // Optional arguments stop at the upper count, at the next step name or at the end. "wait
        // tree" is thus two steps, while "wait 5 tree" gives the 5 to wait. With a max_args of -1
        // only a step name or the end stops the loop. A word beyond the count is read as the next
        // step's name: in "time 5 6" the 6 is refused as an unknown step.
        for (int k = shape.min_args; (shape.max_args < 0 || k < shape.max_args) && i < tokens.size() &&
                                     !is_step(tokens[i]);
             ++k)
            step.push_back(tokens[i++]);
        // Four elements are the name, frames, output and a width alone. With neither size the step
        // has three elements, with both it has five, so the table's range of 2 to 4 arguments
        // cannot catch this case by itself.
        if ((name == "render" || name == "draw") && step.size() == 4) {
            *why = "step \"" + name + "\" takes both a width and a height, or neither";
            return false;
        }
        // Before any step runs: a later step's numbers found wrong at its
        // turn would leave the work of the steps before it half done.
        if (const std::string refused = step_numbers_refused(step); !refused.empty()) {
            *why = refused;
            *usage_follows = false;
            return false;
        }
        // Added only after its checks have passed. When a later step is refused, those before it
        // are already in the options, so the caller must not run them after a false answer.
        out->steps.push_back(std::move(step));
    }
    return true;
}

// One step per line; blank lines and lines starting with '#' are skipped.
// Double quotes group words ("echo \"two words\"").
bool read_script(const std::string& file, std::vector<std::string>* tokens, std::string* why) {
    // The whole script is read before it is split, and its words are added to the token list in
    // order. Line ends are not kept there: parse_steps divides the words by the table's counts, as
    // it does with those of the command line.
    std::string text;
    if (!read_user_file(file, &text, why)) {
        *why = "cannot read script: " + *why;
        return false;
    }
    std::istringstream in(text);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        // Counts blank and comment lines too, so the number in the message is the one an editor
        // shows.
        ++n;
        std::vector<std::string> words;
        std::string w;
        // The flag `have` says that a word has begun, which the text in `w` cannot tell alone: a
        // pair of quotes with nothing between them is a word, though an empty one.
        bool quoted = false, have = false;
        for (char c : line) {
            // A quote mark only switches the mode and is not kept. It may stand inside a word: a"b
            // c"d gives the single word ab cd. There is no escape for a quote mark itself.
            if (c == '"') {
                quoted = !quoted;
                // Makes "" count as an empty argument, where two blanks in a row give no word.
                have = true;
            } else if (!quoted && (c == ' ' || c == '\t' || c == '\r')) {
                // Outside quotes a carriage return is a blank like the others, so a script with
                // Windows line ends does not get one stuck to the last word of each line.
                if (have) words.push_back(w);
                w.clear();
                have = false;
            } else {
                w += c;
                have = true;
            }
        }
        // Lines are split before quotes are looked at, so a quoted text cannot run on into the
        // next line.
        if (quoted) {
            *why = file + ":" + std::to_string(n) + ": unterminated quote";
            return false;
        }
        // The last word of a line has no blank after it to store it, so it is stored here.
        if (have) words.push_back(w);
        // The test is on the first word, so an indented '#' also starts a comment, while a '#' in
        // a later word is ordinary text. An empty first word is no fault: index 0 of an empty
        // string reads the terminating null, and the line is kept.
        if (words.empty() || words[0][0] == '#') continue;
        tokens->insert(tokens->end(), words.begin(), words.end());
    }
    return true;
}

}  // namespace

// 0 means that the word is no answer, and parse_options refuses the option on it. The words are
// matched exactly, in lower case. An answer added here needs a value other than 0, and a case in
// answer_word.
Int32 answer_from_word(const std::string& word) {
    if (word == "yes") return NBXHOST_ANSWER_YES;
    if (word == "no") return NBXHOST_ANSWER_NO;
    if (word == "ok") return NBXHOST_ANSWER_OK;
    if (word == "cancel") return NBXHOST_ANSWER_CANCEL;
    if (word == "close") return NBXHOST_ANSWER_CLOSE;
    return 0;
}

// The way back from answer_from_word. A value that is none of the first four, 0 included, is given
// as "close", so the result is never null.
const char* answer_word(Int32 answer) {
    switch (answer) {
        case NBXHOST_ANSWER_YES: return "yes";
        case NBXHOST_ANSWER_NO: return "no";
        case NBXHOST_ANSWER_OK: return "ok";
        case NBXHOST_ANSWER_CANCEL: return "cancel";
        default: return "close";
    }
}

// Reads the words from left to right and stops at the first one refused, so options already read
// stay in `out` after a false answer. An option given twice keeps its last value, except the
// repeatable ones, which add to a list. Steps are only gathered in the loop and parsed after it.
// False with an empty `why` means --help, so every real refusal has to set a text.
bool parse_options(int argc, char** argv, Options* out, std::string* why, bool* usage_follows) {
    *usage_follows = true;
    out->answer_default = NBXHOST_ANSWER_CLOSE;
    std::vector<std::string> step_tokens;
    std::string script;
    // Takes the next word as the option's value and moves the loop's own index past it, which is
    // why `i` is passed by reference. The word is taken as it is, even when it starts with two
    // dashes.
    auto value = [&](int& i, const std::string& opt, std::string* v) {
        if (i + 1 >= argc) {
            *why = opt + " needs a value";
            return false;
        }
        *v = argv[++i];
        return true;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        std::string v;
        // Words without two leading dashes belong to the steps, wherever they stand among the
        // options. A negative number such as -1 therefore reaches its step, while a word such as
        // --quiet is read as an option even after "echo". Words from a script do not pass through
        // here.
        if (a.size() < 2 || a.compare(0, 2, "--") != 0) {
            step_tokens.push_back(a);
            continue;
        }
        // Options without a value are handled above the call to value(). One added below it would
        // swallow the word that follows.
        if (a == "--require-start") { out->require_start = true; continue; }
        if (a == "--save-prefs") { out->save_prefs = true; continue; }
        if (a == "--quiet") { out->quiet = true; continue; }
        if (a == "--verbose") { out->verbose = true; continue; }
        if (a == "--resume") { out->resume = true; continue; }
        if (a == "--check") { out->check = true; continue; }
        // The empty text is the sign by which main tells a request for help from an error: it then
        // prints the usage to standard output and exits with success.
        if (a == "--help") {
            *why = "";
            return false;
        }
        if (!value(i, a, &v)) return false;
        if (a == "--plugin") {
            out->plugins.push_back(v);
        } else if (a == "--script") {
            script = v;
        } else if (a == "--api") {
            if (v != "auto" && v != "r15" && v != "2023") { *why = "--api: auto, r15 or 2023"; return false; }
            out->api = v;
        } else if (a == "--host-version") {
            // Read into a local first, so the option is set only by a whole, valid number.
            Int32 n = 0;
            if (!to_int(v, &n)) { *why = "--host-version: a whole number"; return false; }
            out->host_version = n;
        } else if (a == "--mode") {
            if (v != "gui" && v != "commandline" && v != "netclient") {
                *why = "--mode: gui, commandline or netclient";
                return false;
            }
            out->mode = v;
        } else if (a == "--ui") {
            if (v != "auto" && v != "wx" && v != "none") { *why = "--ui: auto, wx or none"; return false; }
            out->ui = v;
        } else if (a == "--prefs") {
            out->prefs_file = v;
        } else if (a == "--plugin-info") {
            // Splits at the first '='. Both sides must be whole numbers, so a second '=' makes the
            // right side fail.
            const auto eq = v.find('=');
            Int32 id = 0, n = 0;
            if (eq == std::string::npos || !to_int(v.substr(0, eq), &id) || !to_int(v.substr(eq + 1), &n)) {
                *why = "--plugin-info: ID=VALUE (whole numbers)";
                return false;
            }
            out->plugin_info.emplace_back(id, n);
        } else if (a == "--answer") {
            // Splits at the last '=', so the text searched for may hold one itself: "text:a=b=yes"
            // looks for "a=b" and answers yes.
            const auto eq = v.rfind('=');
            ScriptedAnswer s;
            if (eq != std::string::npos) s.answer = answer_from_word(v.substr(eq + 1));
            const std::string key = eq == std::string::npos ? std::string() : v.substr(0, eq);
            // The key is either "text:" with at least one character after it, or a caption id
            // other than 0. All else, a missing '=' included, sets the answer to 0, so that the
            // one test below refuses a bad key and a bad answer alike.
            if (key.compare(0, 5, "text:") == 0 && key.size() > 5) s.text_part = key.substr(5);
            else if (!to_int(key, &s.caption_id) || s.caption_id == 0) s.answer = 0;
            if (!s.answer) {
                *why = "--answer: KEY=ANSWER, KEY a string id or text:PART, ANSWER yes, no, ok, cancel or close";
                return false;
            }
            out->answers.push_back(s);
        } else if (a == "--rename") {
            out->renames.push_back(v);
        } else if (a == "--answer-default") {
            out->answer_default = answer_from_word(v);
            if (!out->answer_default) { *why = "--answer-default: yes, no, ok, cancel or close"; return false; }
        } else if (a == "--render-threads") {
            Int32 n = 0;
            const int most = most_render_threads();
            // With 8 processors 512 is taken and 513 refused. The bound depends on the machine, so
            // the message works it out and shows it with the word that was given.
            if (!to_int(v, &n) || n < 1 || n > most) {
                *why = "--render-threads: a number of threads from 1 to " + std::to_string(most) + " (" +
                       std::to_string(kRenderThreadsPerProcessor) + " for each processor the host may run on), "
                       "given as \"" + v + "\"";
                return false;
            }
            out->render_threads = n;
        } else if (a == "--schedule") {
            if (v != "static" && v != "dynamic") { *why = "--schedule: static or dynamic"; return false; }
            out->schedule = v;
        } else if (a == "--netrender-server") {
            out->netrender_server = v;
        } else if (a == "--keep-log") {
            out->keep_log = v;
        } else if (a == "--picture-viewer") {
            out->picture_viewer = v;
        } else if (a == "--opener") {
            out->opener = v;
        } else if (a == "--timeout") {
            // Written as "not greater than 0" because a comparison with NaN is false: NaN is
            // refused here, where a test for "0 or less" would let it through.
            if (!to_double(v, &out->timeout) || !(out->timeout > 0)) {
                *why = "--timeout: seconds, a number greater than 0, given as \"" + v + "\"";
                return false;
            }
        } else {
            *why = "unknown option " + a;
            return false;
        }
    }
    // Done after the loop, so it does not matter whether --script stands before or after other
    // words. When it is given more than once, the last file is the one read.
    if (!script.empty()) {
        if (!step_tokens.empty()) {
            *why = "steps come from the command line or from --script, not both";
            return false;
        }
        if (!read_script(script, &step_tokens, why)) return false;
    }
    // Both sources end in the same token list, so steps from a script and from the command line
    // get the same checks before anything runs.
    if (!parse_steps(step_tokens, out, why, usage_follows)) return false;
    // A plug-in alone is started and ended, which tells whether it loads.
    if (out->steps.empty() && out->plugins.empty()) {
        *why = "nothing to run: no plug-in (--plugin PATH) and no steps";
        return false;
    }
    return true;
}

// The help text, which main prints for --help and after an error that asks for it. The command
// names and the number of kept log copies are put in from the code that uses them, so the help
// follows when they change.
std::string usage() {
    std::string command_names;
    for (const auto& [name, id] : command_aliases()) command_names += (command_names.empty() ? "" : ", ") + name;
    // Neighbouring literals are joined by the compiler. Where a value is put in with +, one side
    // must be a std::string, since two literals cannot be added.
    return "usage: nbxhost [OPTIONS] STEP...   (or --script FILE, one step per line)\n"
           "  --plugin PATH             load a plug-in library (repeatable, in order)\n"
           "  --api auto|r15|2023       auto: 2023 when the library exports g_maxon\n"
           "  --host-version N          default 19000 (r15), 2023200 (2023)\n"
           "  --mode gui|commandline|netclient\n"
           "  --ui auto|wx|none         wx needs DISPLAY; auto: wx when DISPLAY is set\n"
           "  --prefs FILE [--save-prefs]\n"
           "  --plugin-info ID=VALUE    plug-in data (Int32)\n"
           "  --answer KEY=ANSWER       KEY: caption string id or text:PART; yes|no|ok|cancel|close\n"
           "  --answer-default ANSWER   unscripted questions (default close)\n"
           "  --rename NAME             the next rename box answers NAME (repeatable; then cancel)\n"
           "  --render-threads N  --schedule static|dynamic  --netrender-server DIR  --picture-viewer DIR\n"
           "  --opener PROGRAM|none     opens addresses (default xdg-open); none: only shown\n"
           "  --require-start           exit 1 when a plug-in's start answers false\n"
           "  --keep-log FILE           where the copy of this run's plug-in log goes (default: a new\n"
           "                            file in the \"runs\" folder beside the log, named after the time\n"
           "                            the run ended and the process, YYYYMMDD-HHMMSS-PID.log; the newest\n"
           "                            " + std::to_string(kKeptLogCopies) + " copies there are kept, older ones removed)\n"
           "  --timeout SEC             stop the steps SEC seconds after the host started (loading the\n"
           "                            plug-in counts; default: no limit), as after Ctrl-C: a simulation\n"
           "                            after the frame in progress, keeping its frames and restart state,\n"
           "                            so command continue goes on from there; a render after its picture.\n"
           "                            No wall-clock bound: that frame or picture may take long, so leave\n"
           "                            a margin below a scheduler's own kill. The remaining steps are\n"
           "                            skipped and the host exits with 3 (0 when nothing was left to do);\n"
           "                            a wait step's SEC is such a limit too\n"
           "  --resume                  a render step goes on after the pictures at the start of its\n"
           "                            range that it would write again the same: whole, your own, of the\n"
           "                            same scene, size, build and cache frames (each picture holds what\n"
           "                            it is a picture of)\n"
           "  --check                   read the options and the steps, their numbers and file names\n"
           "                            included, and run nothing: exit 0 when they read, else 2. With\n"
           "                            open SCENE the plug-ins are loaded and the scene opened, and the\n"
           "                            render steps after it are read against it too (frames in its\n"
           "                            range, its render settings' picture size)\n"
           "  --quiet                   leave out the host's own lines (steps, threads, loading) and the\n"
           "                            plug-ins' start-up reports but for their [log] lines\n"
           "  --verbose                 also every raw update of the windows ([dialog ID], [progress ID])\n"
           "                            and the plug-ins' entry calls; without it a simulation run shows\n"
           "                            one [frame] line per simulated frame and the host ends with a\n"
           "                            [summary] of each run\n"
           "steps: open SCENE | save PATH | time FRAME | command ID|NAME\n"
           "       wait [SEC]: until no plug-in thread runs (without SEC, for as long as that takes, up\n"
           "         to --timeout)\n"
           "       command ID|NAME: a registered command's id, or one of the names\n"
           "         " + command_names + "\n"
           "       wait-files DIR GLOB N [SEC] | render FRAMES OUT [W H] | draw FRAMES OUT [W H]\n"
           "         (draw: R15 plug-ins' editor view through OpenGL, which needs a display, as their\n"
           "         interactive runs do; 2023 plug-ins' viewport through Direct3D 12, which needs none)\n"
           "       set PATH ID VALUE | press PATH ID | msg PATH TYPE | dialog ID GADGET [VALUE]\n"
           "       describe PATH | prefs-open ID | prefs-set ID PARAM VALUE\n"
           "       dialog-png ID OUT [W H]: an open dialog's picture (at window size W x H)\n"
           "       wait-core ID N [SEC]: until N core messages ID (SpecialEventAdd) have arrived\n"
           "       wait-frames N [SEC]: until the latest run has reported N finished frames of its own\n"
           "         (a continue's from its first, not those stored before it)\n"
           "       gui PATH PARAM | gui-command GADGET [VALUE] | gui-png OUT [W H]: a parameter's\n"
           "         custom GUI in the attribute manager, a user's click in it, its picture\n"
           "       message ID | assets | libcall ID ENTRY ARGS...\n"
           "       registry | tree | dump PATH | sleep MS | echo TEXT | undo\n"
           "       particles PATH FIRST LAST [FILE]: play frames FIRST..LAST of the scene's range, the\n"
           "         emitter's particles\n"
           "       curve PATH ID (opens the curve editor on a curve parameter; --ui wx)\n"
           "       curve-script FILE (lines: canvas move|down|up|click [left|middle|right] COL ROW [shift] [ctrl],\n"
           "         canvas wheel ROTATION [shift], field x|value|bias TEXT, button NAME, frame move|up X Y,\n"
           "         key delete|LETTER|CODE [ctrl] [shift] [alt]) | curve-shot OUT.png [W H]\n"
           "values of set: true|false, numbers, X,Y,Z for vectors, NUM/DEN for times, text\n"
           "exit: 0 ok, 1 a step failed, or work failed and left nothing to go on from (a [failure] line\n"
           "      says what: a refused command, a file a run stored gone from its folder or changed\n"
           "      there at the end, a log copy or preferences not written), 2 usage or scene error,\n"
           "      3 a time limit reached (--timeout, a wait's SEC): the work stopped as after Ctrl-C with\n"
           "      work left to continue (command continue; a render again with --resume goes on after\n"
           "      its whole pictures), 4 load failure, 5 fault,\n"
           "      6 stopped by SIGINT or SIGTERM (Ctrl-C), from the host's start on: the first one stops\n"
           "        the simulation after its frame, keeping the frames and the restart state (command\n"
           "        continue goes on from there), or a render after its picture (the render again with\n"
           "        --resume goes on after it); a time limit is a first stop of its own, so one signal\n"
           "        after it still keeps the frame (exit 6); a second abandons the frame: the frames\n"
           "        before it stay, but no restart state is kept, so the run cannot be continued\n"
           "        (command continue says so; the exit is then 1): simulate it again. An upres keeps its\n"
           "        refined frames but no restart state: one stopped by a limit or a signal before its\n"
           "        last frame exits 1 (run it again); an interactive run keeps nothing (it stores no\n"
           "        frames and no restart state),\n"
           "      7 command continue found nothing to continue (no restart state): command simulate\n"
           "        starts the run;\n"
           "      127 no such program, 137 killed (SIGKILL), 143 ended by SIGTERM before the host could\n"
           "        act on it: not the host's, but what a shell or a scheduler reports. A requeue mends 3,\n"
           "        6, 137 and 143, and a 1 of a frame a second stop abandoned, of a run the steps left\n"
           "        going or of a cache folder another run was writing into; never 2, nor another 1 (its\n"
           "        [failure] line says what to do; docs/host.md lists which)\n";
}

}  // namespace nbx::host
