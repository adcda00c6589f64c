#pragma once
// A cache folder a run takes for its length: locked, so that no other run
// writes into it meanwhile, and held open by its cache, so that the run's
// frames, temporaries and restart state reach only this folder, whatever
// its path comes to name (the folder removed or renamed and another made in
// its place, which another run may then take).
#include <memory>
#include <string>

#include "Core/io/folder/folder_lock.h"

namespace nbx {

class SimulationCache;

class CacheFolderClaim {
public:
    CacheFolderClaim() = default;
    ~CacheFolderClaim();
    CacheFolderClaim(const CacheFolderClaim&) = delete;
    CacheFolderClaim& operator=(const CacheFolderClaim&) = delete;

    // Takes the cache's folder without waiting, releasing any folder claimed
    // before. `busy`: another run has it, and nothing is claimed. `refused`:
    // the folder cannot be held, and nothing is claimed; `why` says why (a
    // link on the way that is not followed, named with its owner, or the
    // system's reason: the folder renamed or removed since it was looked
    // at). `unavailable`: the folder cannot be locked (a file system without
    // locks, ENOLCK); it is claimed all the same, held open but without the
    // guard against a second run, and `why` is the system's reason. Whatever
    // is claimed, the cache holds. A folder locked is cleared of the
    // temporaries killed writers left there, of this user's own
    // (files::remove_killed_writers_temporaries).
    FolderLock::Result claim(const std::shared_ptr<SimulationCache>& cache, std::string* why = nullptr);
    // The cache stops holding the folder, then the lock goes.
    void release() noexcept;
    // Why the folder claimed is no longer the run's alone (FolderLock::
    // lost_text); empty while it is, or when nothing is locked.
    std::string lost_text() const { return lock_.lost_text(); }

private:
    FolderLock lock_;
    std::shared_ptr<SimulationCache> cache_;
};

}  // namespace nbx
