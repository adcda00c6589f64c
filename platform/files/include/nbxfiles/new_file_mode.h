#pragma once
// The mode a file made in a folder gets, as the kernel would give it: what
// a file the program makes private and then widens (nbxfiles/replacement.h)
// may be widened to, so that it is never more open than a file made there
// at once with open(O_CREAT, 0666) would be.
//
// In a folder with a default ACL the kernel takes no umask: a new file's
// owner, group class (the ACL's mask, or its owning group's entry where it
// has no mask) and others get the default ACL's bits, and its named users
// and groups their entries as far as the mask lets them. A folder set to
// give others nothing gives a new file nothing for others, whatever the
// umask. Elsewhere a new file gets 0666 less the umask.

namespace nbx::files {

struct NewFileMode {
    // The permission bits open(O_CREAT, 0666) gives a new file there.
    unsigned int mode = 0600;
    // The most a file the program makes there may have (an old file's mode
    // it keeps included): the default ACL's owner, group class and other
    // bits, execute bits among them; 0777 in a folder without one, where a
    // file keeps the mode its user gave it.
    unsigned int most = 0600;
    // Whether the folder has a default ACL.
    bool from_acl = false;
    // Whether that ACL names users or groups: a file made there gives them
    // what its group bits give (the mask), not only its own group.
    bool named = false;
};

// For the folder open as `folder` (O_PATH is enough). Where its default ACL
// cannot be read or does not read as one, the owner's bits alone (0600,
// and 0700 at most): a file is then never more open than the folder would
// let it be. Never throws.
NewFileMode new_file_mode(int folder) noexcept;

// The process's umask, read where reading it changes nothing (umask(2) sets
// it as it answers, and another thread's file made meanwhile would get the
// value set in between): 077 where it cannot be read.
unsigned int process_umask() noexcept;

}  // namespace nbx::files
