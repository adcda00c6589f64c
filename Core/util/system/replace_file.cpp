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

}  // namespace

void remove_stale_replacements(const fs::path& target) noexcept {
    try {
        const fs::path folder = folder_of(target);
        const std::string prefix = target.filename().string() + ".";
        DIR* dir = ::opendir(folder.c_str());
        if (!dir) return;
        const int dir_fd = ::dirfd(dir);
        while (const dirent* e = ::readdir(dir)) {
            if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0) continue;
            if (!process_gone(temporary_pid(e->d_name + prefix.size()))) continue;
            // A writer elsewhere holds its lock until it is done; a dead one
            // holds none.
            const int fd = ::openat(dir_fd, e->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
            if (fd < 0) continue;
            struct stat st;
            if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                if (::unlinkat(dir_fd, e->d_name, 0) == 0)
                    log_message("Removed the temporary file of an interrupted write: " +
                                    (folder / e->d_name).string(),
                                0);
            }
            ::close(fd);
        }
        ::closedir(dir);
    } catch (...) {
        // Nothing depends on the clean-up; the write goes on without it.
    }
}

int open_replacement(const fs::path& target, int flags, fs::path& temp) {
    remove_stale_replacements(target);
    const std::string stem = target.string() + "." + std::to_string(::getpid()) + ".";
    for (int attempt = 0;; ++attempt) {
        temp = stem + std::to_string(g_counter.fetch_add(1)) + ".tmp";
        const int fd = ::open(temp.c_str(), flags | O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            // Only a process that died long ago and whose pid came round
            // again could race for this lock; the file is new and ours.
            (void)::flock(fd, LOCK_EX | LOCK_NB);
            return fd;
        }
        if (errno != EEXIST || attempt >= 100) return -1;
    }
}

bool replace_with(const fs::path& temp, const fs::path& target) {
    if (::rename(temp.c_str(), target.c_str()) != 0) return false;
    const int dir = ::open(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || ::fsync(dir) != 0) {
        const std::string text = last_error_text();
        log_message("Failed to sync the folder of " + target.string() + ": " + text, 3);
    }
    if (dir >= 0) ::close(dir);
    return true;
}

}  // namespace nbx
