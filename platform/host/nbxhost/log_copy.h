#pragma once
// The copies of the plug-in's log the host keeps after a run: the log is
// written afresh by every process, so without a copy a render after a
// simulation would lose the simulation's log.

#include <ctime>
#include <string>

namespace nbx::host {

// Copies the host keeps in the "runs" folder beside the log; older ones go.
constexpr int kKeptLogCopies = 50;

// The name of a copy made at `when` by process `pid`, such as
// "20261215-104417-31052.log" (local time, for a reader; the copies are
// ordered by when they were written, not by their names).
std::string log_copy_name(std::time_t when, long pid);

// Copies `log` into the folder `runs` (made when missing) under a new name
// of the host's own, made now, never writing through a link or over a file
// that is there, and then removes the copies the host made there that were
// written longest ago, beyond kKeptLogCopies (files of the host's names
// only, links never). The copy's path, or empty with the reason in `why`.
std::string keep_log_in_runs(const std::string& log, const std::string& runs, std::string* why);

// Copies `log` to `file`, a path the user named, written whole over what is
// there (a link there stays, and the file it names is written), no more
// open than the log: a new file private as the log is, a file that was
// there keeping its owner, group and owner's bits, and none of the
// group's and others' bits the log does not give them.
bool keep_log_as(const std::string& log, const std::string& file, std::string* why);

// Makes the copies an earlier version left open to others in the folder
// `runs`, where it is there and the user's, private as the log is (the
// user's own regular files with one link, of the copies' names; never
// through a link). keep_log_in_runs does so itself.
void narrow_log_copies(const std::string& runs);

}  // namespace nbx::host
