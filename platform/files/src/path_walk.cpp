#include "nbxfiles/path_walk.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <vector>

namespace nbx::files {

namespace {

constexpr int kMostLinks = 40;  // as the system allows in one path

// The names of `path` in order; "" and "." name nothing to walk.
void push_names(const std::string& path, std::deque<std::string>* names) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        const size_t slash = path.find('/', start);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        const std::string name = path.substr(start, end - start);
        if (!name.empty() && name != ".") parts.push_back(name);
        start = end + 1;
    }
    names->insert(names->begin(), parts.begin(), parts.end());
}

std::string joined(const std::string& where, const std::string& name) {
    if (where.empty()) return name;
    return where.back() == '/' ? where + name : where + "/" + name;
}

// The text of the folder above `where` (a path with no link in it).
std::string above(const std::string& where) {
    if (where == "/") return where;
    const size_t slash = where.rfind('/');
    const std::string last = slash == std::string::npos ? where : where.substr(slash + 1);
    if (where.empty() || last == "..") return joined(where, "..");
    if (slash == std::string::npos) return std::string();
    return slash == 0 ? "/" : where.substr(0, slash);
}

int open_root(bool absolute) { return ::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC); }

// Users other than the folder's owner may write it.
bool others_may_write(const struct stat& folder) { return (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

bool may_follow(const struct stat& folder, const struct stat& link) {
    return !others_may_write(folder) || link.st_uid == ::geteuid() || link.st_uid == folder.st_uid;
}

void close_keeping_errno(int fd) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    errno = err;
}

// Closes `fd` (unless -1) and answers false, errno kept.
bool fail(int fd) {
    close_keeping_errno(fd);
    return false;
}

}  // namespace

std::string refused_link_text(const RefusedLink& link) {
    const int err = errno;  // the refusal's, which the look-up of the name may change
    std::string owner = "user " + std::to_string(link.owner);
    struct passwd entry;
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(link.owner, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        owner = "user " + std::string(found->pw_name) + " (" + std::to_string(link.owner) + ")";
    errno = err;
    return "\"" + link.path + "\" is a link of " + owner +
           " in a folder other users may write, neither this user's nor the folder owner's: it is not followed";
}

bool reach(const std::string& path, LastName last, bool make, Reached* out, RefusedLink* refused) {
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    std::deque<std::string> names;
    push_names(path, &names);
    int dir = open_root(path.front() == '/');
    if (dir < 0) return false;
    std::string where = path.front() == '/' ? "/" : "";
    int links = 0;
    while (!names.empty()) {
        const std::string name = names.front();
        names.pop_front();
        const bool is_last = names.empty();
        if (is_last && (last == LastName::keep || name == "..")) {
            out->dir = dir;
            out->name = name;
            return true;
        }
        if (name == "..") {
            const int up = ::openat(dir, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (up < 0) return fail(dir);
            ::close(dir);
            dir = up;
            where = above(where);
            continue;
        }
        int fd = ::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            if (is_last) {
                out->dir = dir;
                out->name = name;
                return true;
            }
            if (!make) return fail(dir);
            if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) return fail(dir);
            fd = ::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) return fail(dir);
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            fail(fd);
            return fail(dir);
        }
        if (S_ISLNK(st.st_mode)) {
            struct stat folder;
            if (::fstat(dir, &folder) != 0) {
                fail(fd);
                return fail(dir);
            }
            if (!may_follow(folder, st)) {
                if (refused) *refused = RefusedLink{joined(where, name), st.st_uid};
                ::close(fd);
                errno = EACCES;
                return fail(dir);
            }
            char to[PATH_MAX];
            const ssize_t n = ::readlinkat(fd, "", to, sizeof to);
            ::close(fd);
            if (n < 0) return fail(dir);
            if (size_t(n) >= sizeof to) {
                errno = ENAMETOOLONG;
                return fail(dir);
            }
            if (++links > kMostLinks) {
                errno = ELOOP;
                return fail(dir);
            }
            const std::string target(to, size_t(n));
            if (target.empty()) {
                errno = ENOENT;
                return fail(dir);
            }
            if (target.front() == '/') {
                const int root = open_root(true);
                if (root < 0) return fail(dir);
                ::close(dir);
                dir = root;
                where = "/";
            }
            push_names(target, &names);
            if (names.empty()) {  // the link names the folder it is in, or "/"
                out->dir = dir;
                out->name = ".";
                return true;
            }
            continue;
        }
        if (is_last) {
            ::close(fd);
            out->dir = dir;
            out->name = name;
            return true;
        }
        if (!S_ISDIR(st.st_mode)) {
            ::close(fd);
            errno = ENOTDIR;
            return fail(dir);
        }
        ::close(dir);
        dir = fd;
        where = joined(where, name);
    }
    out->dir = dir;
    out->name = ".";
    return true;
}

int open_folder(const std::string& path, bool make, RefusedLink* refused) {
    Reached at;
    if (!reach(path, LastName::follow, make, &at, refused)) return -1;
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(at.dir, at.name.c_str(), kFlags);
    if (fd < 0 && errno == ENOENT && make) {
        if (::mkdirat(at.dir, at.name.c_str(), 0777) != 0 && errno != EEXIST) {
            close_keeping_errno(at.dir);
            return -1;
        }
        fd = ::openat(at.dir, at.name.c_str(), kFlags);
    }
    close_keeping_errno(at.dir);
    return fd;
}

}  // namespace nbx::files
