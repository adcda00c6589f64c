/*
 * Exercises the pools that lend out CPU and GPU fields: order of reuse, byte counts, foreign
 * fields, clearing, and the shared pools kept per device. The earlier tests build pools of their
 * own; the later ones go through cpu_field_pool, cuda_field_pool and for_device, whose registries
 * the fixtures empty around each test. Checks common to both field types are templates, called
 * once from the plain fixture and once from the one with emulated devices.
 */
#include "Core/util/field_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <cuda_emulation.h>

#include "Core/util/common/exception.h"
#include "tests/support/cuda_test_env.h"

using namespace nbx;

namespace {

// A pool's state at one moment. Idle fields are made minus in_use, so a release lowers only
// in_use, and clearing lowers made.
struct Counts {
    int64_t in_use, made;
    bool operator==(const Counts&) const = default;
};

template <class T>
Counts counts(const FieldPool<T>& pool) {
    Counts c{};
    pool.field_counts(c.in_use, c.made);
    return c;
}

// The process-wide pools start empty for every test and are emptied after
// it, so that a run of the whole executable in one process sees fresh ones.
template <class Base>
class PoolTestT : public Base {
protected:
    void SetUp() override {
        Base::SetUp();
        clear_field_pool_registries();
    }
    void TearDown() override {
        // Runs before the base teardown, the reverse of SetUp, so pooled GPU fields go while the
        // emulated devices are still set up.
        clear_field_pool_registries();
        Base::TearDown();
    }
};

using FieldPoolTest = PoolTestT<::testing::Test>;
using GpuFieldPoolTest = PoolTestT<test::EmulatedDevices>;

// Stack order and reuse, for both kinds of pool.
template <class T>
void check_stack_order() {
    FieldPool<T> pool;
    T* a = pool.acquire();
    EXPECT_EQ(a->dims(), (Int3{0, 0, 0}));
    EXPECT_EQ(counts(pool), (Counts{1, 1}));
    T* b = pool.acquire();
    EXPECT_NE(a, b);
    pool.release(a);
    pool.release(b);
    EXPECT_EQ(counts(pool), (Counts{0, 2}));
    // b was released last, so it comes back first and a after it; made stays at 2 because neither
    // call builds a field.
    EXPECT_EQ(pool.acquire(), b);
    EXPECT_EQ(pool.acquire(), a);
    EXPECT_EQ(counts(pool), (Counts{2, 2}));
    pool.release(a);
    pool.release(b);
}

TEST_F(FieldPoolTest, LastReleasedIsAcquiredFirst) { check_stack_order<FieldT<float>>(); }

TEST_F(GpuFieldPoolTest, LastReleasedIsAcquiredFirst) { check_stack_order<CUDAField>(); }

TEST_F(FieldPoolTest, ReusedFieldKeepsItsStorageWhateverItsSize) {
    FieldPool<FieldT<float>> pool;
    FieldT<float>* f = pool.acquire();
    f->resize(10, 10, 10);
    const float* storage = f->data();
    pool.release(f);
    FieldT<float>* again = pool.acquire();
    ASSERT_EQ(again, f);
    EXPECT_EQ(again->data(), storage);
    // The old dimensions survive the round trip, so a borrower must resize rather than expect the
    // empty field a first acquire gives.
    EXPECT_EQ(again->dims(), (Int3{10, 10, 10}));
    // With rows padded to 64 this needs 64 * 4 * 4 = 1024 elements, well within the 6400 kept from
    // the first size.
    again->resize(4, 4, 4);  // fits: no new storage
    EXPECT_EQ(again->data(), storage);
    pool.release(again);
}

TEST_F(FieldPoolTest, BytesCountLentAndIdleFields) {
    FieldPool<FieldT<float>> pool;
    FieldT<float>* lent = pool.acquire();
    FieldT<float>* idle = pool.acquire();
    pool.release(idle);
    lent->resize(10, 10, 10);  // rows padded to 64: 6400 elements
    // 64 * 10 * 10 = 6400 floats of 4 bytes make 25600; the idle field was never sized and adds
    // nothing.
    EXPECT_EQ(pool.bytes(), 25600);
    pool.release(lent);
    EXPECT_EQ(pool.bytes(), 25600);
    pool.clear();
    EXPECT_EQ(pool.bytes(), 0);
}

// The status line asks for the bytes from another thread while the
// simulation grows and frees the fields it has borrowed; the query must
// neither race with that nor make the simulation wait. Run under
// ThreadSanitizer to see a race. Every hundred resizes wait for one more
// query, so queries fall among the resizes however the threads are
// scheduled.
TEST_F(FieldPoolTest, BytesCanBeAskedWhileLentFieldsResize) {
    FieldPool<FieldT<float>> pool;
    FieldT<float>* lent = pool.acquire();
    std::atomic<bool> done{false};
    std::atomic<int64_t> queries{0};
    std::thread sim([&] {
        for (int i = 0; i < 2000; ++i) {
            // Holds at i = 0, 100, ..., 1900, which is 20 waits. Each ends only after the count
            // moves past the value just read, hence the lower bound of 20 queries checked at the
            // end.
            if (i % 100 == 0) {
                const int64_t seen = queries.load();
                while (queries.load() == seen) std::this_thread::yield();
            }
            // The width runs from 64 (i % 7 == 0) to 64 + 6 * 64 = 448, the largest size and so
            // the upper bound for the bytes below.
            lent->resize(64 + i % 7 * 64, 2, 2);
            if (i % 5 == 4) *lent = FieldT<float>();  // frees the storage
        }
        // Set only after the last resize. The main thread keeps querying until then, so the waits
        // above cannot hang.
        done = true;
    });
    while (!done) {
        const int64_t b = pool.bytes();
        // A query may see any size the field passes through, but always whole floats.
        EXPECT_EQ(b % 4, 0);
        EXPECT_LE(b, 4 * 448 * 2 * 2);
        ++queries;
    }
    sim.join();
    EXPECT_GE(queries.load(), 20);
    // Only after the join can this thread read the field itself. capacity() counts elements, hence
    // the factor of 4.
    EXPECT_EQ(pool.bytes(), 4 * lent->capacity());
    pool.release(lent);
}

// A foreign field is refused and neither pool changes; null is ignored.
template <class T>
void check_foreign_release(int line) {
    FieldPool<T> mine, other;
    T* lent_mine = mine.acquire();
    T* theirs = other.acquire();
    mine.release(nullptr);
    try {
        mine.release(theirs);
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        const std::string text = e.what();
        const std::string tail =
            "field_pool.cpp:" + std::to_string(line) + ": FATAL: releasing unknown field";
        // rfind from position 0 can match only at the start, which makes this a prefix test.
        EXPECT_EQ(text.rfind("Exception in ", 0), 0u) << text;
        // Compares the end of the text. The min keeps the unsigned subtraction from wrapping when
        // the text is shorter than the tail.
        EXPECT_EQ(text.substr(text.size() - std::min(text.size(), tail.size())), tail) << text;
    }
    EXPECT_EQ(counts(mine), (Counts{1, 1}));
    EXPECT_EQ(counts(other), (Counts{1, 1}));
    other.release(theirs);
    mine.release(lent_mine);
    EXPECT_EQ(mine.acquire(), lent_mine);  // the idle stack holds only its own field
    mine.release(lent_mine);
}

TEST_F(FieldPoolTest, ForeignFieldIsRefused) { check_foreign_release<FieldT<float>>(101); }

TEST_F(GpuFieldPoolTest, ForeignFieldIsRefused) { check_foreign_release<CUDAField>(122); }

TEST_F(FieldPoolTest, ClearDestroysIdleFieldsAndKeepsLentOnes) {
    FieldPool<FieldT<float>> pool;
    std::vector<FieldT<float>*> f;
    for (int i = 0; i < 5; ++i) f.push_back(pool.acquire());
    for (int i = 2; i < 5; ++i) pool.release(f[i]);
    pool.clear();
    // The three idle fields are gone, taking made from 5 to 2, while f[0] and f[1] remain valid
    // and can still be released.
    EXPECT_EQ(counts(pool), (Counts{2, 2}));
    pool.release(f[0]);
    pool.release(f[1]);
    EXPECT_EQ(counts(pool), (Counts{0, 2}));
    EXPECT_EQ(pool.acquire(), f[1]);
    pool.release(f[1]);
}

TEST_F(GpuFieldPoolTest, IdleFieldDropsItsArrayFormAndKeepsLinearMemory) {
    FieldPool<CUDAField> pool;
    CUDAField* linear = pool.acquire();
    CUDAField* array = pool.acquire();
    linear->resize(8, 4, 2);
    array->resize(8, 4, 2);
    // Each field is asked for one form only, linear memory here and an array next, so two
    // allocations are live.
    ASSERT_NE(linear->pitched_ptr().ptr, nullptr);
    ASSERT_NE(array->array(), nullptr);
    ASSERT_EQ(cudaemu::live_allocations(), 2u);

    pool.release(array);
    EXPECT_FALSE(array->has_array());
    EXPECT_EQ(array->bytes(), 0u);
    pool.release(linear);
    EXPECT_TRUE(linear->has_linear());
    // Only the linear memory is left: releasing the other field freed its array, though the field
    // itself stays in the pool.
    EXPECT_EQ(cudaemu::live_allocations(), 1u);
    pool.clear();
    EXPECT_EQ(cudaemu::live_allocations(), 0u);
}

TEST_F(GpuFieldPoolTest, ClearingThePoolsFreesEveryDeviceAllocation) {
    auto pool = cuda_field_pool();
    std::vector<CUDAField*> lent;
    for (int i = 0; i < 3; ++i) {
        lent.push_back(pool->acquire());
        lent.back()->resize(16, 8, 4 + i);
        ASSERT_NE(lent.back()->pitched_ptr().ptr, nullptr);
    }
    FieldT<float>* cpu = cpu_field_pool()->acquire();
    cpu->resize(4, 4, 4);
    for (CUDAField* f : lent) pool->release(f);
    cpu_field_pool()->release(cpu);
    ASSERT_EQ(cudaemu::live_allocations(), 3u);

    // Empties the pools in place, unlike clear_field_pool_registries: the pointer taken at the
    // start still reaches the pool, which now counts zero.
    clear_field_pools();
    EXPECT_EQ(cudaemu::live_allocations(), 0u);
    EXPECT_EQ(counts(*pool), (Counts{0, 0}));
    EXPECT_EQ(counts(*cpu_field_pool()), (Counts{0, 0}));
}

TEST_F(GpuFieldPoolTest, PoolsFollowTheCurrentDeviceAndKeys) {
    // A value no device has, so the checks show that the call wrote the index.
    int device = -7;
    EXPECT_EQ(cpu_field_pool(&device), FieldPool<FieldT<float>>::for_device(0));
    EXPECT_EQ(device, 0);
    EXPECT_EQ(cuda_field_pool(&device), FieldPool<CUDAField>::for_device(0));
    EXPECT_EQ(device, 0);
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    EXPECT_EQ(cuda_field_pool(&device), FieldPool<CUDAField>::for_device(1));
    EXPECT_EQ(device, 1);
    EXPECT_NE(FieldPool<CUDAField>::for_device(0), FieldPool<CUDAField>::for_device(1));

    // Clearing reaches the current device's pool only.
    auto other = FieldPool<CUDAField>::for_device(0);
    // Leaves one idle field in device 0's pool while device 1 is current; it must survive the
    // clearing.
    other->release(other->acquire());
    clear_field_pools();
    EXPECT_EQ(counts(*other), (Counts{0, 1}));
    ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
}

TEST_F(FieldPoolTest, WithoutDevicesClearingReachesThePoolOfDeviceZero) {
    // The plain fixture sets up no emulated devices, so this test configures the emulation itself
    // and resets it at the end. With no device to ask about, the index falls back to 0.
    cudaemu::configure_devices(0);
    int device = -7;
    EXPECT_EQ(cuda_field_pool(&device), FieldPool<CUDAField>::for_device(0));
    EXPECT_EQ(device, 0);
    auto pool = FieldPool<CUDAField>::for_device(0);
    pool->release(pool->acquire());
    clear_field_pools();
    EXPECT_EQ(counts(*pool), (Counts{0, 0}));
    (void)cudaGetLastError();
    cudaemu::reset();
}

TEST_F(FieldPoolTest, RegistryDropsPoolsAndStartsAfresh) {
    auto old_pool = cpu_field_pool();
    FieldT<float>* lent = old_pool->acquire();
    clear_field_pool_registries();
    auto fresh = cpu_field_pool();
    // old_pool still holds the first pool, so the new one cannot reuse its address and the
    // comparison is meaningful.
    EXPECT_NE(fresh, old_pool);
    old_pool->release(lent);  // the old pool lives while anything refers to it
    EXPECT_EQ(counts(*old_pool), (Counts{0, 1}));
    EXPECT_EQ(counts(*fresh), (Counts{0, 0}));
}

// First requests for the same devices' pools from many threads at once: one
// pool per key, and every field comes back.
TEST_F(FieldPoolTest, ConcurrentFirstUseMakesOnePoolPerDevice) {
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    // Sized before the threads start, and each thread writes only its own slot, so the vectors
    // need no lock.
    std::vector<std::shared_ptr<FieldPool<FieldT<float>>>> cpu(kThreads);
    std::vector<std::shared_ptr<FieldPool<CUDAField>>> gpu(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // A spin barrier: no thread goes on until all eight have arrived, which makes their
            // first requests collide.
            ++ready;
            while (ready.load() < kThreads) {
            }
            gpu[t] = FieldPool<CUDAField>::for_device(3);
            cpu[t] = cpu_field_pool();
            for (int i = 0; i < 200; ++i) {
                FieldT<float>* f = cpu[t]->acquire();
                f->resize(1 + t, 1, 1);
                CUDAField* g = gpu[t]->acquire();
                gpu[t]->release(g);
                cpu[t]->release(f);
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 1; t < kThreads; ++t) {
        EXPECT_EQ(cpu[t], cpu[0]);
        EXPECT_EQ(gpu[t], gpu[0]);
    }
    const Counts c = counts(*cpu[0]);
    EXPECT_EQ(c.in_use, 0);
    EXPECT_GE(c.made, 1);
    // A thread holds one CPU field at a time, so at most eight are ever lent together and no more
    // need making.
    EXPECT_LE(c.made, kThreads);
    EXPECT_EQ(counts(*gpu[0]).in_use, 0);
}

}  // namespace
