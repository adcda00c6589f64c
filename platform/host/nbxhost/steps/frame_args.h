#pragma once
// Frame arguments of the steps that make pictures (render, draw).

#include <cstdint>
#include <string>

#include "nbxsdk/types.h"

namespace nbx::host {

// "12", "0..48" or "0..48:12".
bool parse_frames(const std::string& s, Int32* first, Int32* last, Int32* step);
// The last frame of first..last that steps of `step` from `first` reach
// (first <= last, step >= 1). The frames of a range are counted in 64 bits:
// a step past the last frame a time holds ends the range.
int64_t last_of_frames(Int32 first, Int32 last, Int32 step);
// The output name of a frame: the first "%d" or "%0Nd" of the pattern
// becomes the frame number; no other formatting is read.
bool frame_file(const std::string& pattern, Int32 frame, std::string* out);

}  // namespace nbx::host
