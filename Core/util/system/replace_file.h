#pragma once
// Files that are replaced whole: the new bytes go to a temporary file beside
// the target, "<name>.<pid>.<n>.tmp", renamed over the target only once they
// are complete and on disk, so the target is always the old file or the new
// one and never a part of either.
//
// A writer holds an exclusive lock on its temporary for as long as it has it
// open. A process killed while writing leaves its temporary behind; the next
// writer of the same target removes those of processes that are gone: their
// pid names no live process here and nobody holds their lock (a writer on
// another machine sharing the folder holds its lock).
#include <boost/filesystem/path.hpp>

namespace nbx {

// Opens a new temporary file for `target` with open(2) `flags` (O_WRONLY,
// O_CREAT, O_EXCL and O_CLOEXEC are added), locked for the caller, after
// removing the stale temporaries of `target`. Returns the descriptor and
// sets `temp`, or returns -1 with errno set (EINVAL when the file system
// refuses `flags`, e.g. O_DIRECT).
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
