#pragma once
// A folder's contents removed through the folder held open, by the core and
// the host layer alike: whatever its path has come to name meanwhile, and
// whatever links were put inside it, only what lies in that folder goes.
namespace nbx::files {

// Removes everything inside the folder open as `folder` (a descriptor of
// the folder itself, which stays and stays open). A link, or anything else
// that is not a folder, is removed as a name, never followed; a folder
// inside is reached from its parent without following a link
// (O_NOFOLLOW), emptied the same way and removed. True when everything
// went; false with errno of the first failure, after removing whatever
// else could be.
bool empty_folder_at(int folder);

}  // namespace nbx::files
