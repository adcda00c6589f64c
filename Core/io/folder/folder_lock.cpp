/*
 * Takes a run's hold on a folder in two steps: it opens the folder, then locks a file inside it
 * through that descriptor, so both belong to the same folder even if the path changes meanwhile.
 * The lock's descriptor, the open folder and the path are stored only once both steps succeed. The
 * text functions compare the open folder and the lock file's name with what was taken, to tell a
 * run why the folder is no longer its own.
 */
#include "Core/io/folder/folder_lock.h"

#include <cerrno>

#include "Core/io/cache_file.h"
#include "Core/util/common/exception.h"
#include "nbxfiles/lock_file.h"
#include "nbxfiles/locked_folder.h"

namespace nbx {

FolderLock::~FolderLock() { unlock(); }

FolderLock::Result FolderLock::try_lock(const boost::filesystem::path& folder, std::string* refused) {
    unlock();
    std::string link;
    std::shared_ptr<const HeldFolder> opened = HeldFolder::open(folder, &link);
    if (!opened) {
        // An empty link text means that no link was refused, so the reason is the system's and is
        // left in errno for the caller.
        if (link.empty()) return Result::unavailable;
        if (refused) *refused = link;
        return Result::refused;
    }
    int fd = -1;
    std::string what;
    // Every return from this switch drops `opened`, which closes the folder, and leaves fd_ at -1,
    // so held() stays false.
    switch (files::take_lock_file(opened->fd(), kFileName, &fd, &what)) {
        case files::LockTaken::held:
            break;
        case files::LockTaken::busy:
            return Result::busy;
        case files::LockTaken::unavailable:
            return Result::unavailable;
        case files::LockTaken::refused:
            if (refused) {
                *refused = quoted_path(folder / kFileName) + " is " + what +
                           ", not the lock file of a run of this user's: it is not opened";
                // Another user's keeps every run out of the folder: they
                // alone may remove it where others may write the folder.
                if (!others_file_text(*opened, kFileName).empty())
                    *refused += "; ask them to remove it, or use a cache folder of your own";
            }
            return Result::refused;
    }
    fd_ = fd;
    folder_ = std::move(opened);
    path_ = folder;
    return Result::locked;
}

std::string FolderLock::lost_text() const { return held() ? lost_lock_text(*folder_, fd_) : std::string(); }

std::string lost_lock_text(const HeldFolder& folder, int lock_file) {
    // The run let the folder go itself as it ended: nothing was taken from it.
    if (files::folder_let_go(folder.fd()))
        return "The run that held the cache folder " + quoted_path(folder.path()) +
               " has ended and let it go: it writes nothing more there";
    // Asked only after the let-go test above: a normal release removes the lock file too, and
    // would otherwise read as a loss.
    if (lock_file < 0 || files::lock_file_named(folder.fd(), lock_file, FolderLock::kFileName)) return std::string();
    if (!folder.at_path()) return folder_gone_text(folder.path(), "run held it");
    return "The run's lock file " + quoted_path(folder.path() / FolderLock::kFileName) +
           " was removed or replaced while the run held the folder: another run may have written into the "
           "folder meanwhile, so its frames are not this run's alone (leave the lock file alone while a run "
           "goes on, and run this one again)";
}

std::string refused_change_text(const HeldFolder& folder) {
    // Saved first because the calls below may change errno, and put back for callers that still
    // test it.
    const int err = errno;
    const std::string system = last_error_text();
    std::string lost = lost_lock_text(folder, folder.lock_file());
    errno = err;
    return lost.empty() ? system : lost;
}

std::string folder_gone_text(const boost::filesystem::path& folder, const std::string& use) {
    return "The cache folder " + quoted_path(folder) + " is gone (renamed or removed while the " + use + ")";
}

std::shared_ptr<const HeldFolder> FolderLock::folder() const {
    // Null also when the reopening or the copy of fd_ fails although the lock is held;
    // CacheFolderClaim::claim then unlocks and refuses.
    return held() ? HeldFolder::open_same(folder_->fd(), path_, fd_) : nullptr;
}

void FolderLock::unlock() noexcept {
    if (fd_ < 0) return;
    // The file goes while it is locked, then the lock with its descriptor.
    files::release_lock_file(folder_->fd(), fd_, kFileName);
    // With -1 a second unlock(), such as the destructor's, does nothing.
    fd_ = -1;
    folder_.reset();
}

}  // namespace nbx
