#pragma once
// The process-wide registry of cache directories: one shared
// SimulationCache per directory, so that every user of a directory (the
// containers of all open scenes, a running simulation, the renderer-facing
// API, the cache-list interface) shares one sequence cache, one eviction
// thread and one in-memory copy of each frame.
//
// Two paths name the same cache when they are equal after lexical
// normalisation ("a/./b" and "a/c/../b" are "a/b"); no file-system access,
// no case folding, no resolution of links.
//
// Lock order of the frame cache: the registry's mutex, then a sequence
// cache's mutex, then an entry's lock.
#include <memory>
#include <mutex>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "Core/io/simulation_cache.h"

namespace nbx {

class CacheHive {
public:
    // The process-wide hive, made on first use (exactly once, whatever the
    // threads).
    static std::shared_ptr<CacheHive> instance();
    // Empties the process-wide reference (application exit). The hive and
    // its caches live on with their other holders; a later instance() makes
    // a new, empty hive.
    static void release_instance();

    // The cache of the directory, made, set to the directory (as given) and
    // registered when there is none. Never empty; an exception while making
    // the cache passes to the caller and registers nothing. `timings` apply
    // only to a cache made here; a registered directory keeps its own.
    std::shared_ptr<SimulationCache> get_cache(const boost::filesystem::path& dir,
                                               const SimulationCache::Timings& timings = {});
    // Unregisters every cache of the directory; holders keep theirs.
    void remove_cache(const boost::filesystem::path& dir);

private:
    std::vector<std::shared_ptr<SimulationCache>> caches_;
    std::mutex mutex_;
};

}  // namespace nbx
