#include "Core/io/cache_hive.h"

#include <algorithm>

namespace nbx {

namespace {

std::mutex g_hive_mutex;
std::shared_ptr<CacheHive> g_hive;

bool same_cache(const boost::filesystem::path& normal, const SimulationCache& cache) {
    return cache.cache_dir().lexically_normal() == normal;
}

}  // namespace

std::shared_ptr<CacheHive> CacheHive::instance() {
    std::lock_guard<std::mutex> lock(g_hive_mutex);
    if (!g_hive) g_hive = std::make_shared<CacheHive>();
    return g_hive;
}

void CacheHive::release_instance() {
    std::shared_ptr<CacheHive> old;
    {
        std::lock_guard<std::mutex> lock(g_hive_mutex);
        old.swap(g_hive);
    }
    // The last reference may go here, saving unsaved frames and joining
    // eviction threads: outside the mutex, so instance() is not held up.
}

std::shared_ptr<SimulationCache> CacheHive::get_cache(const boost::filesystem::path& dir,
                                                      const SimulationCache::Timings& timings) {
    std::lock_guard<std::mutex> lock(mutex_);
    const boost::filesystem::path normal = dir.lexically_normal();
    for (const auto& cache : caches_)
        if (same_cache(normal, *cache)) return cache;
    auto cache = std::make_shared<SimulationCache>(timings);
    cache->set_cache_dir(dir);
    caches_.push_back(cache);
    return cache;
}

void CacheHive::remove_cache(const boost::filesystem::path& dir) {
    std::vector<std::shared_ptr<SimulationCache>> removed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const boost::filesystem::path normal = dir.lexically_normal();
        auto keep = std::stable_partition(caches_.begin(), caches_.end(),
                                          [&](const auto& c) { return !same_cache(normal, *c); });
        removed.assign(std::make_move_iterator(keep), std::make_move_iterator(caches_.end()));
        caches_.erase(keep, caches_.end());
    }
    // A cache whose last holder was the registry stops its eviction thread
    // here, outside the registry's mutex.
}

}  // namespace nbx
