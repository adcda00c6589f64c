#include "nbxfiles/lock_file.h"
#include "nbxfiles/locked_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "held_folder_given.h"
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

// A name gone, or going, under the caller: its holder removed it (a file
// seen with no link left), or the server no longer knows the file a name
// led to (ESTALE over NFS). Either way, the next try looks at it afresh.
bool gone(int err) { return err == ENOENT || err == ESTALE; }

// The lock files this process holds, by their device and inode. Whether a
// second take within the process conflicts is decided here, never by the
// file system: over NFS a flock is a lock of the whole process on the
// server, which a second take in the process would get too, and whose
// release would then remove the first holder's file and drop its lock.
struct Held {
    dev_t dev;
    ino_t ino;
    int fd;                    // the holder's descriptor
    std::vector<int> parked;   // descriptors of the file opened by a second take meanwhile
};

// Never destroyed: a lock held by an object that lives till the process
// exits is released by its destructor after the statics made since main
// began are gone.
std::mutex& held_mutex() {
    static std::mutex* const m = new std::mutex;
    return *m;
}

std::vector<Held>& held_files() {
    static std::vector<Held>* const held = new std::vector<Held>;
    return *held;
}

Held* held_entry(const struct stat& st) {
    for (Held& h : held_files())
        if (h.dev == st.st_dev && h.ino == st.st_ino) return &h;
    return nullptr;
}

}  // namespace

LockTaken take_lock_file(int dir, const std::string& name, int* out, std::string* why) {
    if (!held_folder_given(dir)) return LockTaken::unavailable;
    std::lock_guard<std::mutex> table(held_mutex());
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
                if (gone(errno)) continue;
                return LockTaken::unavailable;
            }
            // Seen as its holder removed it: no link is left.
            if (S_ISREG(st.st_mode) && st.st_nlink == 0) continue;
            // Held by this process already: never opened again (over NFS,
            // closing a second descriptor of the file would drop the lock).
            if (held_entry(st)) return LockTaken::busy;
            if (not_own_file(st).empty()) {
                fd = ::openat(dir, name.c_str(), kOpenFlags);
                if (fd < 0 && gone(errno)) continue;
                // Something else put there since it was looked at: a link
                // (ELOOP) or a named pipe nobody reads (ENXIO).
                if (fd < 0 && errno != ELOOP && errno != ENXIO) return LockTaken::unavailable;
                if (fd < 0 && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    if (gone(errno)) continue;
                    return LockTaken::unavailable;
                }
                if (fd >= 0 && ::fstat(fd, &st) != 0) {
                    if (gone(errno)) {
                        ::close(fd);
                        continue;
                    }
                    close_keeping_errno(fd);
                    return LockTaken::unavailable;
                }
                if (fd < 0 && S_ISREG(st.st_mode) && st.st_nlink == 0) continue;
                if (fd >= 0 && st.st_nlink == 0) {  // removed by its holder since it was opened
                    ::close(fd);
                    continue;
                }
                // The name came to hold this process's own lock file
                // between the look and the open: its holder keeps this
                // descriptor till it lets the file go.
                if (Held* h = fd >= 0 ? held_entry(st) : nullptr) {
                    h->parked.push_back(fd);
                    return LockTaken::busy;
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
            if (made && !busy && lock_file_named(dir, fd, name)) ::unlinkat(dir, name.c_str(), 0);
            close_keeping_errno(fd);
            if (!busy && gone(errno)) continue;
            return busy ? LockTaken::busy : LockTaken::unavailable;
        }
        // A holder removes the file under its lock before releasing it: a
        // file no longer under the name was locked after its holder let it
        // go, and holds nothing.
        struct stat held, named;
        if (::fstat(fd, &held) == 0 && held.st_nlink == 1 &&
            ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(held, named)) {
            held_files().push_back(Held{held.st_dev, held.st_ino, fd, {}});
            *out = fd;
            return LockTaken::held;
        }
        ::close(fd);
    }
    errno = EAGAIN;
    return LockTaken::busy;
}

bool lock_file_named(int dir, int fd, const std::string& name) noexcept {
    const int err = errno;
    struct stat held, named;
    const bool named_so = held_folder_given(dir) && fd >= 0 && ::fstat(fd, &held) == 0 &&
                          ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(held, named);
    errno = err;
    return named_so;
}

void release_lock_file(int dir, int fd, const std::string& name) noexcept {
    if (fd < 0) return;
    const int err = errno;
    // What is still tied to the file writes no more there.
    let_go_of_lock(fd);
    std::lock_guard<std::mutex> table(held_mutex());
    std::vector<Held>& held = held_files();
    auto entry = held.begin();
    while (entry != held.end() && entry->fd != fd) ++entry;
    // Only the holder's file goes, and only while the name still holds it:
    // a descriptor this process does not hold the file by removes nothing.
    if (entry != held.end() && lock_file_named(dir, fd, name)) ::unlinkat(dir, name.c_str(), 0);
    ::close(fd);
    if (entry != held.end()) {
        for (const int parked : entry->parked) ::close(parked);
        held.erase(entry);
    }
    errno = err;
}

}  // namespace nbx::files
