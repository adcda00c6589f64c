#pragma once
// Ctrl-C and SIGTERM as a user of a batch simulator expects them: the first
// asks the run to stop as the Stop command does (the frame finishes, the
// restart state is written), a second abandons the frame, a third ends the
// host at once. Signals that arrive together (within half a second of a
// request) are one request, however many and of whichever kind.

#include <functional>

namespace nbx::host {

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread
// started after it (plug-in threads included), and receives them on a
// thread of its own. Call it first, before any other thread starts.
// `at_once(requests, in_work)` says why a host that a signal ends at once
// ends so, and gives its exit code; `in_work` when it ends work the main
// thread could not leave (see set_abandon_exits). Called on the signal
// thread.
void watch_stop_signals(std::function<int(int requests, bool in_work)> at_once);

// Stop requests received so far.
int stop_signals();
// The first one's name ("SIGINT", "SIGTERM"); empty before any.
const char* stop_signal_name();

// While set, a second signal ends the host at once: the main thread is busy
// in work that it cannot leave part way (a render).
void set_abandon_exits(bool on);

}  // namespace nbx::host
