#pragma once
#include <string>
#include <vector>

#include "nbxfiles/path_walk.h"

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
// The names in the folder `folder` (a descriptor), but "." and "..",
// listed whole before anything is done with them: the listing of a folder
// that changes as it is read may skip names. False with errno set.
bool names_in(int folder, std::vector<std::string>& names);

bool empty_folder_at(int folder);

}  // namespace nbx::files

namespace nbx::files {

// A name in a listed folder that could not be followed to what it names.
struct Unfollowed {
    std::string name;
    int error = 0;        // errno: ELOOP for a link loop, EACCES for a folder that cannot be searched, ...
    std::string reason;   // the system's words, or the link the walk's rule did not follow
};

// The folders in the folder at `path` (reached by the rule of path_walk.h):
// the names of folders, and of links that lead to a folder by that rule, in
// the order listed. A name that cannot be followed (a link loop, a link
// into a folder this user may not search, another user's link the rule
// does not follow) is no folder listed: it goes into `unfollowed`, and the
// rest are listed all the same. A link to a file, or to nothing, names no
// folder and is left out. False with errno set when the folder itself
// cannot be reached or read; `refused`, when given, then names the link on
// its path the rule did not follow, where that is why.
bool list_folders(const std::string& path, std::vector<std::string>* folders, std::vector<Unfollowed>* unfollowed,
                  RefusedLink* refused = nullptr);

// A name in a listed folder, looked at as itself: a link is a link, never
// what it names.
struct Entry {
    std::string name;
    unsigned int mode = 0;  // st_mode
    unsigned long long size = 0;
};

// The entries of the folder at `path` (reached by the rule of
// path_walk.h), in the order listed; a name gone before it was looked at
// is left out. False with errno set when the folder cannot be reached or
// read (what was read is kept).
bool list_entries(const std::string& path, std::vector<Entry>* entries);

}  // namespace nbx::files
