#pragma once
// The numbers the steps take (frames, counts, seconds, picture sizes),
// read the one way both the command line's check and the steps use: a
// step whose numbers do not read is refused before the first step runs,
// so that no step has changed anything (a simulation emptied its restart
// state, say) when a later one turns out unusable.

#include <string>
#include <vector>

#include "nbxsdk/types.h"

namespace nbx::host {

// A whole number.
bool read_whole(const std::string& s, Int32* v);
// A count: a whole number of at least 0.
bool read_count(const std::string& s, Int32* v);
// Seconds: a number of at least 0 ("inf" waits without a limit; "nan" is
// refused).
bool read_seconds(const std::string& s, double* v);

// Why the numbers of `step` (its name first) do not read, as the step's
// usage says it; empty when they all do, or when the step takes none.
std::string step_numbers_refused(const std::vector<std::string>& step);

}  // namespace nbx::host
