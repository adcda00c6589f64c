#pragma once
// Files opened by their path to be read, by every program of the project:
// the one open by path outside this library, and it opens for reading only
// (O_RDONLY | O_CLOEXEC), so a reader can never become a writer. The
// readers are the kernel's own files (/proc), files installed with the
// programs, a file of a folder the program serves, and files the user
// names. Links on the way are followed as the system follows them: a link
// in /proc or among installed files is the system's or the installer's,
// and a file the user names to be read is read where the user's links
// lead, as any program of theirs would read it. Where a link in the last
// name would be someone else's (a folder the program serves by plain
// names), LastName::keep refuses it. A file the program wrote itself is
// read through a folder it holds, or reached by the walk's rule for links.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "nbxfiles/path_walk.h"

namespace nbx::files {

// Whether an open may wait on a named pipe until something writes into
// it, or answers at once (O_NONBLOCK, which stays set on the descriptor):
// a reader that goes on only with a regular file never waits.
enum class Wait { may, never };

// The file at `path`, open to be read. The last name is followed where it
// is a link (LastName::follow) or refused (LastName::keep: ELOOP). -1 with
// errno set.
int open_to_read(const std::string& path, LastName last, Wait wait = Wait::may);

// The file `name` in the folder open as `dir` (a folder held open, or the
// one reach() answered), open to be read, as open_to_read opens a path.
int open_to_read_at(int dir, const std::string& name, LastName last, Wait wait = Wait::may);

// The regular file at `path`, reached by the walk's rule for links (the
// folders on the way), the last name itself not followed, open to be read
// with reads that wait; its status in `st`. -1 with errno set: ENOENT
// where no regular file stands under the name (nothing, a link, a folder,
// a named pipe), else as reach() or the open set it.
int open_regular_to_read(const std::string& path, struct stat* st);

// The rest of the file open as `fd`, appended to `bytes`; false with errno
// set when a read fails (what came before is kept).
bool read_rest(int fd, std::string* bytes);

// The whole of the file at `path` (opened as open_to_read(path,
// LastName::follow) does) into `bytes`; false with errno set when it cannot
// be opened or read (what came before a failed read is kept).
bool read_whole(const std::string& path, std::string* bytes);

// The names in the folder at `path` (its links followed), in the order
// listed, without "." and "..". False with errno set when it cannot be
// opened or read.
bool list_names(const std::string& path, std::vector<std::string>* names);

}  // namespace nbx::files
