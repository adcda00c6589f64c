#pragma once
// Frame files that cannot be written (a full disk) fail again and again for
// one cause: every frame the frame cache holds, every pass of its writer,
// and once more as the frames go. The cause is worth one log line until a
// frame file is written again.
#include <string>

namespace nbx {

// Logs prefix + reason at level 3 unless the failure logged last had the
// same cause: the reason's text before " Filename: " (the form of the file
// layer's texts, "Error: <system text> Filename: <path>").
void log_write_failure(const std::string& prefix, const std::string& reason);
// A frame file was written: the next failure is logged whatever its cause.
void forget_write_failure();

// The file layer's text of a failed file ("Error: <system text> Filename:
// <path>") in its parts: the system's reason and the file. False for any
// other text.
bool split_file_failure(const std::string& text, std::string* reason, std::string* path);

}  // namespace nbx
