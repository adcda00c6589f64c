// Files the host writes whole, by the rule of nbxfiles/replacement.h; a
// user's path is first followed to the file its links end at.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>

#include "../internal.h"
#include "nbxfiles/replacement.h"

namespace nbx::host {

namespace {

// The file a user's path names: the end of the chain of links there (a
// file that may not exist yet). False with errno set on a loop.
bool resolve_links(std::string* path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (::lstat(path->c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
        char to[PATH_MAX];
        const ssize_t n = ::readlink(path->c_str(), to, sizeof to);
        if (n < 0) return false;
        if (size_t(n) >= sizeof to) {
            errno = ENAMETOOLONG;
            return false;
        }
        const std::filesystem::path next(std::string(to, size_t(n)));
        *path = next.is_absolute() ? next.string() : (std::filesystem::path(*path).parent_path() / next).string();
    }
    errno = ELOOP;
    return false;
}

// All `n` bytes at `data` into `fd`; false with errno set.
bool write_bytes(int fd, const char* data, size_t n) {
    size_t done = 0;
    while (done < n) {
        const ssize_t w = ::write(fd, data + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (w == 0) errno = EIO;
            return false;
        }
        done += static_cast<size_t>(w);
    }
    return true;
}

std::string reason(const std::string& target, int err) { return target + ": cannot be written (" + std::strerror(err) + ")"; }

// Why a user's file was refused when its new file could not be the old
// one's: the system's reason alone does not say, as the user may write it.
std::string not_kept_reason(const std::string& target, files::NotKept not_kept) {
    const std::string why = reason(target, EPERM);
    if (not_kept == files::NotKept::owner)
        return why + ": it is another user's file, and the file written in its place would be this user's";
    return why + ": its group is not one of this user's, and the file written in its place could not keep it";
}

}  // namespace

bool write_file_whole(const std::string& named, WriteTarget kind, const std::function<bool(int fd)>& fill,
                      std::string* why) {
    std::string target = named;
    if (kind == WriteTarget::user_path) {
        if (!resolve_links(&target)) {
            if (why) *why = reason(named, errno);
            return false;
        }
        // The user's folder, pipe or device stays what it is: the rename
        // would put a plain file in its place (/dev/null, for one).
        struct stat st;
        if (::stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            if (why) *why = not_a_file_text(named, st.st_mode, "written");
            return false;
        }
    }
    files::Temporary temp;
    const files::Access access{kind == WriteTarget::user_path ? files::Whose::user : files::Whose::program};
    if (!files::open_temporary(AT_FDCWD, target, access, 0, &temp)) {
        if (why)
            *why = temp.not_kept == files::NotKept::nothing ? reason(named, errno)
                                                             : not_kept_reason(named, temp.not_kept);
        return false;
    }
    errno = 0;
    const bool filled = fill(temp.fd);
    int err = errno ? errno : EIO;
    const bool synced = filled && ::fsync(temp.fd) == 0;
    if (filled && !synced) err = errno;
    // The rename replaces the name itself, whatever it was.
    if (!synced || files::replace_and_close(AT_FDCWD, temp.fd, temp.name, target) == files::Replaced::no) {
        if (synced) err = errno;
        files::discard_temporary(AT_FDCWD, synced ? -1 : temp.fd, temp.name);
        if (why) *why = reason(named, err);
        return false;
    }
    return true;
}

bool write_file_whole(const std::string& target, WriteTarget kind, const std::string& bytes, std::string* why) {
    return write_file_whole(
        target, kind, [&bytes](int fd) { return write_bytes(fd, bytes.data(), bytes.size()); }, why);
}

bool copy_file_bytes(int from, int to) {
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (!write_bytes(to, buffer, static_cast<size_t>(n))) return false;
    }
}

}  // namespace nbx::host
