#pragma once
#include <string>

namespace nbx {

// A line for the user on the console (where the log's errors go when their
// echo is on), for what changes a run without failing it; the log keeps its
// own record. Never throws.
void console_notice(const std::string& text);

}  // namespace nbx
