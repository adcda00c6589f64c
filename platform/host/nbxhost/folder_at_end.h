#pragma once
// What a run's folder holds once the steps are done, read there (never
// written): the frames of its range by their names, the restart state, and
// each file the run stored compared with what the plug-in said it stored
// (its identity on the disk right after its rename, stored_files), so that
// a file another process replaced, cut or wrote into under the same name
// is no work done, whoever did it.

#include <optional>

#include "run_verdict.h"

namespace nbx::host {

// None for a run that stores nothing (an interactive run, a run without a
// folder). A folder that is gone, or no longer reached by the rule for
// links, holds nothing of the run.
std::optional<FolderAtEnd> folder_at_end(const RunOutcome& run);

}  // namespace nbx::host
