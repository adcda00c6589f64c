// nbxhost: the headless host. See options.cpp for the command line.

#include <cstdio>

#include "host.h"
#include "nbxfiles/whole_file.h"
#include "nbxsdk/hostapp.h"
#include "nbxtext/escape.h"
#include "openmp_waiting.h"
#include "signals.h"

int main(int argc, char** argv) {
    // First: a stop signal from here on is a stop the host acts on, and
    // every thread started later inherits the blocked signals.
    nbx::host::watch_stop_signals();
    nbx::files::fail_writes_past_size_limit();
    nbx::host::Options options;
    std::string why;
    bool usage_follows = true;
    if (!nbx::host::parse_options(argc, argv, &options, &why, &usage_follows)) {
        // --help is asked for: it goes where the answer is read.
        if (why.empty()) {
            std::fputs(nbx::host::usage().c_str(), stdout);
            return nbx::host::kExitOk;
        }
        std::fprintf(stderr, "nbxhost: %s\n", nbx::text::escape_control_characters(why).c_str());
        if (usage_follows) std::fputs(nbx::host::usage().c_str(), stderr);
        return nbx::host::kExitUsage;
    }
    // Words checked before the work they belong to begins: a job's render
    // words are read before its simulation. Those that depend on a scene
    // (a render's frames in its range) are read once the host has opened
    // it, with the plug-ins its objects need; without a scene to open,
    // nothing is loaded.
    bool opens = false;
    for (const auto& step : options.steps) opens = opens || step[0] == "open";
    if (options.check && !opens) return nbx::host::kExitOk;
    nbx::host::choose_openmp_waiting();
    nbx::host::Host host(std::move(options));
    return host.run();
}
