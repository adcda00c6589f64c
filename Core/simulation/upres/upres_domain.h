#pragma once
// The domain of an upres run: the fine cells of the source frame's box.
// (SimulationParameters::prepareUpres and ::upresSourceFrame are defined
// with these.)
#include <cstdint>
#include <memory>
#include <set>

#include <boost/filesystem/path.hpp>

#include "Core/math/types/geometry.h"
#include "Core/simulation/pipeline/simulation_parameters.h"

namespace nbx {

class SimulationCache;
class SimulationCacheFrame;

// The headers of a frame file of `cache` (its channels and their boxes, no
// values); null when they cannot be read.
std::unique_ptr<SimulationCacheFrame> read_frame_headers(const SimulationCache& cache,
                                                         const boost::filesystem::path& path);

// The fine box of a coarse box at a whole factor f: per axis from
// f * (min + 1) - 1 to f * max, so that the fine interior is f times the
// coarse interior and one border cell stays on each side.
IntBox upres_box(const IntBox& source, int32_t factor);

// The fine domain an upres run whose first frame is `first` starts with:
// the fine box of the source frame that frame refines (first + 1), when
// `frames` (the source's) holds it; empty when it does not, when its
// headers cannot be read or when it holds no cells.
IntBox upres_first_domain(const SimulationCache& source, const std::set<int32_t>& frames, int64_t first,
                          int32_t factor);

// The domain an upres sub-step asks for: the fine box of the source frame
// of the current frame, logged as "upres [..]->[..] => [..]->[..]". False,
// and nothing logged, when there is no loaded source frame or it holds no
// cells: the domain then stays as it is (the velocity reports the missing
// frame).
bool upres_domain_request(const SimulationParameters& params, IntBox& request);

}  // namespace nbx
