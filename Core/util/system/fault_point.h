#pragma once
// Named points where a test can have the process killed, as a power cut or
// SIGKILL would end it, to show that what is on disk at that moment is
// still sound; or where it can hold the process while it changes the files
// under it, as another program could at that moment. Only a build made for
// the tests (the build option NBX_TEST_HOOKS, which defines
// NBX_FAULT_POINTS for this unit) reads the environment variables
// NBX_FAULT_POINT and NBX_HOLD_POINT; in a product build a point does
// nothing.
namespace nbx {

// Ends the process at once with SIGKILL when NBX_FAULT_POINT names `name`.
// When NBX_HOLD_POINT is "<name> <folder>", the first thread that reaches
// the point makes the file "held" in the folder and waits until the folder
// holds a file "release"; later arrivals go on. A file "kill" there instead
// ends the process with SIGKILL at the point, once the test has seen to
// what it needs first (the frames before it on the disk). Either variable
// may name "<name>@<n>" instead, for the n-th arrival at the point (a run's
// n-th simulated frame): the arrivals before it go on.
void fault_point(const char* name);

}  // namespace nbx
