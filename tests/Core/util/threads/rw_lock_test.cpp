#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Core/util/threads/rw_lock.h"

struct RWLockProbe {
    RWLock& lock;
    size_t queued() {
        std::lock_guard<std::mutex> g(lock.mutex_);
        return lock.waiters_.size();
    }
    int64_t readers() {
        std::lock_guard<std::mutex> g(lock.mutex_);
        return lock.readers_;
    }
    bool write_held() {
        std::lock_guard<std::mutex> g(lock.mutex_);
        return lock.writer_ != 0;
    }
};

namespace {

using namespace std::chrono_literals;

// Waits for a condition that another thread makes true. A broken hand-over
// shows as a hang, so give up after a while instead of blocking the suite.
template <class Pred>
bool eventually(Pred pred) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(100us);
    }
    return true;
}

// A thread that takes the lock in one mode, reports that it holds it, and
// unlocks when told to.
class Holder {
public:
    Holder(RWLock& lock, bool write) : thread_([this, &lock, write] {
        write ? lock.lock_write() : lock.lock_read();
        in_ = true;
        while (!release_) std::this_thread::sleep_for(50us);
        lock.unlock();
        out_ = true;
    }) {}
    ~Holder() {
        release_ = true;
        thread_.join();
    }
    bool in() const { return in_; }
    void release_and_wait() {
        release_ = true;
        ASSERT_TRUE(eventually([this] { return out_.load(); }));
    }

private:
    std::atomic<bool> in_{false}, release_{false}, out_{false};
    std::thread thread_;
};

std::string unlock_error(RWLock& lock) {
    try {
        lock.unlock();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(RWLock, TryLockWriteOnFreeAndHeldLock) {
    RWLock lock;
    RWLockProbe probe{lock};
    ASSERT_TRUE(lock.try_lock_write());
    std::thread([&] { EXPECT_FALSE(lock.try_lock_write()); }).join();
    lock.unlock();
    std::thread([&] {
        EXPECT_TRUE(lock.try_lock_write());
        lock.unlock();
    }).join();

    // Readers only: refused, and nothing queued.
    lock.lock_read();
    std::thread([&] { EXPECT_FALSE(lock.try_lock_write()); }).join();
    EXPECT_EQ(probe.queued(), 0u);
    lock.unlock();
    EXPECT_EQ(probe.readers(), 0);
}

TEST(RWLock, QueuedWaitersAreServedInOrder) {
    RWLock lock;
    RWLockProbe probe{lock};
    lock.lock_write();  // W

    Holder r1(lock, false);
    ASSERT_TRUE(eventually([&] { return probe.queued() == 1; }));
    Holder w2(lock, true);
    ASSERT_TRUE(eventually([&] { return probe.queued() == 2; }));
    Holder r2(lock, false);
    ASSERT_TRUE(eventually([&] { return probe.queued() == 3; }));

    lock.unlock();  // hands over to R1 only
    EXPECT_EQ(probe.readers(), 1);
    EXPECT_EQ(probe.queued(), 2u);
    ASSERT_TRUE(eventually([&] { return r1.in(); }));

    Holder r3(lock, false);  // enters past the queued writer
    ASSERT_TRUE(eventually([&] { return r3.in(); }));
    EXPECT_EQ(probe.readers(), 2);

    r1.release_and_wait();
    EXPECT_FALSE(w2.in());
    EXPECT_EQ(probe.queued(), 2u);
    r3.release_and_wait();
    ASSERT_TRUE(eventually([&] { return w2.in(); }));
    EXPECT_FALSE(r2.in());
    EXPECT_EQ(probe.queued(), 1u);

    w2.release_and_wait();
    ASSERT_TRUE(eventually([&] { return r2.in(); }));
    r2.release_and_wait();
    EXPECT_EQ(probe.readers(), 0);
    EXPECT_FALSE(probe.write_held());
}

TEST(RWLock, WriterWaitsForEveryReader) {
    RWLock lock;
    RWLockProbe probe{lock};
    Holder a(lock, false), b(lock, false);
    ASSERT_TRUE(eventually([&] { return a.in() && b.in(); }));
    Holder w(lock, true);
    ASSERT_TRUE(eventually([&] { return probe.queued() == 1; }));
    a.release_and_wait();
    EXPECT_FALSE(w.in());
    b.release_and_wait();
    ASSERT_TRUE(eventually([&] { return w.in(); }));
}

// Readers woken by a hand-over count as holders at once: a writer arriving
// before they run must neither take the lock nor strand them.
TEST(RWLock, WriterCannotSlipInAfterHandOverToReaders) {
    RWLock lock;
    RWLockProbe probe{lock};
    lock.lock_write();
    Holder r1(lock, false), r2(lock, false);
    ASSERT_TRUE(eventually([&] { return probe.queued() == 2; }));
    lock.unlock();
    EXPECT_FALSE(lock.try_lock_write());
    ASSERT_TRUE(eventually([&] { return r1.in() && r2.in(); }));
    r1.release_and_wait();
    r2.release_and_wait();
    EXPECT_TRUE(lock.try_lock_write());
    lock.unlock();
}

TEST(RWLock, MisuseIsRefusedAndChangesNothing) {
    RWLock lock;
    RWLockProbe probe{lock};
    EXPECT_EQ(unlock_error(lock), "Read lock/unlock mismatch");

    lock.lock_write();
    std::string from_other;
    std::thread([&] { from_other = unlock_error(lock); }).join();
    EXPECT_EQ(from_other, "This thread does not hold the lock in write mode");
    EXPECT_TRUE(probe.write_held());
    std::thread([&] { EXPECT_FALSE(lock.try_lock_write()); }).join();
    lock.unlock();
    EXPECT_EQ(unlock_error(lock), "Read lock/unlock mismatch");
}

// Eight threads mix the three ways of taking the lock. Every write bumps a
// plain counter that readers also read, so a hold that is not exclusive
// shows up as a data race under ThreadSanitizer or as a wrong total.
TEST(RWLock, StressMixedOperations) {
    constexpr int kThreads = 8;
    const int per_thread = std::getenv("NBX_RWLOCK_STRESS_OPS")
                               ? std::atoi(std::getenv("NBX_RWLOCK_STRESS_OPS")) / kThreads
                               : 25000;
    RWLock lock;
    std::atomic<int> readers_in{0}, writers_in{0};
    std::atomic<bool> exclusive_broken{false};
    std::atomic<int64_t> writes{0};
    int64_t counter = 0;

    auto work = [&](unsigned seed) {
        std::minstd_rand rng(seed);
        int64_t seen = 0;
        for (int i = 0; i < per_thread; ++i) {
            const unsigned pick = rng() % 8;
            if (pick < 5) {
                lock.lock_read();
                readers_in.fetch_add(1);
                if (writers_in.load() != 0) exclusive_broken = true;
                seen += counter;
                readers_in.fetch_sub(1);
                lock.unlock();
                continue;
            }
            if (pick < 7) {
                lock.lock_write();
            } else if (!lock.try_lock_write()) {
                continue;
            }
            if (writers_in.fetch_add(1) != 0 || readers_in.load() != 0) exclusive_broken = true;
            ++counter;
            writes.fetch_add(1, std::memory_order_relaxed);
            writers_in.fetch_sub(1);
            lock.unlock();
        }
        return seen;
    };

    auto run = std::async(std::launch::async, [&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] { work(1234u + static_cast<unsigned>(t)); });
        for (auto& th : threads) th.join();
    });
    if (run.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
        std::fputs("RWLock stress run hangs\n", stderr);
        std::_Exit(3);  // the stuck threads cannot be joined
    }
    EXPECT_FALSE(exclusive_broken);
    EXPECT_EQ(counter, writes.load());
    EXPECT_GT(writes.load(), 0);
}
