// Files the user names to be read. A path on the command line or in a
// script can name anything: a named pipe would hold the host in its open or
// its first read until something wrote into it, and no signal would end
// the wait, so only a regular file is read.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "../internal.h"
#include "nbxfiles/read_only.h"

namespace nbx::host {

namespace {

int refuse(const std::string& path, mode_t mode, std::string* why, bool* refused) {
    if (why) *why = not_a_file_text(path, mode, "read");
    if (refused) *refused = true;
    return -1;
}

}  // namespace

int open_user_file(const std::string& path, std::string* why, bool* refused) {
    if (refused) *refused = false;
    // Refused before anything is opened (opening a device may do something
    // of itself); a name made something else meanwhile is refused by what
    // the descriptor is.
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return refuse(path, st.st_mode, why, refused);
    const int fd = files::open_to_read(path, files::LastName::follow, files::Wait::never);
    if (fd < 0) {
        if (why) *why = path + ": cannot be opened (" + std::strerror(errno) + ")";
        return -1;
    }
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        if (why) *why = path + ": cannot be opened (" + std::strerror(err) + ")";
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return refuse(path, st.st_mode, why, refused);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool read_user_file(const std::string& path, std::string* bytes, std::string* why, bool* refused,
                    BaseDocument::FileAccess* access) {
    const int fd = open_user_file(path, why, refused);
    if (fd < 0) return false;
    struct stat st;
    if (access) *access = BaseDocument::FileAccess{};
    if (access && ::fstat(fd, &st) == 0)
        *access = BaseDocument::FileAccess{true, UInt32(st.st_mode & 0777), UInt32(st.st_gid)};
    bytes->clear();
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (why) *why = path + ": cannot be read (" + std::strerror(errno) + ")";
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        bytes->append(buffer, size_t(n));
    }
    ::close(fd);
    return true;
}

}  // namespace nbx::host
