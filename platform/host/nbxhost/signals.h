#pragma once
// Ctrl-C and SIGTERM as a user of a batch simulator expects them: the first
// asks the run to stop as the Stop command does (the frame finishes, the
// restart state is written), a second abandons the frame, a third ends the
// host at once. Only signals count here: a time limit the host reached is
// a first stop of its own, so one signal after it is still a first one. Signals that arrive together (within half a second of a
// request) are one request, however many and of whichever kind.

#include <functional>

namespace nbx::host {

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread
// started after it (plug-in threads included), and receives them on a
// thread of its own. Called as the host's first instruction, before any
// other thread starts and before anything else is done: a stop signal that
// comes as the host starts (a scheduler stopping a job that has just begun)
// is a stop like any other, never the end of the process by the signal.
void watch_stop_signals();

// `at_once(requests, in_work)` says why a host that a signal ends at once
// ends so, and gives its exit code; `in_work` when it ends work the main
// thread could not leave (see set_abandon_exits). Called on the signal
// thread. Before it is set, a host ended at once has made nothing yet.
void set_exit_at_once(std::function<int(int requests, bool in_work)> at_once);

// Stop requests received so far.
int stop_signals();
// The first one's name ("SIGINT", "SIGTERM"); empty before any.
const char* stop_signal_name();

// While set, a second signal ends the host at once: the main thread is busy
// in work that it cannot leave part way (a render).
void set_abandon_exits(bool on);

}  // namespace nbx::host
