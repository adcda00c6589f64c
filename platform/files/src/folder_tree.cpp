/*
 * Lists a folder's contents or empties it, working from a descriptor held open so that the entries
 * looked at and removed belong to that folder. The names are gathered first, then each is examined
 * without following links. The two listings open their folder by the path walk's rule and skip
 * entries that vanish meanwhile; they can answer false with the entries they did gather. Emptying
 * recurses through descriptors and leaves the folder itself in place.
 */
#include "nbxfiles/folder_tree.h"

#include "held_folder_given.h"

#include "nbxfiles/path_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace nbx::files {

// The names in the folder, listed whole before anything is removed: the
// listing of a folder that changes as it is read may skip names.
bool names_in(int folder, std::vector<std::string>& names) {
    if (!held_folder_given(folder)) return false;
    // A fresh descriptor has its own read position, and closedir can close it while the caller's
    // stays open.
    const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return false;
    }
    errno = 0;
    while (const dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
        // readdir returns null both at the end and on failure, so errno must be zero before each
        // call to tell them apart.
        errno = 0;
    }
    const int err = errno;
    ::closedir(dir);
    errno = err;
    return err == 0;
}

// Goes on past a failure to remove as much as it can, then reports the first error. An entry
// already gone (ENOENT) counts as removed. Each level of nesting holds one more descriptor open.
bool empty_folder_at(int folder) {
    if (!held_folder_given(folder)) return false;
    std::vector<std::string> names;
    int first = 0;
    if (!names_in(folder, names)) first = errno;
    for (const std::string& name : names) {
        struct stat st;
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT && first == 0) first = errno;
            continue;
        }
        bool emptied = true;
        if (S_ISDIR(st.st_mode)) {
            // A name made a link since it was looked at is not followed.
            const int sub = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                emptied = false;
            } else {
                emptied = empty_folder_at(sub);
                // The check below reads errno to learn why the subfolder was not emptied, and
                // close could overwrite it.
                const int err = errno;
                ::close(sub);
                errno = err;
            }
        }
        // A link to a folder is not S_ISDIR here, so the link itself is unlinked and its target
        // stays untouched.
        if (!emptied || ::unlinkat(folder, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) {
            if (errno != ENOENT && first == 0) first = errno;
        }
    }
    errno = first;
    return first == 0;
}

bool list_entries(const std::string& path, std::vector<Entry>* entries) {
    const int folder = open_folder(path, false, nullptr);
    if (folder < 0) return false;
    std::vector<std::string> names;
    const bool read = names_in(folder, names);
    const int err = errno;
    for (std::string& name : names) {
        struct stat st;
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
        entries->push_back(Entry{std::move(name), st.st_mode, static_cast<unsigned long long>(st.st_size)});
    }
    ::close(folder);
    // Restores the listing's errno, which the fstatat calls and close may have changed.
    errno = err;
    return read;
}

bool list_folders(const std::string& path, std::vector<std::string>* folders, std::vector<Unfollowed>* unfollowed,
                  RefusedLink* refused_base) {
    const int folder = open_folder(path, false, refused_base);
    if (folder < 0) return false;
    std::vector<std::string> names;
    const bool read = names_in(folder, names);
    const int err = errno;
    for (const std::string& name : names) {
        struct stat st;
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
        if (S_ISDIR(st.st_mode)) {
            folders->push_back(name);
            continue;
        }
        if (!S_ISLNK(st.st_mode)) continue;
        // A link: followed by the walk's rule, from the listed folder's path.
        RefusedLink refused;
        // Both "/srv" and "/srv/" give "/srv/a" for the name "a".
        const std::string linked = path.empty() || path.back() == '/' ? path + name : path + "/" + name;
        const int to = open_folder(linked, false, &refused);
        if (to >= 0) {
            ::close(to);
            folders->push_back(name);
            continue;
        }
        const int why = errno;
        // Only links that might lead to a folder are reported: a refused one with the walk's
        // explanation, others with the system's error text.
        if (why == ENOENT || why == ENOTDIR) continue;  // names nothing, or a file
        if (unfollowed)
            unfollowed->push_back(
                Unfollowed{name, why, refused.path.empty() ? std::string(std::strerror(why)) : refused_link_text(refused)});
    }
    ::close(folder);
    errno = err;
    return read;
}

}  // namespace nbx::files
