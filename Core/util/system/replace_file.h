#pragma once
// Files the plug-in replaces whole (the settings, cache frames, the restart
// state, the autosave): names it makes itself, in folders others may
// write. They follow the one rule of files replaced whole, which the host
// layer's writes follow too, stated with its guarantees in
// nbxfiles/replacement.h: the bytes go to a temporary beside the target,
// locked by its writer until it is renamed over the target once complete
// and on disk; the new file is the running user's (the old file's mode
// kept only when that file is the running user's own with one link, no
// set-ID or sticky bit), and its temporary is private until it gets that
// mode; a link or a named pipe under the name is replaced, never followed
// or waited on; the temporaries of killed writers go with the next write.
// Here a removed temporary and a folder sync that failed are logged.
#include <string>

#include <boost/filesystem/path.hpp>

#include "nbxfiles/replacement.h"

namespace nbx {

// All in the folder open as `dir`, `target` named relative to it.
//
// Opens a new temporary file for `target` with open(2) `flags` (O_WRONLY,
// O_CREAT, O_EXCL, O_NOFOLLOW and O_CLOEXEC are added), locked for the
// caller, after removing the stale temporaries of `target`. The group's
// and others' bits of its mode are at most what `limit` lets them be (a
// copy of a file: files::copy_access); its `whose` is the program's, as
// every name the core writes is. Returns the
// descriptor and sets `temp`, or returns -1 with errno set (EINVAL when
// the file system refuses `flags`, e.g. O_DIRECT).
int open_replacement_at(int dir, const boost::filesystem::path& target, int flags,
                        boost::filesystem::path& temp, const files::Access& limit = files::Access{});

// Removes the temporaries of `target` left by processes that no longer run.
// Never touches a file another live writer holds; never throws.
void remove_stale_replacements_at(int dir, const boost::filesystem::path& target) noexcept;

// Removes every temporary in the folder `dir` that a killed writer left,
// whatever its target (files::remove_killed_writers_temporaries): for the
// holder of the folder's lock, in which only it writes. Never throws.
void remove_killed_writers_replacements_at(int dir) noexcept;

// Renames the complete temporary over the target, closes `fd` (the
// temporary's, whose lock covers the rename), then syncs the folder so the
// new name survives a power loss. `fd` is closed in every case. False with
// errno set when the rename fails (the target is then untouched and the
// temporary is the caller's to remove); a failed folder sync after the
// rename is logged and still counts as done.
bool replace_with_at(int dir, int fd, const boost::filesystem::path& temp,
                     const boost::filesystem::path& target);

// Replaces `target` in the folder `dir` whole with `bytes`, on disk before
// the rename; the mode as open_replacement_at gives it. False with errno
// set when any step fails, the target then as it was and no temporary left.
bool write_replacement_at(int dir, const boost::filesystem::path& target, const std::string& bytes,
                          const files::Access& limit = files::Access{});

// The same for the file at the path `target`, walked by the rule of
// nbxfiles/path_walk.h (the folders missing on the way made), never opened
// by its text.
bool write_replacement(const boost::filesystem::path& target, const std::string& bytes,
                       const files::Access& limit = files::Access{});

// The name of the file whose temporary `name` (a file name) is, or empty
// when it names no temporary.
std::string replaced_name(const std::string& name);

}  // namespace nbx
