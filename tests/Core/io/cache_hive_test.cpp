/*
 * Checks that a hive hands out one shared cache per directory, for paths spelled differently and
 * for threads asking at once. Removing a cache or releasing the process-wide hive only drops the
 * hive's hold: shared pointers kept by the tests still work, and the next request makes a new
 * object.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <memory>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "Core/io/cache_hive.h"
#include "tests/support/test_env.h"

using namespace nbx;
using namespace nbx::test;
namespace fs = boost::filesystem;

TEST(CacheHive, OneCachePerLexicallyNormalDirectory) {
    CacheHive hive;
    auto a = hive.get_cache("a/./b");
    EXPECT_EQ(hive.get_cache("a/c/../b"), a);
    EXPECT_EQ(hive.get_cache("a/b"), a);
    EXPECT_EQ(a->cache_dir(), fs::path("a/./b"));  // kept as first asked for

    auto d = hive.get_cache("D:/caches/a");
    EXPECT_EQ(hive.get_cache("D:/caches/./a"), d);
    EXPECT_EQ(hive.get_cache("D:/caches/b/../a"), d);
    EXPECT_NE(hive.get_cache("D:/Caches/a"), d);  // no case folding

    // Removing a directory that was never asked for leaves the other entries alone.
    hive.remove_cache("never/registered");
    EXPECT_EQ(hive.get_cache("a/b"), a);
    hive.remove_cache("a/c/../b");
    auto fresh = hive.get_cache("a/b");
    // The old cache is still held by a, so the new one can't have been given its address and the
    // pointers must differ.
    EXPECT_NE(fresh, a);
    // The old holder keeps a working cache.
    EXPECT_TRUE(a->sequence_cache().get(1).element());
}

TEST(CacheHive, ConcurrentFirstRequestsShareOneHiveAndOneCache) {
    // Drops any instance made earlier in this process, so the threads below race to create it.
    CacheHive::release_instance();
    const fs::path dir = make_temp_dir();
    constexpr int kThreads = 8;
    std::vector<std::shared_ptr<CacheHive>> hives(kThreads);
    std::vector<std::shared_ptr<SimulationCache>> caches(kThreads);
    // Holds each thread until all 8 have arrived, so that their first requests overlap.
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            // Each thread writes only its own slot of vectors sized beforehand, so the results
            // need no lock.
            hives[i] = CacheHive::instance();
            caches[i] = hives[i]->get_cache(dir);
        });
    for (auto& t : threads) t.join();
    for (int i = 1; i < kThreads; ++i) {
        EXPECT_EQ(hives[i], hives[0]);
        EXPECT_EQ(caches[i], caches[0]);
    }

    // After the process-wide reference goes, a new and empty hive; caches
    // held from the old one keep working.
    CacheHive::release_instance();
    auto hive = CacheHive::instance();
    EXPECT_NE(hive, hives[0]);
    EXPECT_NE(hive->get_cache(dir), caches[0]);
    EXPECT_EQ(caches[0]->cache_dir(), dir);
    EXPECT_TRUE(caches[0]->sequence_cache().get(3).element());
}
