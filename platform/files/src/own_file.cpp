#include "nbxfiles/own_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace nbx::files {

std::string user_text(unsigned int uid) {
    const int err = errno;
    struct passwd entry;
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    std::string text = "user " + std::to_string(uid);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        text = "user " + std::string(found->pw_name) + " (" + std::to_string(uid) + ")";
    errno = err;
    return text;
}

std::string not_own_file(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return "a link";
    if (S_ISDIR(st.st_mode)) return "a folder";
    if (S_ISFIFO(st.st_mode)) return "a named pipe";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    if (!S_ISREG(st.st_mode)) return "a device";
    if (st.st_uid != ::geteuid()) return "a file of " + user_text(st.st_uid);
    if (st.st_nlink != 1) return "a file with " + std::to_string(st.st_nlink) + " links";
    return std::string();
}

bool narrow_own_file_at(int dir, const std::string& name, unsigned int most) {
    // Opened without being opened for reading or writing: nothing of a
    // pipe or a device happens, and what is checked is what is changed.
    const int fd = ::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool narrowed = false;
    if (::fstat(fd, &st) != 0) {
        // errno says why.
    } else if (!not_own_file(st).empty()) {
        errno = EPERM;
    } else if ((st.st_mode & 07777 & ~most) == 0) {
        narrowed = true;
    } else {
        // A descriptor opened so takes no fchmod; the process's own link to
        // it names that very file, whatever the name holds now.
        const std::string by_link = "/proc/self/fd/" + std::to_string(fd);
        narrowed = ::chmod(by_link.c_str(), st.st_mode & 07777 & most) == 0;
    }
    const int err = errno;
    ::close(fd);
    errno = err;
    return narrowed;
}

}  // namespace nbx::files
