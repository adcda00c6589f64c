#include "nbxfiles/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "nbxfiles/own_file.h"

namespace nbx::files {

namespace {

// Past these the name keeps changing under the caller: someone keeps
// removing and making it, and the folder is held by nobody reliably.
constexpr int kTries = 20;

constexpr int kOpenFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

void close_keeping_errno(int fd) {
    const int err = errno;
    ::close(fd);
    errno = err;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

LockTaken take_lock_file(int dir, const std::string& name, int* out, std::string* why) {
    for (int attempt = 0; attempt < kTries; ++attempt) {
        int fd = ::openat(dir, name.c_str(), kOpenFlags | O_CREAT | O_EXCL, 0600);
        const bool made = fd >= 0;
        struct stat st;
        if (fd < 0 && errno != EEXIST) return LockTaken::unavailable;
        if (fd < 0) {
            // Left by a holder that was killed, or held: never anything but
            // a file of this user's own, looked at before it is opened (a
            // device may act on an open) and again once it is.
            if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) continue;  // its holder removed it meanwhile
                return LockTaken::unavailable;
            }
            if (not_own_file(st).empty()) {
                fd = ::openat(dir, name.c_str(), kOpenFlags);
                if (fd < 0 && errno == ENOENT) continue;
                // Something else put there since it was looked at: a link
                // (ELOOP) or a named pipe nobody reads (ENXIO).
                if (fd < 0 && errno != ELOOP && errno != ENXIO) return LockTaken::unavailable;
                if (fd < 0 && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    if (errno == ENOENT) continue;
                    return LockTaken::unavailable;
                }
                if (fd >= 0 && ::fstat(fd, &st) != 0) {
                    close_keeping_errno(fd);
                    return LockTaken::unavailable;
                }
                if (fd >= 0 && st.st_nlink == 0) {  // removed by its holder since it was opened
                    ::close(fd);
                    continue;
                }
            }
            const std::string what = not_own_file(st);
            if (!what.empty()) {
                if (fd >= 0) ::close(fd);
                if (why) *why = what;
                errno = EEXIST;
                return LockTaken::refused;
            }
        } else if (::fstat(fd, &st) != 0) {
            close_keeping_errno(fd);
            return LockTaken::unavailable;
        }
        // Private, whatever the umask made it or it was left as.
        if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
            close_keeping_errno(fd);
            return LockTaken::unavailable;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const bool busy = errno == EWOULDBLOCK;
            // A file made for a lock the file system cannot give is no one's.
            if (made && !busy) release_lock_file(dir, fd, name);
            else close_keeping_errno(fd);
            return busy ? LockTaken::busy : LockTaken::unavailable;
        }
        // A holder removes the file under its lock before releasing it: a
        // file no longer under the name was locked after its holder let it
        // go, and holds nothing.
        struct stat held, named;
        if (::fstat(fd, &held) == 0 && held.st_nlink == 1 &&
            ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(held, named)) {
            *out = fd;
            return LockTaken::held;
        }
        ::close(fd);
    }
    errno = EAGAIN;
    return LockTaken::busy;
}

void release_lock_file(int dir, int fd, const std::string& name) noexcept {
    if (fd < 0) return;
    const int err = errno;
    struct stat held, named;
    if (::fstat(fd, &held) == 0 && ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(held, named))
        ::unlinkat(dir, name.c_str(), 0);
    ::close(fd);
    errno = err;
}

}  // namespace nbx::files
