#include "Core/io/folder/cache_folder_claim.h"

#include "Core/io/folder/held_folder.h"
#include "Core/io/simulation_cache.h"

namespace nbx {

CacheFolderClaim::~CacheFolderClaim() { release(); }

FolderLock::Result CacheFolderClaim::claim(const std::shared_ptr<SimulationCache>& cache) {
    release();
    const FolderLock::Result result = lock_.try_lock(cache->cache_dir());
    if (result == FolderLock::Result::busy) return result;
    cache->hold_folder(result == FolderLock::Result::locked ? lock_.folder()
                                                            : HeldFolder::open(cache->cache_dir()));
    cache_ = cache;
    return result;
}

void CacheFolderClaim::release() noexcept {
    if (cache_) cache_->hold_folder(nullptr);
    cache_.reset();
    lock_.unlock();
}

}  // namespace nbx
