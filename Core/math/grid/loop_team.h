#pragma once
// The team of threads the loop driver (grid_loops.h) shares a thread's loops
// out to, started at a moment of the caller's choosing.
namespace nbx {

// Starts the calling thread's team for the loops to come, or throws
// std::system_error where the system does not give its threads (a limit on
// the process's memory or threads): the OpenMP runtime itself ends the
// whole process when it cannot start a thread of a team, wherever in a run
// that falls. The team's threads are first tried as plain threads of the
// runtime's stack size, all at once, and let go; the team then starts and
// stays for the calling thread's later loops, which need no new thread.
// Nothing where the loops run on one thread, or where the calling thread
// started a team of as many threads before.
void start_loop_team();

}  // namespace nbx
