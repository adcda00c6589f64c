#pragma once
// The one start routine of every user run and the one stop routine of
// every stop request, both on the host's main thread, and the questions the
// pipeline asks during preparation: when memory runs short, and before a
// continue that starts again empties the cache folder.
#include <memory>
#include <string>

#include "c4d.h"

namespace nbx {

class SimulationCache;
class SimulationDialog;

// Run modes, as the dialog's mode combo and the commands pass them.
constexpr Int32 RUN_MODE_SIMULATE = 0;
constexpr Int32 RUN_MODE_INTERACTIVE = 1;
constexpr Int32 RUN_MODE_UPRES = 2;

// Settles a run still going, checks the scene, the container and its cache
// (each refusal told to the user), makes the thread object and starts it.
// True when the run was prepared and its thread started.
bool start_simulation(SimulationDialog* dialog, BaseDocument* doc, bool continueRun, Int32 mode);
// A first request lets the current frame finish; a second one, or a forced
// one, abandons it.
void stop_simulation(SimulationDialog* dialog, bool force);
// Asks whether to simulate anyway after `warning` (a run that may need more
// memory than the machine has); `answer` is set on yes.
void ask_continue_simulation(SimulationDialog* dialog, const std::string& warning, bool* answer);
// Whether a run that starts at its first frame may empty `cache`'s folder:
// a folder that holds an autosave holds a run already, and the user is
// asked when the preferences say so. True when not asked, or on yes.
bool may_simulate_into(const std::shared_ptr<SimulationCache>& cache);
// Whether a continue may go on with other settings than its run was made
// with (`changes` says which): always asked, whatever the preferences, as
// the shot would hold frames of two scenes. True on yes.
bool may_continue_with(const std::string& changes);

}  // namespace nbx
