/*
 * Replaces a file whole by filling a temporary in the target's own folder and renaming it over the
 * target. The path form walks to that folder and hands its descriptor to the folder form, which
 * opens the temporary, writes and syncs the bytes, then renames. Both outer steps, opening and
 * renaming, can also be called separately by code that fills the temporary itself. Failure is
 * reported as false or -1, with the reason in errno.
 */
#include "Core/util/system/replace_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "Core/util/common/exception.h"
#include "Core/util/system/log.h"
#include "nbxfiles/path_walk.h"
#include "nbxfiles/replacement.h"

namespace nbx {

namespace fs = boost::filesystem;

namespace {

// Core writes only names of its own.
files::Access own_file(const files::Access& limit) { return {files::Whose::program, limit.at_most, limit.group}; }

void log_removed(const std::vector<std::string>& removed) {
    for (const std::string& name : removed)
        log_message("Removed the temporary file of an interrupted write: " + name, 0);
}

}  // namespace

void remove_stale_replacements_at(int dir, const fs::path& target) noexcept {
    // An exception leaving a noexcept function would end the process, and building the names or
    // log lines can throw.
    try {
        log_removed(files::remove_stale_temporaries(dir, target.string()));
    } catch (...) {
        // Nothing depends on the clean-up; the write goes on without it.
    }
}

void remove_killed_writers_replacements_at(int dir) noexcept {
    try {
        log_removed(files::remove_killed_writers_temporaries(dir));
    } catch (...) {
        // Nothing depends on the clean-up.
    }
}

int open_replacement_at(int dir, const fs::path& target, int flags, fs::path& temp, const files::Access& limit) {
    files::Temporary made;
    const bool opened = files::open_temporary(dir, target.string(), own_file(limit), flags, &made);
    // Logging the removed names may change errno, so the open's error is kept here and restored
    // before returning -1.
    const int err = errno;
    try {
        log_removed(made.removed);
    } catch (...) {
    }
    if (!opened) {
        errno = err;
        return -1;
    }
    temp = made.name;
    return made.fd;
}

bool replace_with_at(int dir, int fd, const fs::path& temp, const fs::path& target) {
    const files::Replaced done = files::replace_and_close(dir, fd, temp.string(), target.string());
    if (done == files::Replaced::no) return false;
    if (done == files::Replaced::yes_folder_not_synced) {
        const std::string text = last_error_text();
        log_message("Failed to sync the folder of " + target.string() + ": " + text, 3);
    }
    return true;
}

bool write_replacement(const fs::path& target, const std::string& bytes, const files::Access& limit) {
    // Walked by the rule for links in folders others may write, the folders
    // missing on the way made, and the file replaced in the folder reached.
    files::Reached at;
    if (!files::reach(target.string(), files::LastName::keep, true, &at, nullptr)) return false;
    const bool written = write_replacement_at(at.dir, at.name, bytes, limit);
    // Closing the folder may overwrite the reason a write failed.
    const int err = errno;
    ::close(at.dir);
    errno = err;
    return written;
}

bool write_replacement_at(int dir, const fs::path& target, const std::string& bytes, const files::Access& limit) {
    fs::path temp;
    const int fd = open_replacement_at(dir, target, 0, temp, limit);
    if (fd < 0) return false;
    size_t done = 0;
    // A write may take only part: of 10000 bytes, if 4096 go first, the next call starts at offset
    // 4096 with 5904 left. Empty input skips the loop and gives an empty file.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A zero return sets no errno, so the caller gets EIO.
            if (n == 0) errno = EIO;
            files::discard_temporary(dir, fd, temp.string());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) {
        files::discard_temporary(dir, fd, temp.string());
        return false;
    }
    if (replace_with_at(dir, fd, temp, target)) return true;
    // The descriptor is already closed by replace_with_at; closing its number again could hit a
    // file another thread just opened.
    files::discard_temporary(dir, -1, temp.string());
    return false;
}

std::string replaced_name(const std::string& name) { return files::target_of_temporary(name); }

}  // namespace nbx
