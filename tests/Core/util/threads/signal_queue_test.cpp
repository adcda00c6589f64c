/*
 * Checks a queue that takes closures from threads and runs them, in push order, on the thread that
 * calls process(). The fixture installs a wake-up hook that only counts, so a test can tell a
 * request for processing from the processing itself. Local queues serve for order, ownership,
 * re-entry and exceptions, and instance() for creation and release of the shared one. The hook
 * belongs to no single queue, so every test sets it afresh and takes it away at the end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Core/util/threads/signal_queue.h"

using namespace nbx;

namespace {

// Atomic because the hook runs inside push(), on whichever thread is pushing.
std::atomic<int> g_wakeups{0};
void count_wakeup() { ++g_wakeups; }

class SignalQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_wakeups = 0;
        set_main_thread_wakeup(&count_wakeup);
    }
    void TearDown() override { set_main_thread_wakeup(nullptr); }
};

}  // namespace

TEST_F(SignalQueueTest, PushesFromThreadsRunInOrderOnTheProcessingThread) {
    SignalQueue q;
    constexpr int kThreads = 3, kEach = 500;
    std::vector<std::pair<int, int>> ran;  // (thread, index), main thread only
    std::vector<std::thread::id> ran_on;
    std::vector<std::thread> pushers;
    for (int t = 0; t < kThreads; ++t) {
        pushers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                q.push([&, t, i] {
                    // No lock is needed: the closures run in process() below, after the pushers
                    // are joined.
                    ran.emplace_back(t, i);
                    ran_on.push_back(std::this_thread::get_id());
                });
            }
        });
    }
    for (auto& p : pushers) p.join();
    // One wake-up for each push, not one for a batch: 3 * 500 = 1500.
    EXPECT_EQ(g_wakeups, kThreads * kEach);

    q.process();
    ASSERT_EQ(ran.size(), size_t(kThreads * kEach));
    std::vector<int> next(kThreads, 0);
    // Only the order within one pusher is fixed; the threads may interleave freely. next[t] is the
    // index due from thread t, so a lost, doubled or swapped closure fails.
    for (const auto& [t, i] : ran) EXPECT_EQ(i, next[t]++) << "thread " << t;
    for (const auto& id : ran_on) EXPECT_EQ(id, std::this_thread::get_id());

    ran.clear();
    q.process();  // each closure runs once
    EXPECT_TRUE(ran.empty());
}

TEST_F(SignalQueueTest, PushTakesTheClosureOver) {
    SignalQueue q;
    auto token = std::make_shared<int>(1);
    std::function<void()> f = [token] {};
    q.push(std::move(f));
    EXPECT_FALSE(f);
    // The owners are `token` and the queued closure; a copy made on the way in would give 3.
    EXPECT_EQ(token.use_count(), 2);
    q.process();
    EXPECT_EQ(token.use_count(), 1);  // destroyed after it ran
}

TEST_F(SignalQueueTest, ClosuresPushedOrProcessingFromInsideRunInTheSameCall) {
    SignalQueue q;
    std::string order;
    q.push([&] {
        order += 'a';
        q.push([&] { order += 'c'; });
        q.process();  // re-entrant: returns at once
        order += 'A';
    });
    q.push([&] { order += 'b'; });
    q.process();
    // c was queued behind b, and the nested process() ran neither. Had it run them, the order
    // would be "abcA".
    EXPECT_EQ(order, "aAbc");
}

TEST_F(SignalQueueTest, ThrowingClosureLeavesTheRestQueued) {
    SignalQueue q;
    std::string order;
    q.push([&] { order += 'a'; });
    q.push([] { throw std::runtime_error("boom"); });
    q.push([&] { order += 'b'; });
    q.push(std::function<void()>());
    q.push([&] { order += 'c'; });

    EXPECT_THROW(q.process(), std::runtime_error);
    EXPECT_EQ(order, "a");
    // The throwing closure is already off the queue, so this call runs b and then fails on the
    // empty function.
    EXPECT_THROW(q.process(), std::bad_function_call);  // flag was cleared
    EXPECT_EQ(order, "ab");
    q.process();
    EXPECT_EQ(order, "abc");
}

// The hook runs after the queue's mutex is released: a wake-up that processes
// at once (as a synchronous event loop would) must not deadlock.
TEST_F(SignalQueueTest, WakeupComesAfterTheMutexIsReleased) {
    set_main_thread_wakeup([] { SignalQueue::instance()->process(); });
    int ran = 0;
    SignalQueue::instance()->push([&] { ++ran; });
    EXPECT_EQ(ran, 1);
}

TEST_F(SignalQueueTest, WithoutWakeupClosuresWaitForTheNextProcess) {
    set_main_thread_wakeup(nullptr);
    SignalQueue q;
    int ran = 0;
    q.push([&] { ++ran; });
    EXPECT_EQ(g_wakeups, 0);
    EXPECT_EQ(ran, 0);
    q.process();
    EXPECT_EQ(ran, 1);
}

TEST_F(SignalQueueTest, FirstUseFromManyThreadsMakesOneQueue) {
    // Drops a queue left by an earlier test, so that the threads really compete to make the first
    // one.
    SignalQueue::release_instance();
    std::vector<SignalQueue*> seen(8);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < seen.size(); ++t)
        threads.emplace_back([&, t] { seen[t] = SignalQueue::instance(); });
    for (auto& th : threads) th.join();
    EXPECT_EQ(std::set<SignalQueue*>(seen.begin(), seen.end()).size(), 1u);
    EXPECT_EQ(seen[0], SignalQueue::instance());
}

TEST_F(SignalQueueTest, ReleaseDropsPendingAndLatePushes) {
    SignalQueue* old = SignalQueue::instance();
    auto token = std::make_shared<int>(1);
    int ran = 0;
    old->push([&ran, token] { ++ran; });
    // `old` is still called and compared below, so the released object has to stay alive.
    SignalQueue::release_instance();
    EXPECT_EQ(token.use_count(), 1);  // destroyed unrun

    // A late pusher still holding the released queue: dropped, not posted.
    g_wakeups = 0;
    old->push([&ran] { ++ran; });
    EXPECT_EQ(g_wakeups, 0);
    old->process();
    EXPECT_EQ(ran, 0);

    SignalQueue* fresh = SignalQueue::instance();
    EXPECT_NE(fresh, old);
    fresh->push([&ran] { ++ran; });
    fresh->process();
    EXPECT_EQ(ran, 1);
}
