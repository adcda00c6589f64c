// The host's copies of the plug-in's log. The "runs" folder is written by
// the host under names of its own; a file or link found under such a name
// was not made by this process, so a copy never goes through it, and only
// regular files of the host's names are ever removed there.

#include "log_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <tuple>
#include <vector>

#include "nbxfiles/copy_access.h"
#include "nbxfiles/own_file.h"
#include "nbxfiles/path_walk.h"
#include "nbxfiles/whole_file.h"
#include "nbxsdk/host.h"

namespace nbx::host {

namespace {

// Names taken by a file of someone else's are passed over: a few tries
// with a count after the process, then the copy is not kept.
constexpr int kNameTries = 100;

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

bool digits(const std::string& s, size_t from, size_t to) {
    if (from >= to || to > s.size()) return false;
    for (size_t i = from; i < to; ++i)
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

// "YYYYMMDD-HHMMSS-PID.log" or "YYYYMMDD-HHMMSS-PID-N.log".
bool is_copy_name(const std::string& name) {
    const std::string ext = ".log";
    if (name.size() < 17 + ext.size() || name.compare(name.size() - ext.size(), ext.size(), ext) != 0) return false;
    if (!digits(name, 0, 8) || name[8] != '-' || !digits(name, 9, 15) || name[15] != '-') return false;
    const size_t end = name.size() - ext.size();
    const size_t dash = name.find('-', 16);
    if (dash == std::string::npos || dash >= end) return digits(name, 16, end);
    return digits(name, 16, dash) && digits(name, dash + 1, end);
}

// A copy found in the runs folder, ordered by when it was written: its
// name's time is local time (a clock set back, a change of time zone or
// summer time gives a later copy an earlier name), and "-PID-2.log" sorts
// before "-PID.log" by its characters though it was made after it.
struct FoundCopy {
    std::string name;
    struct timespec written;
    std::string stamp;   // YYYYMMDD-HHMMSS
    unsigned long long pid;
    unsigned long long count;   // 1 for the name without a count
};

FoundCopy found_copy(const std::string& name, const struct stat& st) {
    FoundCopy c{name, st.st_mtim, name.substr(0, 15), 0, 1};
    const size_t end = name.size() - 4;   // before ".log"
    const size_t dash = name.find('-', 16);
    const size_t pid_end = dash == std::string::npos || dash >= end ? end : dash;
    c.pid = std::strtoull(name.substr(16, pid_end - 16).c_str(), nullptr, 10);
    if (pid_end < end) c.count = std::strtoull(name.substr(pid_end + 1, end - pid_end - 1).c_str(), nullptr, 10);
    return c;
}

// Older first: by the time the copy was written; copies written within
// the file system's clock step keep the order of their names' times, then
// processes, then counts.
bool older(const FoundCopy& a, const FoundCopy& b) {
    if (a.written.tv_sec != b.written.tv_sec) return a.written.tv_sec < b.written.tv_sec;
    if (a.written.tv_nsec != b.written.tv_nsec) return a.written.tv_nsec < b.written.tv_nsec;
    return std::tie(a.stamp, a.pid, a.count, a.name) < std::tie(b.stamp, b.pid, b.count, b.name);
}

// Removes the copies written longest ago beyond the kept count, `made`
// (the copy just made) always kept: after a clock set back the others may
// carry later times than it. The copies kept are made private as the log
// is (an earlier version left them open to others), where they are the
// user's own regular files with one link.
void remove_old_copies(int dir, const std::string& made) {
    const int listed = ::dup(dir);
    if (listed < 0) return;
    DIR* d = ::fdopendir(listed);
    if (!d) {
        ::close(listed);
        return;
    }
    std::vector<FoundCopy> copies;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        struct stat st;
        if (name == made || !is_copy_name(name) || ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode))
            continue;
        copies.push_back(found_copy(name, st));
    }
    ::closedir(d);
    const size_t others = size_t(kKeptLogCopies) - 1;
    std::sort(copies.begin(), copies.end(), older);
    const size_t removed = copies.size() > others ? copies.size() - others : 0;
    // unlinkat removes a name, never what a link there points at.
    for (size_t i = 0; i < removed; ++i) ::unlinkat(dir, copies[i].name.c_str(), 0);
    for (size_t i = removed; i < copies.size(); ++i) files::narrow_own_file_at(dir, copies[i].name, 0600);
}

// The plug-in's log, to be copied: reached by the walk of the files
// library (HOME may lie in a folder others may write, where another user's
// link is not followed), and only a regular file of the running user's
// own with one link, which is what the plug-in writes (another user's hard
// link there to a file of the user's is no log); -1 with the reason in
// `why`.
int open_log(const std::string& log, std::string* why) {
    files::Reached at;
    files::RefusedLink link;
    if (!files::reach(log, files::LastName::keep, false, &at, &link)) {
        *why = log + ": " + (link.path.empty() ? std::string(std::strerror(errno)) : files::refused_link_text(link));
        return -1;
    }
    const int fd = ::openat(at.dir, at.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    const int err = errno;
    ::close(at.dir);
    if (fd < 0) {
        *why = log + ": " + std::strerror(err);
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !files::not_own_file(st).empty()) {
        ::close(fd);
        *why = log + ": not a file of this user's";
        return -1;
    }
    return fd;
}

// The runs folder, made where it is missing, reached by the walk of the
// files library; a link under its own name is refused (the host made that
// name), and so is a runs folder, or a folder it would be made in, of
// another user's (the copies are the user's alone). -1 with the reason in
// `why`.
int open_runs(const std::string& runs, std::string* why) {
    files::Reached at;
    files::RefusedLink link;
    if (!files::reach(runs, files::LastName::keep, true, &at, &link)) {
        *why = runs + ": " + (link.path.empty() ? std::string(std::strerror(errno)) : files::refused_link_text(link));
        return -1;
    }
    const std::string theirs = files::not_own_folder_text(at.dir, std::filesystem::path(runs).parent_path().string());
    if (!theirs.empty()) {
        *why = theirs;
        ::close(at.dir);
        return -1;
    }
    if (::mkdirat(at.dir, at.name.c_str(), 0755) != 0 && errno != EEXIST) {
        *why = runs + ": " + std::strerror(errno);
        ::close(at.dir);
        return -1;
    }
    const int fd = ::openat(at.dir, at.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        struct stat st;
        *why = runs + ": " +
               (::fstatat(at.dir, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)
                    ? std::string(S_ISLNK(st.st_mode) ? "a link, not a folder" : "a file, not a folder")
                    : std::string(std::strerror(err)));
    }
    ::close(at.dir);
    const std::string not_own = fd >= 0 ? files::not_own_folder_text(fd, runs) : std::string();
    if (!not_own.empty()) {
        *why = not_own;
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

std::string log_copy_name(std::time_t when, long pid) {
    char stamp[32];
    std::tm tm{};
    localtime_r(&when, &tm);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    return std::string(stamp) + "-" + std::to_string(pid) + ".log";
}

std::string keep_log_in_runs(const std::string& log, const std::string& runs, std::string* why) {
    const Fd dir(open_runs(runs, why));
    if (dir.fd < 0) return std::string();
    const Fd from(open_log(log, why));
    if (from.fd < 0) return std::string();
    const std::string base = log_copy_name(std::time(nullptr), long(::getpid()));
    const std::string stem = base.substr(0, base.size() - 4);
    for (int n = 1; n <= kNameTries; ++n) {
        const std::string name = n == 1 ? base : stem + "-" + std::to_string(n) + ".log";
        // The user's alone, as the log is: it names their folders and files.
        const Fd to(::openat(dir.fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (to.fd < 0 && errno == EEXIST) continue;
        const std::string path = (std::filesystem::path(runs) / name).string();
        if (to.fd < 0) {
            *why = path + ": " + std::strerror(errno);
            return std::string();
        }
        if (!copy_file_bytes(from.fd, to.fd)) {
            *why = path + ": " + std::strerror(errno);
            ::unlinkat(dir.fd, name.c_str(), 0);
            return std::string();
        }
        remove_old_copies(dir.fd, name);
        return path;
    }
    *why = runs + ": every name for this run's copy is taken";
    return std::string();
}

bool keep_log_as(const std::string& log, const std::string& file, std::string* why) {
    const std::filesystem::path copy = file;
    std::string unmade;
    if (copy.has_parent_path() && !make_folders_for_writing(copy.parent_path().string(), &unmade)) {
        *why = file + ": " + unmade;
        return false;
    }
    const Fd from(open_log(log, why));
    if (from.fd < 0) return false;
    // The user's path: a link there stays, and the file it names is the
    // copy, no more open than the log it copies (which is private).
    return files::write_whole(file, files::copy_access(files::source_access(from.fd), files::Whose::user),
                              [&from](int to) { return copy_file_bytes(from.fd, to); }, why);
}

void narrow_log_copies(const std::string& runs) {
    // Only a runs folder that is there and the user's: nothing is made.
    files::Reached at;
    if (!files::reach(runs, files::LastName::keep, false, &at, nullptr)) return;
    const int dir = ::openat(at.dir, at.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(at.dir);
    if (dir < 0) return;
    if (files::not_own_folder_text(dir, runs).empty()) {
        const int listed = ::dup(dir);
        DIR* d = listed >= 0 ? ::fdopendir(listed) : nullptr;
        if (!d && listed >= 0) ::close(listed);
        while (const dirent* e = d ? ::readdir(d) : nullptr)
            if (is_copy_name(e->d_name)) files::narrow_own_file_at(dir, e->d_name, 0600);
        if (d) ::closedir(d);
    }
    ::close(dir);
}

}  // namespace nbx::host
