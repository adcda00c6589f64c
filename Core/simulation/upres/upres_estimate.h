#pragma once
// What an upres run will write, told before it starts: a refined frame has
// the factor's cube of its source frame's cells and the same channels, so
// its file takes up to that many times the bytes of the source frame's file
// (the finer fields pack better: the example plume refined at factor 2
// takes seven eighths of that, several gigabytes, and a coarse one much
// less).
#include <cstdint>
#include <set>
#include <string>

#include "Core/math/types/geometry.h"
#include "Core/simulation/pipeline/workspace_estimate.h"

namespace nbx {

class SimulationCache;

struct UpresOutput {
    int64_t frames = 0;          // source frames to refine
    uint64_t source_bytes = 0;   // their files' bytes
    uint64_t bytes = 0;          // the refined frames' bytes, estimated
};

// The frames of `frames` from `first` to `last`, read from `source`'s
// folder, refined at `factor`. A file that cannot be measured counts as
// empty.
UpresOutput estimate_upres_output(const SimulationCache& source, const std::set<int32_t>& frames, int64_t first,
                                  int64_t last, int32_t factor);

// The most the fields of an upres run of those frames hold at once, in
// bytes. A fine domain covers its source frame's box at the factor (and
// the emitters that source run took in, one cell more on each side); the
// run holds its `fields` working ones, the stored channels of up to
// `frames_written` refined frames waiting for their files, and every
// channel of up to `frames_read` source frames. The field pool hands any
// field to any user and a field only ever grows, so each counts at the size
// of the largest domain's field, its rows padded as fields pad them. A
// source frame whose headers cannot be read counts as the whole
// `container` (its box in fine cells).
uint64_t upres_memory_bound(const SimulationCache& source, const std::set<int32_t>& frames, int64_t first,
                            int64_t last, int32_t factor, const IntBox& container, const WorkspaceFields& fields,
                            uint64_t frames_written, uint64_t frames_read);

// The console's line before a run whose range starts at `range_first`,
// after the source's first frame `source_first`: the refined frames start
// from an empty volume there, without what the source holds by then (empty
// when the range starts at or before the source's first frame).
std::string upres_late_start_text(int64_t range_first, int64_t source_first);

// The console's line before the run: the frames, where they go, about how
// much they take on disk and the fields in memory, and the disk's free
// space (`free_bytes` below 0: unknown).
std::string upres_output_text(const UpresOutput& out, int32_t factor, const std::string& folder,
                              uint64_t memory_bytes, int64_t free_bytes);

}  // namespace nbx
