#pragma once
// Paths the program writes through, walked one name at a time by the rule
// for links in shared folders: once the path has passed a folder that users
// other than its owner may write (its group or everyone, sticky or not),
// a link further along it is followed only where it belongs to the running
// user, to root, or to the owner of the first such folder on the path; any
// other link is not followed. A link followed to an absolute target starts
// the path afresh there; a relative path has passed the folders above the
// working folder.
//
// Whoever may write such a folder may put a link there under a name another
// user is about to write (a report in /tmp, a cache folder in a project
// folder open to all), or make a folder there of their own, holding such a
// link; followed, the link would take that user's bytes to wherever it
// points, into files of the running user's own. The owner of the first
// shared folder is the one every later name is at the mercy of anyway (a
// lead's project folder open to the team): their links are followed.
//
// The system's own rule for this (fs.protected_symlinks) covers only
// sticky folders everyone may write, and only where it is switched on, and
// the program resolves some links itself; so every path it writes through
// is walked here, whatever the system's setting. The running user's own links, and
// the shared folder owner's and root's, are followed as the system follows
// them.
//
// The walk holds each folder open as it goes and looks at what it opened,
// never at a name twice: a name made a link after it was looked at is
// refused by the open that follows, never followed.
#include <string>

namespace nbx::files {

// A link the walk did not follow: where it is and whose.
struct RefusedLink {
    // The link's path, as the walk reached it (after the links it followed).
    std::string path;
    unsigned int owner = 0;
    // The owner of the first folder on the path that others may write.
    unsigned int trusted = 0;
    // That folder, as the walk reached it: what made the link untrusted.
    std::string folder;
};

// Names the link, its owner and the folder that made it untrusted for the
// user: `"/tmp/s/a.json" is a link of user 65533 past /tmp, which other
// users may write: past it only this user's links, root's and that folder
// owner's (user root (0)) are followed, so this one is not`. errno is
// kept.
std::string refused_link_text(const RefusedLink& link);

// Why this user may not make files in `folder` (an open folder, `path` as
// the caller reached it): `"/tmp/h/korvex" is a folder of user nobody
// (65534), which this user may not write`, or `this user may not write in
// their folder "/tmp/h/korvex"`; empty when they may. errno is kept.
std::string unwritable_folder_text(int folder, const std::string& path);

// Why this user's private files (a log) are not made in `folder` (an open
// folder, `path` as the caller reached it): it is another user's, who may
// read, empty or replace what is made there: `"/tmp/h/korvex" is a folder
// of user nobody (65534): this user's files are not written into another
// user's folder` (or unwritable_folder_text's words where this user may
// not write it anyway); empty when it is the running user's own. errno is
// kept.
std::string not_own_folder_text(int folder, const std::string& path);

// Whether the last name of a path is followed where it is a link (a path
// the user named: the file its links end at is theirs) or taken as it is
// (a name the program replaces itself).
enum class LastName { follow, keep };

struct Reached {
    // The folder that holds the last name, open as O_PATH for the *at
    // calls; the caller closes it.
    int dir = -1;
    // The last name in it: "." for a path that names a folder with no name
    // of its own ("/", "."). Where followed, no link when it was looked at.
    std::string name;
};

// Walks `path` (from the working folder unless it is absolute) by the rule,
// following links (at most 40 in all) to the folder that holds the last
// name, which need not exist. With `make`, the folders missing on the way
// are made, each 0777 less the umask; the last name never is. False with
// errno set and nothing left open: EACCES with `refused` filled when a link
// is not followed; ELOOP, ENOENT, ENOTDIR and the rest as the system gives
// them.
bool reach(const std::string& path, LastName last, bool make, Reached* out, RefusedLink* refused);

// The folder `path` names, reached by the rule (its links followed, the
// last too), open O_RDONLY | O_DIRECTORY | O_CLOEXEC. With `make`, it and
// the folders missing above it are made. -1 with errno set as reach sets
// it.
int open_folder(const std::string& path, bool make, RefusedLink* refused);

}  // namespace nbx::files
