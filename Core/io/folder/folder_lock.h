#pragma once
// An advisory lock on a folder itself, held by the run that writes into it.
//
// The lock is taken on the folder, not on a file inside it, so the folder's
// layout stays as it is (no extra file for other tools to trip over) and
// "CacheLock.lck" keeps its own meaning: the user's switch that keeps runs
// out of a folder. The lock goes with the holder: a process that ends, even
// killed, releases it, so a crash never leaves a folder locked for good.
// Two holders conflict also within one process.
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
        refused,      // a link on the way is not followed (HeldFolder::open): nothing is held
    };

    FolderLock() = default;
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    // Takes the folder without waiting, releasing any folder held before.
    // The folder is reached as HeldFolder::open reaches it; `refused` names
    // the link that was not followed.
    Result try_lock(const boost::filesystem::path& folder, std::string* refused = nullptr);
    void unlock() noexcept;
    bool held() const { return fd_ >= 0; }
    // The locked folder itself, open for the holder's files (null when
    // nothing is held): it stays the folder the lock is on whatever its
    // path comes to name. Holding it does not hold the lock.
    std::shared_ptr<const HeldFolder> folder() const;

private:
    int fd_ = -1;
    boost::filesystem::path path_;
};

}  // namespace nbx
