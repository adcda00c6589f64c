#pragma once
// The lock a run holds on the folder it writes into: the lock of a file
// of the run's own in the folder (nbxfiles/lock_file.h), private to its
// user and opened for writing, so that no other user can hold it against
// the run and it holds over NFS too. A lock another process takes on the
// folder itself, or on any file in it, decides nothing.
//
// The file, ".nimbrel_run.lck", is there only while a run holds the folder
// (or after a run that was killed, whose lock is free); "CacheLock.lck"
// keeps its own meaning: the user's switch that keeps runs out of a folder.
// The lock goes with the holder: a process that ends, even killed,
// releases it, so a crash never leaves a folder locked for good. Two
// holders conflict also within one process.
#include <memory>
#include <string>

#include <boost/filesystem/path.hpp>

#include "Core/io/folder/held_folder.h"

namespace nbx {

class FolderLock {
public:
    enum class Result {
        locked,       // this object holds the folder now
        busy,         // another holder has it
        unavailable,  // the folder cannot be opened or locked at all
        refused,      // a link on the way is not followed (HeldFolder::open), or the lock file's name
                      // holds something else (another user's file, a link): nothing is held
    };

    FolderLock() = default;
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    // The lock file's name in the folder.
    static constexpr const char* kFileName = ".nimbrel_run.lck";

    // Takes the folder without waiting, releasing any folder held before.
    // The folder is reached as HeldFolder::open reaches it; `refused` names
    // the link that was not followed, or what holds the lock file's name.
    Result try_lock(const boost::filesystem::path& folder, std::string* refused = nullptr);
    void unlock() noexcept;
    bool held() const { return fd_ >= 0; }
    // Why the lock held no longer keeps the folder the holder's alone: the
    // lock file's name no longer holds the file locked (removed, or
    // replaced by another file, under which a second holder may have got
    // in), in the words of a run's failure. Empty while it does, or when
    // nothing is held.
    std::string lost_text() const;
    // The locked folder itself, open for the holder's files (null when
    // nothing is held): it stays the folder the lock is on whatever its
    // path comes to name, and knows the lock file (HeldFolder::lock_file),
    // which every change made in the folder through it asks first. Holding
    // it keeps nobody else out once the lock is let go: the file goes then,
    // and the folder takes no change through it after that.
    std::shared_ptr<const HeldFolder> folder() const;

private:
    int fd_ = -1;  // the lock file's, which holds the lock
    std::shared_ptr<const HeldFolder> folder_;
    boost::filesystem::path path_;
};

// What lost_text says where `lock_file`, a run's lock file in `folder`, is
// no longer under its name there; empty while it is, or for -1. A folder
// no longer at its path is said as gone: the lock file went with it.
std::string lost_lock_text(const HeldFolder& folder, int lock_file);

// Why a write, rename or removal in `folder` failed, for a caller that
// says it: lost_lock_text where the folder's lock file went (the files
// library then refuses every change there), else the system's reason
// (errno). errno is kept.
std::string refused_change_text(const HeldFolder& folder);

// What a run says of the folder it took once that folder is no longer at
// its path: "The cache folder "…" is gone (renamed or removed while the
// <use>)".
std::string folder_gone_text(const boost::filesystem::path& folder, const std::string& use);

}  // namespace nbx
