#include "nbxfiles/folder_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace nbx::files {

namespace {

// The names in the folder, listed whole before anything is removed: the
// listing of a folder that changes as it is read may skip names.
bool names_in(int folder, std::vector<std::string>& names) {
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
        errno = 0;
    }
    const int err = errno;
    ::closedir(dir);
    errno = err;
    return err == 0;
}

}  // namespace

bool empty_folder_at(int folder) {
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
                const int err = errno;
                ::close(sub);
                errno = err;
            }
        }
        if (!emptied || ::unlinkat(folder, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) {
            if (errno != ENOENT && first == 0) first = errno;
        }
    }
    errno = first;
    return first == 0;
}

}  // namespace nbx::files
