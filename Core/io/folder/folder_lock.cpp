#include "Core/io/folder/folder_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace nbx {

FolderLock::~FolderLock() { unlock(); }

FolderLock::Result FolderLock::try_lock(const boost::filesystem::path& folder, std::string* refused) {
    unlock();
    std::string link;
    const std::shared_ptr<const HeldFolder> opened = HeldFolder::open(folder, &link);
    if (!opened) {
        if (link.empty()) return Result::unavailable;
        if (refused) *refused = link;
        return Result::refused;
    }
    // A descriptor of the lock's own, which nothing else shares.
    const int fd = ::openat(opened->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Result::unavailable;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        return err == EWOULDBLOCK ? Result::busy : Result::unavailable;
    }
    fd_ = fd;
    path_ = folder;
    return Result::locked;
}

std::shared_ptr<const HeldFolder> FolderLock::folder() const {
    return held() ? HeldFolder::open_same(fd_, path_) : nullptr;
}

void FolderLock::unlock() noexcept {
    if (fd_ < 0) return;
    ::close(fd_);  // closing the only descriptor releases the lock
    fd_ = -1;
}

}  // namespace nbx
