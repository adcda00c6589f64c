#pragma once
// Frame files that cannot be written (a full disk) fail again and again for
// one cause: every frame the frame cache holds, every pass of its writer,
// and once more as the frames go. The cause is worth one log line until a
// frame file is written again: the log names the operation that met it,
// and the console says in the user's words that a frame could not be
// written to its cache folder, and why.
#include <string>

namespace nbx {

// The console's words for a frame file that could not be written, or read.
inline constexpr const char* kFrameNotWritten = "A frame could not be written to the cache folder";
inline constexpr const char* kFrameNotRead = "A frame could not be read from the cache folder";

// The exception being handled, a frame file's failure, as the console says
// it after `words`: a failed file operation with its file's folder, the
// system's reason and the file's name ("<words> "<folder>": <reason>
// (<name>)"), any other failure as failure_text(words) does. Call only
// inside a catch block; never throws.
std::string frame_failure_text(const char* words) noexcept;

// Logs `text` (the handler's line for the log, which names its operation:
// "Exception in SequenceCache::timeout_loop(): " and what()) at level 3,
// the console showing frame_failure_text(kFrameNotWritten), unless the
// failure logged last had the same cause as the exception being handled.
// Call only inside a catch block; never throws.
void log_write_failure(const std::string& text) noexcept;
// A frame file was written: the next failure is logged whatever its cause.
void forget_write_failure();

}  // namespace nbx
