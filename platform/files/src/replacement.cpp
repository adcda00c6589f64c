#include "nbxfiles/replacement.h"

#include "held_folder_given.h"
#include "nbxfiles/locked_folder.h"
#include "nbxfiles/md5.h"
#include "nbxfiles/new_file_mode.h"
#include "nbxfiles/own_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <random>
#include <sstream>

namespace nbx::files {

namespace {

constexpr char kMark[] = ".tmp-";

// The folder part of `target` as the *at calls take it, and its last name.
std::string folder_of(const std::string& target) {
    const size_t slash = target.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : target.substr(0, slash);
}

std::string name_of(const std::string& target) {
    const size_t slash = target.rfind('/');
    return slash == std::string::npos ? target : target.substr(slash + 1);
}

// Digits from `p` to the first other character, no more than a pid has;
// -1 when there are none or too many.
long long digits(const char*& p) {
    const char* start = p;
    long long n = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (n > 1'000'000'000) return -1;
        n = n * 10 + (*p - '0');
    }
    return p == start ? -1 : n;
}

struct Parsed {
    std::string target;
    long long pid = -1;
    bool this_version = false;  // "<target>.tmp-<pid>-<hex>", the form written now
};

// "<target>.tmp-<pid>-<hex>", or the earlier "<target>.<pid>.<n>.tmp".
Parsed parse(const std::string& name) {
    const size_t mark = name.rfind(kMark);
    if (mark != std::string::npos && mark > 0) {
        const char* p = name.c_str() + mark + sizeof kMark - 1;
        const long long pid = digits(p);
        if (pid >= 0 && *p == '-' && p[1]) {
            bool hex = true;
            for (++p; *p; ++p) hex = hex && std::isxdigit(static_cast<unsigned char>(*p));
            if (hex) return {name.substr(0, mark), pid, true};
        }
    }
    constexpr char kEnd[] = ".tmp";
    const size_t end = name.size() >= sizeof kEnd - 1 ? name.size() - (sizeof kEnd - 1) : std::string::npos;
    if (end == std::string::npos || name.compare(end, std::string::npos, kEnd) != 0) return {};
    const size_t count_dot = name.rfind('.', end - 1);
    if (count_dot == std::string::npos || count_dot == 0 || count_dot + 1 == end) return {};
    const size_t pid_dot = name.rfind('.', count_dot - 1);
    if (pid_dot == std::string::npos || pid_dot == 0) return {};
    const char* p = name.c_str() + count_dot + 1;
    if (digits(p) < 0 || p != name.c_str() + end) return {};
    p = name.c_str() + pid_dot + 1;
    const long long pid = digits(p);
    if (pid < 0 || p != name.c_str() + count_dot) return {};
    return {name.substr(0, pid_dot), pid};
}

// Whether the temporary `name` in the folder `dir` belongs to a writer that
// is gone: its lock is free. A writer holds its temporary's lock from its
// making to its rename, and the lock goes with its holder however it ends;
// so a live writer anywhere (this process, another, one on another machine
// sharing the folder) is told from a killed one by the lock alone, never
// by whether its pid answers (a zombie or another process given the pid
// does). The lock is asked on a descriptor open for writing, as locks over
// NFS need; a temporary its maker may no longer write (made read-only as
// its target is) is asked on one open for reading, which is enough where
// locks are local. Only the running user's own regular file with one link,
// as every temporary the program makes is: never a link, a hard link to
// another file, or another user's file. On true the returned descriptor
// holds the lock (the caller removes the file, then closes it); -1
// otherwise.
int lock_of_gone_writer(int dir, const char* name) {
    struct stat st;
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !not_own_file(st).empty()) return -1;
    constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    int fd = ::openat(dir, name, O_WRONLY | kFlags);
    if (fd < 0 && errno == EACCES) fd = ::openat(dir, name, O_RDONLY | kFlags);
    if (fd < 0) return -1;
    if (::fstat(fd, &st) != 0 || !not_own_file(st).empty() || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The longest file name the folder of `target` takes.
long longest_name(int dir, const std::string& target) {
    const int folder = ::openat(dir, folder_of(target).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    long most = folder >= 0 ? ::fpathconf(folder, _PC_NAME_MAX) : -1;
    if (folder >= 0) ::close(folder);
    return most > 0 ? most : 255;
}

// What a temporary of the file `name` is named after: the name itself, or,
// where the name with the temporary's ending would be longer than the
// folder takes (a legal name near the limit), a short stand-in of fixed
// length made from it, "." and its digest, so the temporary fits wherever
// the name itself fits.
std::string temporary_stem(const std::string& name, long longest) {
    constexpr size_t kLongestEnding = sizeof kMark - 1 + 10 + 1 + 16;  // pid, '-', 64 random bits in hex
    if (name.size() + kLongestEnding <= size_t(longest)) return name;
    return '.' + md5_hex(name);
}

// A name beside `target` that nobody can have guessed beforehand.
std::string temporary_name(int dir, const std::string& target) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    const size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    std::ostringstream s;
    s << folder << temporary_stem(name_of(target), longest_name(dir, target)) << kMark << ::getpid() << '-'
      << std::hex << random();
    return s.str();
}

// The group's bits of `mode` held to what others may do: for a file whose
// group is not the one the old file had, whose members were never given
// more than everyone.
mode_t group_as_others(mode_t mode) { return (mode & ~mode_t(070)) | (mode & ((mode & 07) << 3)); }

// Whether a file the user named may be replaced: the running user may
// write the file under the name now (a new name is theirs to make). As
// writing the file in place would be, a file they may not write is
// refused with the system's reason.
bool may_write(int dir, const std::string& target) {
    struct stat old;
    if (::fstatat(dir, target.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(old.st_mode)) return true;
    return ::faccessat(dir, target.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0;
}

// The owner and mode of the new file `fd` (made 0600), from what is under
// `target` now (never through a link). Its mode only widens from there:
// the file is never open to more than its final mode. False with errno set
// when they cannot be set, or when a user's file cannot be given its owner
// and group (EPERM, and `not_kept` says which).
bool set_access(int fd, int dir, const std::string& target, const Access& access, NotKept* not_kept) {
    struct stat made;
    if (::fstat(fd, &made) != 0) return false;
    // What a new file gets in the target's folder, and the most any file
    // the program makes there may have.
    const int folder = ::openat(dir, folder_of(target).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const NewFileMode there = folder >= 0 ? new_file_mode(folder) : NewFileMode{};
    if (folder >= 0) ::close(folder);
    mode_t mode = there.mode;
    struct stat old;
    const bool have_old = ::fstatat(dir, target.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);
    if (have_old && access.whose == Whose::user) {
        // The file stays the old one's in everything, or it is not replaced:
        // the process may not always make a file of another owner or of a
        // group it is not in.
        if ((made.st_uid != old.st_uid || made.st_gid != old.st_gid) &&
            ::fchown(fd, old.st_uid, old.st_gid) != 0) {
            if (errno != EPERM) return false;
            if (made.st_uid == old.st_uid) *not_kept = NotKept::group;
            else *not_kept = NotKept::owner;
            errno = EPERM;
            return false;
        }
        // A file of more than one name lends no mode (any user who may
        // read a file may give it another name in a folder they may
        // write), yet the user's file is never made more open than it was.
        mode = old.st_nlink == 1 ? old.st_mode & 0777 : mode & old.st_mode;
    } else if (have_old && not_own_file(old).empty()) {
        mode = old.st_mode & 0777 & there.most;
        if (made.st_gid != old.st_gid) mode = group_as_others(mode);
    }
    // A user's file keeps its group; the program's new file has the one
    // it was made with.
    const gid_t group = have_old && access.whose == Whose::user ? old.st_gid : made.st_gid;
    mode_t at_most = access.at_most & 077;
    // A copy's group bits are for the source's group alone: in a file of
    // another group, or one whose folder's ACL gives named users and
    // groups what the group bits give, no more than the source's others'.
    if (access.group >= 0 && (static_cast<long long>(group) != access.group || there.named))
        at_most = group_as_others(at_most);
    mode &= 0700 | at_most;
    return mode == (made.st_mode & 07777) || ::fchmod(fd, mode) == 0;
}

}  // namespace

std::string target_of_temporary(const std::string& name) { return parse(name).target; }

namespace {

// Removes the temporaries in the folder `folder` of `dir` whose parsed
// names `wanted` takes and whose writers are gone; answers their names,
// each after `shown`.
template <class Wanted>
std::vector<std::string> remove_gone_writers(int dir, const std::string& folder, const std::string& shown,
                                             const Wanted& wanted) noexcept {
    std::vector<std::string> removed;
    if (!held_folder_given(dir) || !folder_still_held(dir)) return removed;
    try {
        const int listed = ::openat(dir, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (listed < 0) return removed;
        DIR* entries = ::fdopendir(listed);
        if (!entries) {
            ::close(listed);
            return removed;
        }
        while (const dirent* e = ::readdir(entries)) {
            if (!wanted(parse(e->d_name))) continue;
            const int fd = lock_of_gone_writer(listed, e->d_name);
            if (fd < 0) continue;
            if (::unlinkat(listed, e->d_name, 0) == 0) removed.push_back(shown + e->d_name);
            ::close(fd);
        }
        ::closedir(entries);
    } catch (...) {
        // Nothing depends on the clean-up; the write goes on without it.
    }
    return removed;
}

}  // namespace

std::vector<std::string> remove_stale_temporaries(int dir, const std::string& target) noexcept {
    try {
        const std::string name = name_of(target);
        // A temporary is named after the target, or after its short
        // stand-in where the name is near the longest a folder takes.
        const std::string stand_in = '.' + md5_hex(name);
        return remove_gone_writers(dir, folder_of(target), target.substr(0, target.rfind('/') + 1),
                                   [&](const Parsed& t) { return t.target == name || t.target == stand_in; });
    } catch (...) {
        return {};
    }
}

std::vector<std::string> remove_killed_writers_temporaries(int dir) noexcept {
    // Whatever the target: a name's stand-in is one too.
    return remove_gone_writers(dir, ".", std::string(), [](const Parsed& t) { return t.this_version; });
}

bool open_temporary(int dir, const std::string& target, const Access& access, int flags, Temporary* out) {
    out->not_kept = NotKept::nothing;
    if (!held_folder_given(dir) || !folder_still_held(dir)) return false;
    if (access.whose == Whose::user && !may_write(dir, target)) return false;
    out->removed = remove_stale_temporaries(dir, target);
    for (int attempt = 0; attempt < 100; ++attempt) {
        out->name = temporary_name(dir, target);
        // Born private: nobody but its owner can open it before it has
        // its final mode, which set_access only ever widens it to.
        const int fd = ::openat(dir, out->name.c_str(), flags | O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        // The file is new and of a name nobody knew: nobody else holds its lock.
        (void)::flock(fd, LOCK_EX | LOCK_NB);
        if (!set_access(fd, dir, target, access, &out->not_kept)) {
            discard_temporary(dir, fd, out->name);
            return false;
        }
        out->fd = fd;
        return true;
    }
    errno = EEXIST;
    return false;
}

Replaced replace_and_close(int dir, int fd, const std::string& temp, const std::string& target) {
    // The temporary keeps its name where the folder's lock file went: the
    // folder may be another writer's by now.
    if (!held_folder_given(dir) || !folder_still_held(dir)) {
        const int err = errno;
        if (fd >= 0) ::close(fd);
        errno = err;
        return Replaced::no;
    }
    if (::renameat(dir, temp.c_str(), dir, target.c_str()) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return Replaced::no;
    }
    // The bytes were on disk before the rename; only the lock went with it.
    ::close(fd);
    const int folder = ::openat(dir, folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = folder >= 0 && ::fsync(folder) == 0;
    const int err = errno;
    if (folder >= 0) ::close(folder);
    errno = err;
    return synced ? Replaced::yes : Replaced::yes_folder_not_synced;
}

void discard_temporary(int dir, int fd, const std::string& temp) noexcept {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    if (held_folder_given(dir)) ::unlinkat(dir, temp.c_str(), 0);
    errno = err;
}

}  // namespace nbx::files
