#pragma once
// The build's programs as another user runs them. A test that runs a
// program as the other user (as_other_user() before it) needs that user to
// reach the program, its library and the plug-ins it loads; in a clone
// inside a folder other users may not enter (a home of mode 0700) it
// cannot reach the build folder. There the other user gets copies of them
// in the tests' trusted folder (which every user may enter where the tests
// act as another user), made once per build (hard links where the folder
// is on the same file system), and the command is rewritten to run them.
#include <string>

namespace nbx::test {

// Whether the other user can run the build's programs, as they are or as
// copies; false, with the reason in `why`, where neither is there (a test
// then skips, saying it).
bool other_user_can_run_programs(std::string* why);

// The shell command that runs `exe` with `args` after `prefix`: where the
// prefix runs it as the other user and the build is out of their reach,
// the build's programs and plug-ins in it are their copies (the host's
// library found beside them).
std::string command_line(const std::string& prefix, const std::string& exe, const std::string& args);

}  // namespace nbx::test
