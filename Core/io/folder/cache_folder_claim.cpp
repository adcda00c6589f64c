#include "Core/io/folder/cache_folder_claim.h"

#include "Core/io/folder/held_folder.h"
#include "Core/io/simulation_cache.h"

namespace nbx {

CacheFolderClaim::~CacheFolderClaim() { release(); }

FolderLock::Result CacheFolderClaim::claim(const std::shared_ptr<SimulationCache>& cache, std::string* why) {
    release();
    const FolderLock::Result result = lock_.try_lock(cache->cache_dir(), why);
    if (result == FolderLock::Result::busy || result == FolderLock::Result::refused) return result;
    std::shared_ptr<const HeldFolder> folder = lock_.folder();
    if (result != FolderLock::Result::locked) {
        std::string link;
        folder = HeldFolder::open(cache->cache_dir(), &link);
        // Unheld, the run would reach its files by path, through that link.
        if (!link.empty()) {
            if (why) *why = link;
            return FolderLock::Result::refused;
        }
    }
    cache->hold_folder(folder);
    cache_ = cache;
    return result;
}

void CacheFolderClaim::release() noexcept {
    if (cache_) cache_->hold_folder(nullptr);
    cache_.reset();
    lock_.unlock();
}

}  // namespace nbx
