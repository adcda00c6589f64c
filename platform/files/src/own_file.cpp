#include "nbxfiles/own_file.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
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

}  // namespace nbx::files
