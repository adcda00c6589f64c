#include "nbxfiles/path_walk.h"

#include "nbxfiles/own_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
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

// Whose links the walk still follows. Past a folder that users other than
// its owner may write, every later name is at the mercy of whoever may
// write there: any of them may have made the name, or a folder of their
// own holding it. Only the running user, root and the owner of that first
// folder (who chose to share it) are trusted from there on; a link of
// anyone else further along was planted.
struct Trust {
    bool shared = false;    // the path has passed such a folder
    uid_t owner = 0;        // the first one's owner
    std::string folder;     // and its path, as the walk reached it
};

// Takes `dir`, which the walk has reached at `where`, into `trust`; false
// with errno set when it cannot be looked at.
bool pass(int dir, const std::string& where, Trust* trust) {
    if (trust->shared) return true;
    struct stat folder;
    if (::fstat(dir, &folder) != 0) return false;
    if (others_may_write(folder)) *trust = Trust{true, folder.st_uid, where.empty() ? "." : where};
    return true;
}

// The path of the folder `depth` levels above the working folder: the
// working folder's path less as many names, or ".." as many times where
// that path cannot be had.
std::string folder_above_working(int depth) {
    char buffer[PATH_MAX];
    if (::getcwd(buffer, sizeof buffer) && buffer[0] == '/') {
        std::string path = buffer;
        for (int i = 0; i < depth && path != "/"; ++i) {
            const size_t slash = path.rfind('/');
            path = slash == 0 ? "/" : path.substr(0, slash);
        }
        return path;
    }
    std::string path = ".";
    for (int i = 0; i < depth; ++i) path = i == 0 ? ".." : path + "/..";
    return path;
}

// The trust of a path from the working folder: the first folder others may
// write on the way from "/" down to it, whose owner its names are at the
// mercy of as much as the path's own. Each folder above is looked at from
// the one below, up to the first this user may not search.
bool pass_above(int start, Trust* trust) {
    int dir = ::openat(start, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    Trust first;
    int first_depth = 0;
    for (int depth = 0; depth < 4096; ++depth) {
        struct stat here;
        if (::fstat(dir, &here) != 0) break;
        if (others_may_write(here)) {  // higher up comes first
            first = Trust{true, here.st_uid, std::string()};
            first_depth = depth;
        }
        const int up = ::openat(dir, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (up < 0) break;
        struct stat above_it;
        const bool top =
            ::fstat(up, &above_it) != 0 || (above_it.st_dev == here.st_dev && above_it.st_ino == here.st_ino);
        ::close(dir);
        dir = up;
        if (top) break;
    }
    ::close(dir);
    if (first.shared) first.folder = folder_above_working(first_depth);
    *trust = first;
    return true;
}

bool may_follow(const Trust& trust, const struct stat& link) {
    return !trust.shared || link.st_uid == ::geteuid() || link.st_uid == 0 || link.st_uid == trust.owner;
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

std::string unwritable_folder_text(int folder, const std::string& path) {
    const int err = errno;
    std::string text;
    struct stat st;
    // The folder as it was opened, asked with this process's own ids.
    if (::fstat(folder, &st) == 0 && ::faccessat(folder, ".", W_OK | X_OK, AT_EACCESS) != 0) {
        text = st.st_uid == ::geteuid()
                   ? "this user may not write in their folder \"" + path + "\""
                   : "\"" + path + "\" is a folder of " + user_text(st.st_uid) + ", which this user may not write";
    }
    errno = err;
    return text;
}

std::string not_own_folder_text(int folder, const std::string& path) {
    const int err = errno;
    struct stat st;
    std::string text;
    if (::fstat(folder, &st) != 0) text = "\"" + path + "\" cannot be looked at: " + std::strerror(errno);
    else if (st.st_uid != ::geteuid()) text = unwritable_folder_text(folder, path);
    if (text.empty() && st.st_uid != ::geteuid())
        text = "\"" + path + "\" is a folder of " + user_text(st.st_uid) +
               ": this user's files are not written into another user's folder";
    errno = err;
    return text;
}

std::string refused_link_text(const RefusedLink& link) {
    const int err = errno;  // the refusal's, which the look-up of the names may change
    std::string text = "\"" + link.path + "\" is a link of " + user_text(link.owner) + " past " + link.folder +
                       ", which other users may write: past it only this user's links, root's and that folder "
                       "owner's (" + user_text(link.trusted) + ") are followed, so this one is not";
    errno = err;
    return text;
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
    Trust trust;
    if (!(path.front() == '/' ? pass(dir, "/", &trust) : pass_above(dir, &trust))) return fail(dir);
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
            if (!pass(dir, where, &trust)) return fail(dir);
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
            if (!may_follow(trust, st)) {
                if (refused) *refused = RefusedLink{joined(where, name), st.st_uid, trust.owner, trust.folder};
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
            if (target.front() == '/') {  // a path of its own, from "/"
                const int root = open_root(true);
                if (root < 0) return fail(dir);
                ::close(dir);
                dir = root;
                where = '/';
                trust = Trust();
                if (!pass(dir, where, &trust)) return fail(dir);
            }
            push_names(target, &names);
            if (names.empty()) {  // the link names the folder it is in, or "/"
                out->dir = dir;
                out->name = '.';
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
        if (!pass(dir, where, &trust)) return fail(dir);
    }
    out->dir = dir;
    out->name = '.';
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
