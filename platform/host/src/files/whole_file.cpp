#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>

#include "../internal.h"

namespace nbx::host {

namespace {

constexpr char kTempMark[] = ".tmp-";

// A name beside `target` that nobody can have guessed beforehand.
std::string temporary_name(const std::string& target) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    std::ostringstream s;
    s << target << kTempMark << ::getpid() << '-' << std::hex << random();
    return s.str();
}

// The pid of "<pid>-<hex>" (what follows "<name>.tmp-"), or -1 when `rest`
// has another form.
long long temporary_pid(const char* rest) {
    long long pid = 0;
    const char* p = rest;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (pid > 1'000'000'000) return -1;
        pid = pid * 10 + (*p - '0');
    }
    if (p == rest || *p != '-' || !p[1]) return -1;
    for (++p; *p; ++p)
        if (!std::isxdigit(static_cast<unsigned char>(*p))) return -1;
    return pid;
}

bool process_gone(long long pid) {
    if (pid <= 0 || pid == ::getpid()) return false;
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Removes the temporaries of `target` left by writers that were killed:
// their pid names no live process here and nobody holds their lock. Only
// regular files are removed, never what a link names.
void remove_stale_temporaries(const std::filesystem::path& target) {
    const std::filesystem::path folder = target.parent_path();
    const std::string prefix = target.filename().string() + kTempMark;
    DIR* entries = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!entries) return;
    const int dir = ::dirfd(entries);
    while (const dirent* e = ::readdir(entries)) {
        if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0) continue;
        if (!process_gone(temporary_pid(e->d_name + prefix.size()))) continue;
        const int fd = ::openat(dir, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st;
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
            ::unlinkat(dir, e->d_name, 0);
        ::close(fd);
    }
    ::closedir(entries);
}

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

// The new file `fd` takes the mode of the regular file at `target`, and its
// owner and group as far as this process may set them; false with errno
// set when a change it may make fails.
bool take_access(int fd, const std::string& target) {
    struct stat st;
    if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
        if (errno != EPERM) return false;
        if (::fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0 && errno != EPERM) return false;
    }
    return ::fchmod(fd, st.st_mode & 07777) == 0;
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
    remove_stale_temporaries(target);
    std::string temp;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temp = temporary_name(target);
        // O_EXCL: a new file, never one through a link of that name.
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        if (why) *why = reason(named, errno);
        return false;
    }
    // The new file is this process's alone, so nobody else holds its lock.
    (void)::flock(fd, LOCK_EX | LOCK_NB);
    errno = 0;
    const bool filled = take_access(fd, target) && fill(fd);
    int err = errno ? errno : EIO;
    const bool synced = filled && ::fsync(fd) == 0;
    if (filled && !synced) err = errno;
    const bool closed = ::close(fd) == 0;
    if (synced && !closed) err = errno;
    // The rename replaces the name itself, whatever it was.
    if (!synced || !closed || ::rename(temp.c_str(), target.c_str()) != 0) {
        if (synced && closed) err = errno;
        ::unlink(temp.c_str());
        if (why) *why = reason(named, err);
        return false;
    }
    // The new name survives a power cut once its folder is on disk too.
    const std::filesystem::path folder = std::filesystem::path(target).parent_path();
    const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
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
