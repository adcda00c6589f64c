#pragma once
// A folder a process writes into while it holds the folder's lock file
// (lock_file.h): the folder is the holder's alone only while the lock
// file still holds its name there. Once the file went (removed, or
// replaced by another file under which a second holder may have taken
// the folder), a write, rename or removal of the first holder would land
// among the second's files, undo them, or replace them.
//
// So a folder descriptor may be tied to the lock file it was taken with,
// and then every entry point of the library that changes a name in that
// folder (a temporary made, a file renamed into place, the temporaries of
// killed writers removed, a name removed) first asks whether the lock file
// still holds its name, and refuses otherwise (errno ENOLCK): the question
// is asked here, once, for every caller. Only a writer's own temporary may
// still go (replacement.h's discard_temporary), which leaves the folder as
// the writer found it. A folder tied to nothing is asked nothing.
#include <string>

namespace nbx::files {

// Ties the folder open as `dir` to the lock file open as `lock` under the
// name `name` in it, until untie_folder(dir); both descriptors stay the
// caller's, open for as long as the tie lasts.
void tie_folder_to_lock(int dir, int lock, const std::string& name);
void untie_folder(int dir) noexcept;

// The holder lets go of the lock file open as `lock` (release_lock_file
// calls it before the file goes): every folder tied to that file, through
// any descriptor of it, stays refused for good, as one whose lock file went
// is, but says that it was let go (folder_let_go).
void let_go_of_lock(int lock) noexcept;

// Whether a name in the folder `dir` may be changed: true for a folder tied
// to no lock file, or whose lock file still holds its name; false with
// errno ENOLCK otherwise. errno is kept on true.
bool folder_still_held(int dir) noexcept;
// Whether the folder `dir` was tied to a lock file its holder has let go of
// (let_go_of_lock), rather than one that went under it.
bool folder_let_go(int dir) noexcept;

// Removes the name `name` of the folder `dir` (unlinkat(2) with `flags`),
// never what a link there names, once folder_still_held(dir). False with
// errno set.
bool remove_name(int dir, const std::string& name, int flags = 0) noexcept;

}  // namespace nbx::files
