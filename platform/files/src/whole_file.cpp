#include "nbxfiles/whole_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <list>
#include <mutex>

#include "nbxfiles/path_walk.h"

namespace nbx::files {

namespace {

std::string reason(const std::string& target, int err) {
    return target + ": cannot be written (" + std::strerror(err) + ")";
}

// Why a user's file was refused when its new file could not be the old
// one's: the system's reason alone does not say, as the user may write it.
std::string not_kept_reason(const std::string& target, NotKept not_kept) {
    const std::string why = reason(target, EPERM);
    if (not_kept == NotKept::owner)
        return why + ": it is another user's file, and the file written in its place would be this user's";
    return why + ": its group is not one of this user's, and the file written in its place could not keep it";
}

// The temporaries of the writes in progress, for an exit that abandons them.
struct InProgress {
    int dir;
    std::string name;
};
std::mutex& in_progress_mutex() {
    static std::mutex m;
    return m;
}
std::list<InProgress>& in_progress() {
    static std::list<InProgress> writes;
    return writes;
}

// A temporary listed as in progress from its making to its rename or
// removal: made under the list's lock, so none is made unlisted.
class ListedTemporary {
public:
    bool open(int dir, const std::string& target, const Access& access, Temporary* temp) {
        std::lock_guard<std::mutex> lock(in_progress_mutex());
        if (!open_temporary(dir, target, access, 0, temp)) return false;
        in_progress().push_back(InProgress{dir, temp->name});
        listed_ = std::prev(in_progress().end());
        open_ = true;
        return true;
    }
    ~ListedTemporary() {
        if (!open_) return;
        std::lock_guard<std::mutex> lock(in_progress_mutex());
        in_progress().erase(listed_);
    }

private:
    std::list<InProgress>::iterator listed_;
    bool open_ = false;
};

// Writes the file `name` of the folder `dir`, which `named` names.
bool write_whole_at(int dir, const std::string& name, const std::string& named, const Access& access,
                    const std::function<bool(int fd)>& fill, std::string* why) {
    const bool users = access.whose == Whose::user;
    if (users) {
        // The user's folder, pipe or device stays what it is: the rename
        // would put a plain file in its place (/dev/null, for one).
        struct stat st;
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
            if (why) *why = not_a_file_text(named, st.st_mode, "written");
            return false;
        }
    }
    Temporary temp;
    ListedTemporary listed;
    if (!listed.open(dir, name, access, &temp)) {
        if (why)
            *why = temp.not_kept == NotKept::nothing ? reason(named, errno) : not_kept_reason(named, temp.not_kept);
        return false;
    }
    errno = 0;
    const bool filled = fill(temp.fd);
    int err = errno ? errno : EIO;
    const bool synced = filled && ::fsync(temp.fd) == 0;
    if (filled && !synced) err = errno;
    // The rename replaces the name itself, whatever it was.
    if (!synced || replace_and_close(dir, temp.fd, temp.name, name) == Replaced::no) {
        if (synced) err = errno;
        discard_temporary(dir, synced ? -1 : temp.fd, temp.name);
        if (why) *why = reason(named, err);
        return false;
    }
    return true;
}

}  // namespace

void fail_writes_past_size_limit() noexcept { ::signal(SIGXFSZ, SIG_IGN); }

void abandon_writes_for_exit() noexcept {
    // Held until the process ends: no write starts after this. A write
    // whose rename comes first leaves its whole file; one whose temporary
    // goes first finds it gone and fails, with the process about to end.
    in_progress_mutex().lock();
    for (const InProgress& write : in_progress()) ::unlinkat(write.dir, write.name.c_str(), 0);
}

bool write_all(int fd, const char* data, size_t n) {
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

std::string not_a_file_text(const std::string& path, unsigned int mode, const char* done) {
    // A link only where one took the name after its links were followed.
    const char* what = S_ISDIR(mode)    ? "a folder"
                       : S_ISFIFO(mode) ? "a named pipe"
                       : S_ISSOCK(mode) ? "a socket"
                       : S_ISLNK(mode)  ? "a link"
                                        : "a device";
    return "\"" + path + "\" is " + what + ", not a file: it is not " + done;
}

bool write_whole(const std::string& path, Whose whose, const std::function<bool(int fd)>& fill, std::string* why) {
    return write_whole(path, Access{whose}, fill, why);
}

bool write_whole(const std::string& path, const Access& access, const std::function<bool(int fd)>& fill,
                 std::string* why) {
    // The folders on the way, and a user's links at the name, are followed
    // by the rule for links in folders others may write; the file is then
    // written in the folder reached, whatever its path comes to name.
    Reached at;
    RefusedLink link;
    const LastName last = access.whose == Whose::user ? LastName::follow : LastName::keep;
    if (!reach(path, last, false, &at, &link)) {
        if (why) *why = reason(path, errno) + (link.path.empty() ? "" : ": " + refused_link_text(link));
        return false;
    }
    const bool written = write_whole_at(at.dir, at.name, path, access, fill, why);
    ::close(at.dir);
    return written;
}

bool write_whole(const std::string& path, Whose whose, const std::string& bytes, std::string* why) {
    return write_whole(path, whose, [&bytes](int fd) { return write_all(fd, bytes.data(), bytes.size()); }, why);
}

}  // namespace nbx::files
