#pragma once
// A lock file: a file of the holder's own in a folder, whose lock (flock)
// keeps a second holder out of that folder while the first holds it.
//
// Only the holder's own file carries the lock. The file is made by the
// first holder, private to its user (0600), so no other user may open it
// and hold its lock against them; a lock another process takes on the
// folder or on any other file in it decides nothing. It is opened for
// writing, as a lock over NFS needs (an exclusive flock there is a lock of
// the whole file on the server, taken only on a descriptor open for
// writing). The lock goes with its holder however it ends, so a holder
// that was killed leaves a file whose lock is free, which the next holder
// takes over. A holder that ends normally removes the file under its
// lock; a holder that finds it gone once it has the lock tries again, so
// two never hold one folder. A name seen going (removed as it was looked
// at, or stale on an NFS server) is looked at again.
//
// Two holders conflict also within one process, whatever the file system
// does: the process keeps a table of the lock files it holds (device and
// inode), and a second take of one is busy without opening it again.
// Over NFS a flock is a lock of the whole process on the server, which a
// second take in the process would get as well; and only a holder removes
// a lock file, so no release ever removes a file that another holder's
// lock is on.
//
// Under the name only the running user's regular file with one link is
// taken (nbxfiles/own_file.h): a link, a named pipe or another user's file
// there is never followed or opened for writing, and the lock is refused,
// saying what is there (`why`: "a link", "a file of user nobody (65534)").
#include <string>

namespace nbx::files {

enum class LockTaken {
    held,         // the caller holds the lock now
    busy,         // another holder has it
    refused,      // something that is no lock file of this user's has the name; `why` says what
    unavailable,  // the file cannot be made or locked (a folder this user may not write, a file
                  // system without locks); errno says why
};

// Takes the lock file `name` in the open folder `dir` without waiting; on
// `held`, `*fd` is the descriptor that holds it.
LockTaken take_lock_file(int dir, const std::string& name, int* fd, std::string* why);

// Whether the name `name` in the folder `dir` still holds the lock file
// open as `fd` (the same device and inode): where it was removed or
// replaced meanwhile, the lock no longer keeps a second holder out, and
// what the folder holds is not the holder's alone. errno is kept.
bool lock_file_named(int dir, int fd, const std::string& name) noexcept;

// Removes the lock file while it still holds the name, then closes `fd`,
// which releases the lock. errno is kept; never throws.
void release_lock_file(int dir, int fd, const std::string& name) noexcept;

}  // namespace nbx::files
