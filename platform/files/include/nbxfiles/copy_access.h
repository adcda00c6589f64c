#pragma once
// What a copy of a file may give the group and others (a scene's autosave,
// the run's record of what the scene holds, a copy of the log): no more
// than the file it copies gave them. The file's access is taken from the
// descriptor it was read from or written through, when it was, and kept
// with what was read: its name may hold another file by the time the copy
// is made (the scene moved away, or another user's file put under its
// name in a folder they may write), which decides nothing. Where it was
// never known (nothing was read from a file), the copy is private.
#include <sys/stat.h>

#include "nbxfiles/replacement.h"

namespace nbx::files {

struct SourceAccess {
    bool known = false;
    unsigned int mode = 0;  // its permission bits
    unsigned int gid = 0;   // the group its group bits are for
};

// The access of the file `st` describes (fstat of the descriptor read).
SourceAccess source_access(const struct stat& st);
// The access of the file open as `fd`; unknown where fstat fails.
SourceAccess source_access(int fd);

// A file of the program's own that copies `source`: its group's and
// others' bits no more than the source's, and its group's no more than the
// source's others' where its group is not the source's (another group's
// members may not read the source); only the owner's where the source is
// not known.
Access copy_access(const SourceAccess& source, Whose whose = Whose::program);

}  // namespace nbx::files
