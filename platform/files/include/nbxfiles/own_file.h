#pragma once
// Files the program opens by a name of its own and writes or holds in
// place (the log, which it empties and appends to; the lock file of a run):
// what it replaces by rename needs none of this, since the rename replaces
// the name itself.
//
// Such a file is the running user's regular file with one link. A file
// written in place writes every name it has: in a folder others may write,
// another user can link a file of the user's (any file they may read and
// write, which the system lets them link) under the program's name, and
// the program would empty and write the user's file through it. A link,
// a named pipe or a device under the name is never followed or opened
// for writing either, and another user's file is no file of this user's.
#include <string>

#include <sys/stat.h>

namespace nbx::files {

// Why the file `st` describes (as fstat or fstatat without following a
// link gives it) may not be written in place: "a link", "a named pipe",
// "a file of user nobody (65534)", "a file with 2 links"; empty when it
// is the running user's regular file with one link. errno is kept.
std::string not_own_file(const struct stat& st);

// Narrows the file `name` in the folder `dir` to no more than `most` of
// its permission bits (a log an earlier version left open to others, and
// its copies): only where it is the running user's regular file with one
// link, checked on what is opened, never through a link at the name (a
// link, another user's file or a hard link another user made to a file of
// the user's keeps its mode). True when the file has no bit beyond `most`
// now; false with errno set otherwise. Never waits on a named pipe.
bool narrow_own_file_at(int dir, const std::string& name, unsigned int most);

// "user nobody (65534)", or "user 65533" for a user with no name.
std::string user_text(unsigned int uid);

}  // namespace nbx::files
