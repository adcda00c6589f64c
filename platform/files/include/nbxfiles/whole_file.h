#pragma once
// A file written whole at a path, by every program of the project (the
// host, the plug-ins, the tools): the path walked by the rule of
// path_walk.h, the file replaced by the rule of replacement.h. A tool that
// writes a picture where the user says, the host saving a scene and the
// plug-in's own names all go through here, so what a link, a named pipe or
// another user's file at the path means is decided once.
#include <cstddef>
#include <functional>
#include <string>

#include "nbxfiles/replacement.h"

namespace nbx::files {

// All `n` bytes at `data` into `fd`; false with errno set.
bool write_all(int fd, const char* data, size_t n);

// A path the user named that is no regular file (a folder, a named pipe, a
// device, or a link that took the name after the walk followed its links),
// in the user's words: "\"<path>\" is a named pipe, not a file: it is not
// <done>" ("read", "written"). Such a path is never read (a pipe would hold
// the program) nor written (a rename would put a plain file in the place
// of a device).
std::string not_a_file_text(const std::string& path, unsigned int mode, const char* done);

// Writes the file at `path` whole: `fill` writes the bytes into the
// temporary (false with errno set when it cannot). A name of the program's
// own (Whose::program) is replaced itself, its links never followed; a
// user's path (Whose::user) is followed by the walk's rule to the file its
// links end at, which keeps its mode, owner and group, and which must be a
// regular file the running user may write. False with the path and the
// reason in `why` (the link and its owner where the walk did not follow
// one); the file is then as it was.
bool write_whole(const std::string& path, Whose whose, const std::function<bool(int fd)>& fill, std::string* why);
// The same, the new file's mode held to what `access` lets its group and
// others have (a copy of a private file: nbxfiles/copy_access.h).
bool write_whole(const std::string& path, const Access& access, const std::function<bool(int fd)>& fill,
                 std::string* why);
bool write_whole(const std::string& path, Whose whose, const std::string& bytes, std::string* why);

// For a program's start (the host, the tools; never a plug-in, whose
// process is the host application's): a write past the file size limit
// (`ulimit -f`) fails with EFBIG, as a write to a full disk fails, and is
// reported as that, instead of the limit's signal (SIGXFSZ) ending the
// process without a word and leaving its temporaries behind.
void fail_writes_past_size_limit() noexcept;

// For a process that ends at once, without waiting for the files it is
// writing (a second stop request abandons a picture being written): the
// temporaries of the writes in progress are removed, and a write that
// would start after this waits for the end. A folder then holds only whole
// files, never a temporary the next write of the name would have to clear.
void abandon_writes_for_exit() noexcept;

}  // namespace nbx::files
