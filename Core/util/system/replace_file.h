#pragma once
// Files that are replaced whole (the settings, cache frames, the restart
// state): the new bytes go to a temporary file beside the target,
// "<name>.<pid>.<n>.tmp", made with O_EXCL and locked (flock) by its writer
// for as long as it has it open, renamed over the target only once they are
// complete and on disk. So:
// - the target is always the old file or the new one, never part of either;
// - the new file takes the old one's mode, and its owner and group where
//   this process may set them (a file of another owner keeps its group when
//   the process is in it); a new file gets 0666 less the umask;
// - the targets are names the plug-in makes itself, in folders others may
//   write: a link or a named pipe under the name is replaced, never
//   followed or waited on;
// - a temporary of the target left by a process killed while writing is
//   removed by the next writer of the target: one whose pid names no live
//   process here and whose lock nobody holds (a writer on another machine
//   sharing the folder holds its lock).
// The host layer's whole-file write gives the same guarantees.
#include <boost/filesystem/path.hpp>

namespace nbx {

// Opens a new temporary file for `target` with open(2) `flags` (O_WRONLY,
// O_CREAT, O_EXCL and O_CLOEXEC are added), locked for the caller, with the
// mode (owner, group) of the regular file at `target`, after removing the
// stale temporaries of `target`. Returns the descriptor and sets `temp`, or
// returns -1 with errno set (EINVAL when the file system refuses `flags`,
// e.g. O_DIRECT).
int open_replacement(const boost::filesystem::path& target, int flags,
                     boost::filesystem::path& temp);

// Removes the temporaries of `target` left by processes that no longer run.
// Never touches a file another live writer holds; never throws.
void remove_stale_replacements(const boost::filesystem::path& target) noexcept;

// Renames the complete temporary over the target, then syncs the folder so
// the new name survives a power loss. False with errno set when the rename
// fails (the target is then untouched); a failed folder sync after the
// rename is logged and still counts as done.
bool replace_with(const boost::filesystem::path& temp, const boost::filesystem::path& target);

int open_replacement_at(int dir, const boost::filesystem::path& target, int flags,
                        boost::filesystem::path& temp);
void remove_stale_replacements_at(int dir, const boost::filesystem::path& target) noexcept;
bool replace_with_at(int dir, const boost::filesystem::path& temp,
                     const boost::filesystem::path& target);

}  // namespace nbx
