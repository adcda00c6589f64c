#include "Core/util/system/replace_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "Core/util/common/exception.h"
#include "Core/util/system/log.h"

namespace nbx {

namespace fs = boost::filesystem;

namespace {

std::atomic<uint64_t> g_counter{0};

fs::path folder_of(const fs::path& target) {
    const fs::path parent = target.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

// Digits only, no sign, no more than fit: the pid of "<pid>.<n>.tmp", or -1
// when `rest` does not have that form.
long long temporary_pid(const char* rest) {
    long long pid = 0;
    const char* p = rest;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (pid > 1'000'000'000) return -1;
        pid = pid * 10 + (*p - '0');
    }
    if (p == rest || *p != '.') return -1;
    const char* n = ++p;
    for (; *p >= '0' && *p <= '9'; ++p) {
    }
    if (p == n || std::strcmp(p, ".tmp") != 0) return -1;
    return pid;
}

bool process_gone(long long pid) {
    if (pid <= 0 || pid == ::getpid()) return false;
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// The new file `fd` takes the mode of the regular file at `target`, and its
// owner and group as far as this process may set them; false with errno
// set when a change it may make fails.
bool take_access(int dir, const fs::path& target, int fd) {
    struct stat st;
    if (::fstatat(dir, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return true;
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
        if (errno != EPERM) return false;
        if (::fchown(fd, static_cast<uid_t>(-1), st.st_gid) != 0 && errno != EPERM) return false;
    }
    return ::fchmod(fd, st.st_mode & 07777) == 0;
}

}  // namespace

void remove_stale_replacements_at(int dir, const fs::path& target) noexcept {
    try {
        const fs::path folder = folder_of(target);
        const std::string prefix = target.filename().string() + ".";
        const int listed = ::openat(dir, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (listed < 0) return;
        DIR* entries = ::fdopendir(listed);
        if (!entries) {
            ::close(listed);
            return;
        }
        while (const dirent* e = ::readdir(entries)) {
            if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0) continue;
            if (!process_gone(temporary_pid(e->d_name + prefix.size()))) continue;
            // A writer elsewhere holds its lock until it is done; a dead one
            // holds none.
            const int fd = ::openat(listed, e->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
            if (fd < 0) continue;
            struct stat st;
            if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                if (::unlinkat(listed, e->d_name, 0) == 0)
                    log_message("Removed the temporary file of an interrupted write: " +
                                    (folder / e->d_name).string(),
                                0);
            }
            ::close(fd);
        }
        ::closedir(entries);
    } catch (...) {
        // Nothing depends on the clean-up; the write goes on without it.
    }
}

int open_replacement_at(int dir, const fs::path& target, int flags, fs::path& temp) {
    remove_stale_replacements_at(dir, target);
    const std::string stem = target.string() + "." + std::to_string(::getpid()) + ".";
    for (int attempt = 0;; ++attempt) {
        temp = stem + std::to_string(g_counter.fetch_add(1)) + ".tmp";
        const int fd =
            ::openat(dir, temp.c_str(), flags | O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            // Only a process that died long ago and whose pid came round
            // again could race for this lock; the file is new and ours.
            (void)::flock(fd, LOCK_EX | LOCK_NB);
            if (take_access(dir, target, fd)) return fd;
            const int err = errno;
            ::close(fd);
            ::unlinkat(dir, temp.c_str(), 0);
            errno = err;
            return -1;
        }
        if (errno != EEXIST || attempt >= 100) return -1;
    }
}

bool replace_with_at(int dir, const fs::path& temp, const fs::path& target) {
    if (::renameat(dir, temp.c_str(), dir, target.c_str()) != 0) return false;
    const int folder = ::openat(dir, folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0 || ::fsync(folder) != 0) {
        const std::string text = last_error_text();
        log_message("Failed to sync the folder of " + target.string() + ": " + text, 3);
    }
    if (folder >= 0) ::close(folder);
    return true;
}

void remove_stale_replacements(const fs::path& target) noexcept {
    remove_stale_replacements_at(AT_FDCWD, target);
}

int open_replacement(const fs::path& target, int flags, fs::path& temp) {
    return open_replacement_at(AT_FDCWD, target, flags, temp);
}

bool replace_with(const fs::path& temp, const fs::path& target) {
    return replace_with_at(AT_FDCWD, temp, target);
}

}  // namespace nbx
