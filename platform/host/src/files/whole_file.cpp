// Files the host writes whole, by the rule of nbxfiles/replacement.h; the
// path is walked by the rule of nbxfiles/path_walk.h, and a user's path is
// followed to the file its links end at.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "../internal.h"
#include "nbxfiles/path_walk.h"
#include "nbxfiles/replacement.h"

namespace nbx::host {

namespace {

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

// Why a user's file was refused when its new file could not be the old
// one's: the system's reason alone does not say, as the user may write it.
std::string not_kept_reason(const std::string& target, files::NotKept not_kept) {
    const std::string why = reason(target, EPERM);
    if (not_kept == files::NotKept::owner)
        return why + ": it is another user's file, and the file written in its place would be this user's";
    return why + ": its group is not one of this user's, and the file written in its place could not keep it";
}

// Writes the file `name` of the folder `dir`, which `named` names.
bool write_whole_at(int dir, const std::string& name, const std::string& named, WriteTarget kind,
                    const std::function<bool(int fd)>& fill, std::string* why) {
    const bool users = kind == WriteTarget::user_path;
    if (users) {
        // The user's folder, pipe or device stays what it is: the rename
        // would put a plain file in its place (/dev/null, for one).
        struct stat st;
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
            if (why) *why = not_a_file_text(named, st.st_mode, "written");
            return false;
        }
    }
    files::Temporary temp;
    const files::Access access{users ? files::Whose::user : files::Whose::program};
    if (!files::open_temporary(dir, name, access, 0, &temp)) {
        if (why)
            *why = temp.not_kept == files::NotKept::nothing ? reason(named, errno)
                                                             : not_kept_reason(named, temp.not_kept);
        return false;
    }
    errno = 0;
    const bool filled = fill(temp.fd);
    int err = errno ? errno : EIO;
    const bool synced = filled && ::fsync(temp.fd) == 0;
    if (filled && !synced) err = errno;
    // The rename replaces the name itself, whatever it was.
    if (!synced || files::replace_and_close(dir, temp.fd, temp.name, name) == files::Replaced::no) {
        if (synced) err = errno;
        files::discard_temporary(dir, synced ? -1 : temp.fd, temp.name);
        if (why) *why = reason(named, err);
        return false;
    }
    return true;
}

}  // namespace

bool write_file_whole(const std::string& named, WriteTarget kind, const std::function<bool(int fd)>& fill,
                      std::string* why) {
    // The folders on the way, and a user's links at the name, are followed
    // by the rule for links in folders others may write; the file is then
    // written in the folder reached, whatever its path comes to name.
    files::Reached at;
    files::RefusedLink link;
    const files::LastName last = kind == WriteTarget::user_path ? files::LastName::follow : files::LastName::keep;
    if (!files::reach(named, last, false, &at, &link)) {
        if (why) *why = reason(named, errno) + (link.path.empty() ? "" : ": " + files::refused_link_text(link));
        return false;
    }
    const bool written = write_whole_at(at.dir, at.name, named, kind, fill, why);
    ::close(at.dir);
    return written;
}

bool make_folders_for_writing(const std::string& path, std::string* why) {
    files::RefusedLink link;
    const int fd = files::open_folder(path, true, &link);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    if (why) *why = std::strerror(errno) + (link.path.empty() ? std::string() : ": " + files::refused_link_text(link));
    return false;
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
