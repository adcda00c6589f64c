// Files the host writes whole, through the files library's writer
// (nbxfiles/whole_file.h), which every program of the project shares.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "../internal.h"
#include "nbxfiles/path_walk.h"
#include "nbxfiles/replacement.h"
#include "nbxfiles/whole_file.h"

namespace nbx::host {

// The kind only chooses whose path this counts as: user_path maps to Whose::user, anything else to
// Whose::program. The writing and the reason for a failure are left to files::write_whole.
bool write_file_whole(const std::string& named, WriteTarget kind, const std::function<bool(int fd)>& fill,
                      std::string* why) {
    const files::Whose whose = kind == WriteTarget::user_path ? files::Whose::user : files::Whose::program;
    return files::write_whole(named, whose, fill, why);
}

bool make_folders_for_writing(const std::string& path, std::string* why) {
    files::RefusedLink link;
    const int fd = files::open_folder(path, true, &link);
    // Only the folder itself is wanted here, so the descriptor is closed as soon as it proves that
    // the path opens.
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    // A refused link adds its own text after the errno text; without one the errno text stands
    // alone.
    if (why) *why = std::strerror(errno) + (link.path.empty() ? std::string() : ": " + files::refused_link_text(link));
    return false;
}

bool write_file_whole(const std::string& target, WriteTarget kind, const std::string& bytes, std::string* why) {
    return write_file_whole(
        target, kind, [&bytes](int fd) { return files::write_all(fd, bytes.data(), bytes.size()); }, why);
}

bool copy_file_bytes(int from, int to) {
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        // An interrupted read took no bytes, so repeating it loses nothing.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        // On failure the bytes already written stay in `to`.
        if (!files::write_all(to, buffer, static_cast<size_t>(n))) return false;
    }
}

}  // namespace nbx::host
