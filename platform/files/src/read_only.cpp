/*
 * Opens files and folders for reading and loads their contents. The file opens go through one
 * helper, which takes a folder descriptor or the working directory and retries when a signal
 * interrupts. Failure comes back as -1 or false, with errno carried past the closing of
 * descriptors so the caller can still read the reason.
 */
#include "nbxfiles/read_only.h"

#include "nbxfiles/folder_tree.h"

#include "held_folder_given.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace nbx::files {

namespace {

// Only these flags: whatever a caller asks, the open reads.
int flags_of(LastName last, Wait wait) {
    int flags = O_RDONLY | O_CLOEXEC;
    if (last == LastName::keep) flags |= O_NOFOLLOW;
    if (wait == Wait::never) flags |= O_NONBLOCK;
    return flags;
}

int open_reading(int dir, const std::string& name, LastName last, Wait wait) {
    int fd;
    do fd = ::openat(dir, name.c_str(), flags_of(last, wait));
    while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

int open_to_read(const std::string& path, LastName last, Wait wait) {
    return open_reading(AT_FDCWD, path, last, wait);
}

int open_to_read_at(int dir, const std::string& name, LastName last, Wait wait) {
    return held_folder_given(dir) ? open_reading(dir, name, last, wait) : -1;
}

// Walks to the folder first, then opens the last name within it, so a link there is refused. On
// success the caller owns the descriptor and `st` describes that open file.
int open_regular_to_read(const std::string& path, struct stat* st) {
    Reached at;
    if (!reach(path, LastName::keep, false, &at, nullptr)) return -1;
    const int fd = open_to_read_at(at.dir, at.name, LastName::keep, Wait::never);
    const int err = errno;
    ::close(at.dir);
    // O_NOFOLLOW fails with ELOOP on a link; callers see it as a missing file, as they do a folder
    // or pipe below.
    errno = err == ELOOP ? ENOENT : err;
    if (fd < 0) return -1;
    const bool looked = ::fstat(fd, st) == 0;
    if (!looked || !S_ISREG(st->st_mode)) {
        const int why = looked ? ENOENT : errno;
        ::close(fd);
        errno = why;
        return -1;
    }
    // Opened so that a named pipe could not hold it up; a regular file's
    // reads then wait as any file's do.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// Appends from the descriptor's current position. A failure midway leaves the bytes already read
// in `bytes`.
bool read_rest(int fd, std::string* bytes) {
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        bytes->append(buffer, size_t(n));
    }
}

bool read_whole(const std::string& path, std::string* bytes) {
    bytes->clear();
    const int fd = open_to_read(path, LastName::follow);
    if (fd < 0) return false;
    const bool read = read_rest(fd, bytes);
    // close may overwrite errno, so the read's own reason is kept across it.
    const int err = errno;
    ::close(fd);
    errno = err;
    return read;
}

bool list_names(const std::string& path, std::vector<std::string>* names) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool listed = names_in(fd, *names);
    const int err = errno;
    ::close(fd);
    errno = err;
    return listed;
}

}  // namespace nbx::files
