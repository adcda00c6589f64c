#include "Core/io/folder/cache_folder_claim.h"

#include "Core/io/folder/held_folder.h"
#include "Core/io/simulation_cache.h"
#include "Core/util/common/exception.h"
#include "Core/util/system/replace_file.h"

namespace nbx {

CacheFolderClaim::~CacheFolderClaim() { release(); }

FolderLock::Result CacheFolderClaim::claim(const std::shared_ptr<SimulationCache>& cache, std::string* why) {
    release();
    std::string refused;
    FolderLock::Result result = lock_.try_lock(cache->cache_dir(), &refused);
    if (result == FolderLock::Result::busy) return result;
    std::shared_ptr<const HeldFolder> folder = lock_.folder();
    // A folder that cannot be locked (a file system without locks) is held
    // all the same. One that cannot be held is not claimed: its files would
    // be reached by path, in whatever its name comes to name next (the
    // folder renamed away and a link planted in its place).
    const std::string unlocked = last_error_text();
    if (result == FolderLock::Result::unavailable && refused.empty()) {
        folder = HeldFolder::open(cache->cache_dir(), &refused);
        if (folder && why) *why = unlocked;
    }
    if (!folder) {
        const std::string reason = refused.empty() ? "it cannot be opened (" + last_error_text() + ")" : refused;
        lock_.unlock();
        if (why) *why = reason;
        return FolderLock::Result::refused;
    }
    cache->hold_folder(folder);
    cache_ = cache;
    // Only the lock's holder writes into the folder: a temporary of the
    // program's whose writer is gone is one a run killed as it wrote left
    // (the last restart state of a shot that is finished, which no later
    // write replaces), and the holder takes it away.
    if (result == FolderLock::Result::locked) remove_killed_writers_replacements_at(folder->fd());
    return result;
}

void CacheFolderClaim::release() noexcept {
    if (cache_) cache_->hold_folder(nullptr);
    cache_.reset();
    lock_.unlock();
}

}  // namespace nbx
