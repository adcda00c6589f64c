#pragma once
// Files replaced whole, by the core and by the host layer alike: the rule
// for the temporary, for the new file's owner and mode and for the
// temporaries of killed writers lives here once. It knows neither layer:
// each names a folder held open (never AT_FDCWD, which is refused with
// EBADF, as by every entry point of the library that takes a folder) and
// a file in it, and says whose name that is.
//
// What every file replaced through it is:
// - The new bytes go to a temporary beside the target,
//   "<name>.tmp-<pid>-<hex>" (or, where that would be longer than the
//   folder takes a name, "." and the 32-digit MD5 digest of the name in
//   place of the name, so any name that fits has a temporary that fits),
//   made new (O_EXCL, never through a link) under
//   a name nobody can have chosen before, private to its owner (0600) from
//   its making until it is given its final mode, which only ever widens it
//   (so nobody opens the temporary of a private file), and locked (flock)
//   by its writer from its making until it has been renamed over the
//   target; the rename
//   comes once the bytes are complete and on disk, then the folder is
//   synced. So the target is the old file or the new one, never part of
//   either, and the rename replaces the name itself: a link or a named pipe
//   under it is never followed or waited on.
// - A name the program makes itself (Whose::program: cache frames, the
//   restart state, the autosave, the settings), in a folder others may
//   write, gets the running user's new file: the running user owns it, and
//   its mode is the one a new file gets there (0666 less the umask, or
//   what the folder's default ACL gives: nbxfiles/new_file_mode.h), or the
//   old file's when that is a regular file of the running user's own with
//   one link (nbxfiles/own_file.h), no wider than the folder's default ACL
//   lets a file be. A file someone else left under the name
//   lends the new one neither its owner nor its mode, and neither does a
//   hard link to a file of the user's (anyone who may read a file may link
//   it under a name in a folder they may write).
// - A path the user named (Whose::user) is the user's file: replaced only
//   where the running user may write it, as writing it in place would be
//   (else refused with the system's reason, EACCES), and only by a file
//   that is the old one's in everything: its mode, and its owner and group,
//   which the process may not always give a new file (a file of another
//   owner, unless the process is privileged; a group the process is not
//   in). Where it cannot, the file is refused (EPERM, and what could not be
//   kept is said) and stays as it was: no other user's file becomes the
//   running user's, and no group is given what another group had. A file
//   of more than one link keeps its owner and group but lends no mode: the
//   new file gets the one a new file gets, and no bit the old one lacked.
//   A new file at a user's path gets the mode a new file gets there.
// - A name of the program's own whose old file was the running user's
//   with a group the new file does not get gives that group's bits to the
//   new file's group no further than others had them.
// - No new file has a set-user-ID, set-group-ID or sticky bit.
// - A copy of another file (the autosave of a scene) is held to be no more
//   open to the group and to others than that file (Access::at_most), and
//   its group's bits to others' where its group is not that file's
//   (Access::group; nbxfiles/copy_access.h).
// - The temporary is born 0600 and only ever widened from there, never
//   past what a file made in its folder at once would get.
// - A temporary of the target that a killed writer left is removed by the
//   next write of the target: one whose lock nobody holds. The lock tells a
//   live writer (here or on another machine sharing the folder) from a
//   dead one, never the pid in the name (a zombie's, or one the system
//   gave another process since, still answers); it is asked on a
//   descriptor open for writing, as locks over NFS need. Only the running
//   user's own regular file with one link (own_file.h) is such a
//   temporary: never a link, a named pipe, a hard link to another file, or
//   another user's file. The form earlier versions of the core wrote,
//   "<name>.<pid>.<n>.tmp", counts too.
// - In a folder tied to its lock file (locked_folder.h), no temporary is
//   made, renamed or removed once that file no longer holds its name
//   (ENOLCK); a writer's own temporary is still discarded.
#include <string>
#include <vector>

namespace nbx::files {

// Whose name the target is.
enum class Whose { program, user };

struct Access {
    Whose whose = Whose::program;
    // The group's and others' permission bits the new file may have at
    // most; the owner's are never taken away.
    unsigned int at_most = 0777;
    // The group `at_most`'s group bits were for (the group of the file a
    // copy copies): a new file of another group gets no more of them than
    // `at_most` gives others. -1: whatever the new file's group.
    long long group = -1;
};

// What a new file in the place of a user's file could not keep of it.
enum class NotKept { nothing, owner, group };

struct Temporary {
    int fd = -1;
    // The temporary's name, given as the target is (relative to the folder).
    std::string name;
    // The stale temporaries of the target removed before it was made.
    std::vector<std::string> removed;
    // Why a user's file was refused with EPERM: what the new file could not
    // keep of it.
    NotKept not_kept = NotKept::nothing;
};

// Removes the stale temporaries of `target` (a name relative to the folder
// `dir`) and answers their names, given as the target is. Never touches what a live writer holds; never throws.
std::vector<std::string> remove_stale_temporaries(int dir, const std::string& target) noexcept;

// Removes every stale temporary of this version's form in the folder `dir`,
// whatever its target, and answers their names. For the holder of the
// folder's lock file (lock_file.h): only the holder writes there, so a
// temporary of the program's form whose lock is free is one a killed
// writer left, which no later write may come to remove (a finished shot's
// restart state is not written again). Keyed, as remove_stale_temporaries
// is, on what the program itself makes: the name's form, the free lock and
// the running user's own regular file with one link; never throws.
std::vector<std::string> remove_killed_writers_temporaries(int dir) noexcept;

// Removes the stale temporaries of `target`, then makes its temporary with
// open(2) `flags` added to O_WRONLY, O_CREAT, O_EXCL, O_NOFOLLOW and
// O_CLOEXEC, locked for the caller, owned and of the mode `access` gives.
// False with errno set (EINVAL when the file system refuses `flags`, such
// as O_DIRECT; for a user's file, EACCES when the running user may not
// write it, EPERM with `not_kept` set when the new file could not keep its
// owner or group); nothing is then left behind, and a refused user's file
// stays as it was.
bool open_temporary(int dir, const std::string& target, const Access& access, int flags, Temporary* out);

enum class Replaced { no, yes, yes_folder_not_synced };

// Renames the complete temporary over `target`, closes `fd` after the
// rename (so its lock covers the rename) and syncs the folder. `fd` is
// closed in every case; on Replaced::no, with errno set, the target is as
// it was and the temporary is still there (discard_temporary removes it).
// A failed folder sync after the rename still counts as replaced.
Replaced replace_and_close(int dir, int fd, const std::string& temp, const std::string& target);

// Closes `fd` (unless -1) and removes the temporary; errno is kept.
void discard_temporary(int dir, int fd, const std::string& temp) noexcept;

// The name of the file whose temporary the file name `name` is (of either
// form), or empty when it names no temporary; for a temporary of a name
// near the longest a folder takes, the stand-in it was named after.
std::string target_of_temporary(const std::string& name);

}  // namespace nbx::files
