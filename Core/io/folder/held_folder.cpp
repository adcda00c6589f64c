/*
 * Turns folder paths into open descriptors, each owned by an object that closes it, so that later
 * file calls start from the descriptor and not from the path. Opening by path goes through the
 * files library's rule for links, while open_same starts from a folder already open and can tie
 * the new object to a run's lock file. The remaining functions check whether the path still leads
 * to the held folder and whether an entry in it is another user's.
 */
#include "Core/io/folder/held_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Core/io/cache_file.h"
#include "Core/io/folder/folder_lock.h"
#include "nbxfiles/locked_folder.h"
#include "nbxfiles/own_file.h"
#include "nbxfiles/path_walk.h"

namespace nbx {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// `refused` is written only when a link was the cause, so a caller that finds it still empty knows
// to look at errno, as FolderLock::try_lock does.
int open_by_rule(const boost::filesystem::path& path, bool make, std::string* refused) {
    files::RefusedLink link;
    const int fd = files::open_folder(path.string(), make, &link);
    if (fd < 0 && refused && !link.path.empty()) *refused = files::refused_link_text(link);
    return fd;
}

}  // namespace

HeldFolder::HeldFolder(int fd, const boost::filesystem::path& path) : fd_(fd), path_(path) {}

HeldFolder::~HeldFolder() {
    // Untied while fd_ is still open: after the close the system may give the same number to
    // another folder. The lock file's copy is closed last, since the tie was made with it.
    if (lock_file_ >= 0) files::untie_folder(fd_);
    ::close(fd_);
    if (lock_file_ >= 0) ::close(lock_file_);
}

std::shared_ptr<const HeldFolder> HeldFolder::open(const boost::filesystem::path& path, std::string* refused) {
    const int fd = open_by_rule(path, false, refused);
    if (fd < 0) return nullptr;
    return std::shared_ptr<const HeldFolder>(new HeldFolder(fd, path));
}

std::shared_ptr<const HeldFolder> HeldFolder::make(const boost::filesystem::path& path, std::string* refused) {
    const int fd = open_by_rule(path, true, refused);
    if (fd < 0) return nullptr;
    return std::shared_ptr<const HeldFolder>(new HeldFolder(fd, path));
}

std::shared_ptr<const HeldFolder> HeldFolder::open_same(int folder, const boost::filesystem::path& path,
                                                        int lock_file) {
    // Opening "." from the descriptor never looks at `path`, so a folder renamed since is still
    // the one reached.
    const int fd = ::openat(folder, ".", kFolderFlags);
    if (fd < 0) return nullptr;
    std::shared_ptr<HeldFolder> held(new HeldFolder(fd, path));
    // A copy of the descriptor, not a new open: it is the lock's own file,
    // whatever its name holds by now.
    if (lock_file >= 0) {
        const int copy = ::fcntl(lock_file, F_DUPFD_CLOEXEC, 0);
        // lock_file_ is still -1 here, so the destructor of `held` closes the folder and has
        // nothing to untie.
        if (copy < 0) return nullptr;
        // Every change the files library makes in the folder through this
        // object asks the lock file first: a run whose lock file went
        // changes nothing more in it, whoever calls.
        held->lock_file_ = copy;
        files::tie_folder_to_lock(fd, copy, FolderLock::kFileName);
    }
    return held;
}

bool HeldFolder::at_path() const {
    struct stat held, named;
    if (::fstat(fd_, &held) != 0 || ::stat(path_.c_str(), &named) != 0) return false;
    // Inode numbers repeat across file systems, so the device must match as well. stat follows
    // links, so a path that leads here through a link still counts.
    return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

std::shared_ptr<const HeldFolder> HeldFolder::of_file(const boost::filesystem::path& file, std::string* refused) {
    const boost::filesystem::path folder = file.parent_path();
    // A bare "a.bcf" has an empty parent path, which becomes "."; "out/a.bcf" gives "out".
    return open(folder.empty() ? boost::filesystem::path(".") : folder, refused);
}

FileAt file_at(const HeldFolder& folder, const boost::filesystem::path& path) {
    return {folder.fd(), path.filename().string()};
}

std::string others_entry_text(const HeldFolder& folder, const boost::filesystem::path& path) {
    const FileAt at = file_at(folder, path);
    struct stat st;
    // The link itself is examined, not its target, so its own owner counts. Any failed lookup
    // gives an empty text, not only a missing name.
    if (::fstatat(at.dir, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid == ::geteuid())
        return std::string();
    const char* what = S_ISREG(st.st_mode)   ? "a file"
                       : S_ISDIR(st.st_mode) ? "a folder"
                       : S_ISLNK(st.st_mode) ? "a link"
                                             : "an entry";
    return std::string(what) + " of " + files::user_text(st.st_uid);
}

std::string others_file_text(const HeldFolder& folder, const boost::filesystem::path& path) {
    const std::string whose = others_entry_text(folder, path);
    if (whose.empty()) return whose;
    return quoted_path(folder.path() / file_at(folder, path).name) + " is " + whose +
           ", which this user may not remove or replace: ask them to remove it, or use a cache folder of your own";
}

}  // namespace nbx
