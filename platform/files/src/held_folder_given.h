#pragma once
// Every entry point of the library that takes a folder takes one held
// open: a folder the walk reached (path_walk.h), or one a caller holds for
// its files. AT_FDCWD in its place would reach the name by its path from
// the working folder, through whatever links lie on the way, by no walk:
// such a call is refused, inside the library as outside it, and the
// library's own calls by path (its readers, its walk) pass the working
// folder by their own inner functions.
#include <fcntl.h>

#include <cerrno>

namespace nbx::files {

// Whether `dir` is a folder held open: false, with errno EBADF, for
// AT_FDCWD.
inline bool held_folder_given(int dir) {
    if (dir != AT_FDCWD) return true;
    errno = EBADF;
    return false;
}

}  // namespace nbx::files
