#pragma once
// Frame files that cannot be written (a folder made read-only, a full disk)
// fail again and again for one cause: every frame the frame cache holds,
// every pass of its writer, and once more as the frames go. Each cause is
// said once: the log names the operation that met it, and the console says
// in the user's words that a frame could not be written to its cache folder,
// and why. During a run (WriteFailureRun) a cause is said once for the
// whole run, and the run's end logs how often it came again; outside a run,
// once until a frame file is written again. Runs that overlap share what
// was said until the last of them ends.
#include <exception>
#include <string>

namespace nbx {

// The console's words for a frame file that could not be written, or read.
inline constexpr const char* kFrameNotWritten = "A frame could not be written to the cache folder";
inline constexpr const char* kFrameNotRead = "A frame could not be read from the cache folder";

// Whether `failure` is a file operation that found no room for its bytes
// (FileOperationException::no_room: a full disk, a quota, a file size
// limit), which the same write mends once there is room; never throws.
bool for_want_of_room(const std::exception_ptr& failure) noexcept;

// The exception being handled, a frame file's failure, as the console says
// it after `words`: a failed file operation with its file's folder, the
// system's reason and the file's name ("<words> "<folder>": <reason>
// (<name>)"), any other failure as failure_text(words) does. Call only
// inside a catch block; never throws.
std::string frame_failure_text(const char* words) noexcept;

// Logs `text` (the handler's line for the log, which names its operation:
// "Exception in SequenceCache::timeout_loop(): " and what()) at level 3,
// the console showing frame_failure_text(kFrameNotWritten); when the
// exception being handled has a cause said already, it is only counted.
// Call only inside a catch block; never throws.
void log_write_failure(const std::string& text) noexcept;
// A frame file was written: outside a run, the next failure is said
// whatever its cause.
void forget_write_failure();

// A run's span for the failures above, held by the run from its start to
// its end: when it opens every cause is said again, once; when it closes
// (at the latest as it goes) the log counts each cause that came again.
class WriteFailureRun {
public:
    WriteFailureRun() = default;
    ~WriteFailureRun() { close(); }
    WriteFailureRun(const WriteFailureRun&) = delete;
    WriteFailureRun& operator=(const WriteFailureRun&) = delete;

    void open();   // nothing when open already
    void close() noexcept;  // nothing when not open

private:
    bool open_ = false;
};

}  // namespace nbx
