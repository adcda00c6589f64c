#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Core/io/sequence_cache.h"
#include "Core/io/write_failure_log.h"
#include "Core/util/common/exception.h"
#include "tests/Core/io/frame_test_util.h"
#include "tests/support/log_capture.h"

namespace nbx {
// Runs the eviction thread's steps on the calling thread.
struct SequenceCacheProbe {
    static void pass(SequenceCache& c) {
        c.flush_dirty();
        c.evict();
    }
};
}  // namespace nbx

using namespace nbx;
using namespace nbx::test;
using namespace std::chrono_literals;

namespace {

struct Counters {
    std::atomic<int> loads{0};
    std::atomic<int> saves{0};
    std::atomic<bool> fail_saves{false};
    std::atomic<int> failed_saves{0};
    std::atomic<int32_t> failing_frame{-1};  // a frame whose saves always fail
};

class FakeElement : public seqcache::Element {
public:
    FakeElement(int32_t n, Counters& c) : Element(n), c_(c) {}
    void load() override { c_.loads++; }
    void save() override {
        if (c_.fail_saves || number() == c_.failing_frame) {
            c_.failed_saves++;
            throw Exception("disk full", __FILE__, __LINE__, "Exception");
        }
        c_.saves++;
        dirty = false;
    }
    bool evictable() override { return !dirty; }
    int64_t memory_bytes() override { return 0; }
    std::atomic<bool> dirty{false};

private:
    Counters& c_;
};

// A cache whose thread runs a pass only when a writer wakes it (or after
// `period`), with the given idle timeout.
struct Fixture {
    explicit Fixture(int64_t timeout_ms = 3600 * 1000, int64_t period_ms = 3600 * 1000) {
        SequenceCache::Limits l;
        l.timeout_ms = timeout_ms;
        l.period_ms = period_ms;
        cache = std::make_unique<SequenceCache>(
            [this](int32_t n) { return std::make_shared<FakeElement>(n, counters); }, l);
    }
    seqcache::Handle write_dirty(int32_t n) {
        seqcache::Handle h = cache->get_for_write(n);
        static_cast<FakeElement&>(*h.element()).dirty = true;
        return h;
    }
    Counters counters;
    std::unique_ptr<SequenceCache> cache;
};

}  // namespace

// A failed load stays cached, unloaded, until a pass drops it after the
// idle timeout; the next get loads afresh.
TEST(SequenceCache, MissLoadsOnceUntilEvicted) {
    Fixture f(/*timeout_ms=*/40);
    auto first = f.cache->get(3).element();
    EXPECT_EQ(f.counters.loads, 1);
    EXPECT_EQ(f.cache->get(3).element(), first);
    const auto used = std::chrono::steady_clock::now();
    EXPECT_EQ(f.counters.loads, 1);
    SequenceCacheProbe::pass(*f.cache);
    // Within the timeout the one idle frame stays (unless a loaded machine
    // held this thread back for the whole timeout).
    if (std::chrono::steady_clock::now() - used < 40ms) {
        EXPECT_TRUE(f.cache->contains(3));
    }
    std::this_thread::sleep_for(60ms);
    SequenceCacheProbe::pass(*f.cache);
    EXPECT_FALSE(f.cache->contains(3));
    EXPECT_NE(f.cache->get(3).element(), first);
    EXPECT_EQ(f.counters.loads, 2);
}

TEST(SequenceCache, EvictionKeepsOnlyTheMostRecentIdleFrameWhileNothingElseIsHeld) {
    Fixture f;
    f.cache->get(1);
    std::this_thread::sleep_for(2ms);
    f.cache->get(2);
    SequenceCacheProbe::pass(*f.cache);
    EXPECT_FALSE(f.cache->contains(1));
    EXPECT_TRUE(f.cache->contains(2));

    f.cache->get(1);
    seqcache::Handle in_use = f.cache->get(3);
    SequenceCacheProbe::pass(*f.cache);
    EXPECT_EQ(f.cache->size(), 1u);
    EXPECT_TRUE(f.cache->contains(3));

    // Unsaved frames are saved first and then count as just used.
    in_use.reset();
    f.write_dirty(4);
    SequenceCacheProbe::pass(*f.cache);
    EXPECT_EQ(f.counters.saves, 1);
    EXPECT_EQ(f.cache->size(), 1u);
    EXPECT_TRUE(f.cache->contains(4));
}

// A reader going through the frames in order (an upres reading its source)
// trims after each: it holds the frame it reads and the one before, however
// many it reads between two timed passes.
TEST(SequenceCache, TrimmingAfterEachFrameHoldsAReaderInOrderToTwoFrames) {
    Fixture f;
    for (int32_t n = 0; n < 8; ++n) {
        seqcache::Handle reading = f.cache->get(n);
        EXPECT_LE(f.cache->size(), 2u) << n;
        reading.reset();
        std::this_thread::sleep_for(2ms);
        f.cache->trim();
        EXPECT_EQ(f.cache->size(), 1u) << n;
        EXPECT_TRUE(f.cache->contains(n)) << n;
    }
    EXPECT_EQ(f.counters.loads, 8);

    // A frame another reader holds stays, the idle ones go.
    seqcache::Handle held = f.cache->get(3);
    f.cache->get(9);
    f.cache->trim();
    EXPECT_EQ(f.cache->size(), 1u);
    EXPECT_TRUE(f.cache->contains(3));
}

// A failing save keeps the frame with its data and is tried again at the
// next pass; its reason is logged once, not once a pass.
TEST(SequenceCache, FailedSavesAreRetriedAndNeverDropTheFrame) {
    LogCapture log;
    Fixture f(3600 * 1000, /*period_ms=*/20);
    f.counters.fail_saves = true;
    f.write_dirty(5);
    ASSERT_TRUE(wait_until([&] { return f.counters.failed_saves >= 2; }, 3000ms));
    EXPECT_TRUE(f.cache->contains(5));
    f.counters.fail_saves = false;
    ASSERT_TRUE(wait_until([&] { return f.counters.saves == 1; }, 3000ms));
    f.cache.reset();  // no more passes: the log is read from here on
    // Every pass tried again, and the reason was logged once.
    ASSERT_EQ(log.errors().size(), 1u);
    EXPECT_EQ(log.errors()[0].rfind("Exception in SequenceCache::timeout_loop(): ", 0), 0u);
    EXPECT_NE(log.errors()[0].find("disk full"), std::string::npos);
}

// At the end of a run every unsaved frame is saved at once, past a frame
// that cannot be, after its reader is done; the count tells the lost ones.
TEST(SequenceCache, SavingEverythingNowReportsTheFramesThatCouldNotBeSaved) {
    LogCapture log;
    Fixture f;
    f.counters.failing_frame = 2;
    for (int32_t n : {1, 2, 3}) f.write_dirty(n);
    f.cache->get(4);  // clean: nothing to save
    seqcache::Handle reader = f.cache->get(3);
    std::thread release([&] {
        std::this_thread::sleep_for(20ms);
        reader.reset();
    });
    EXPECT_EQ(f.cache->save_unsaved(), 1);
    release.join();
    // (The writers woke the eviction thread, which may have saved some.)
    for (int32_t n : {1, 2, 3})
        EXPECT_EQ(static_cast<FakeElement&>(*f.cache->get(n).element()).dirty, n == 2) << n;
    f.cache.reset();
    // The reason is logged once: by this call, or already by an eviction pass
    // that tried the same frame first.
    int logged = 0;
    for (const std::string& e : log.errors())
        logged += e.find("disk full") != e.npos &&
                  (e.rfind("Exception in SequenceCache::save_unsaved(): ", 0) == 0 ||
                   e.rfind("Exception in SequenceCache::timeout_loop(): ", 0) == 0);
    EXPECT_EQ(logged, 1);
}

// Whether a frame needs saving is asked under a shared hold: a reader that
// keeps a saved frame (a render) does not hold up the end of a run.
TEST(SequenceCache, SavingEverythingNowDoesNotWaitForReadersOfSavedFrames) {
    Fixture f;
    f.write_dirty(1);
    EXPECT_EQ(f.cache->save_unsaved(), 0);
    seqcache::Handle reader = f.cache->get(1);
    f.cache->get(2);
    finishes_within(
        2000ms, [&] { EXPECT_EQ(f.cache->save_unsaved(), 0); }, "saving with a reader of a saved frame");
    EXPECT_EQ(f.counters.saves, 1);
}

// A writer of a new frame waits while four entries are cached and goes on
// once a pass has made room: an unsaved frame is saved, then dropped. Frames
// in use cannot be dropped: then it waits until one is released.
TEST(SequenceCache, FifthWriterWaitsUntilEvictionMakesRoom) {
    Fixture f;
    std::vector<seqcache::Handle> readers;
    for (int n = 10; n < 13; ++n) readers.push_back(f.cache->get(n));
    f.write_dirty(0);
    finishes_within(
        5000ms, [&] { f.cache->get_for_write(20); }, "fifth writer");
    EXPECT_GE(f.counters.saves, 1);
    EXPECT_FALSE(f.cache->contains(0));

    readers.push_back(f.cache->get(13));
    std::atomic<bool> done{false};
    std::thread writer([&] {
        f.cache->get_for_write(21);
        done = true;
    });
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(done);
    readers.pop_back();
    EXPECT_TRUE(wait_until([&] { return done.load(); }, 5000ms));
    writer.join();
}

// When nothing can be evicted, the wait ends on the run's stop request with
// an error.
TEST(SequenceCache, WriterWaitEndsWithAnErrorWhenTheRunStops) {
    Fixture f;
    std::vector<seqcache::Handle> readers;
    for (int n = 0; n < 4; ++n) readers.push_back(f.cache->get(n));
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        stop = true;
    });
    finishes_within(
        5000ms,
        [&] {
            try {
                f.cache->get_for_write(9, [&] { return stop.load(); });
                ADD_FAILURE() << "returned without room";
            } catch (const AbortException& e) {
                EXPECT_NE(std::string(e.what()).find("Stopped while waiting for room"),
                          std::string::npos);
            }
        },
        "stopped writer");
    stopper.join();
    EXPECT_FALSE(f.cache->contains(9));
}

// When the cached frames cannot be saved (the directory is gone or the disk
// full), the wait ends with an error instead of lasting for ever.
TEST(SequenceCache, WriterWaitEndsWithAnErrorWhenNoFrameCanBeSaved) {
    LogCapture log;
    Fixture f;
    f.counters.fail_saves = true;
    for (int32_t n = 0; n < 4; ++n) f.write_dirty(n);
    finishes_within(
        5000ms,
        [&] {
            try {
                f.cache->get_for_write(9);
                ADD_FAILURE() << "returned without room";
            } catch (const Exception& e) {
                EXPECT_EQ(e.message(), "Frames 0 to 3 could not be written: disk full");
            }
        },
        "writer over unsaveable frames");
    EXPECT_FALSE(f.cache->contains(9));
    EXPECT_EQ(f.cache->size(), 4u);  // nothing lost: the frames keep their data

    // Once the frames can be saved again, a writer gets its room.
    f.counters.fail_saves = false;
    finishes_within(
        5000ms, [&] { f.cache->get_for_write(10); }, "writer once the frames are saved");
    EXPECT_EQ(f.counters.saves, 4);
}

// The writer that gives up says why in the user's words: the frames could
// not be written to their folder, for the system's reason that a failed
// save gave, not a later failure that only says a frame was not written.
// It names the frames by the numbers of their files: those held unsaved,
// not the frame waiting for room nor a saved frame a reader keeps.
TEST(SequenceCache, AWriterThatGetsNoRoomSaysWhereAndWhyTheFramesCouldNotBeWritten) {
    LogCapture log;
    Counters counters;
    std::atomic<int> saves{0};
    struct Refused : FakeElement {
        Refused(int32_t n, Counters& c, std::atomic<int>& saves) : FakeElement(n, c), saves_(saves) {}
        void save() override {
            if (saves_++ == 0)
                throw FileOperationException(FileOperationException::Operation::write, "Permission denied",
                                             "/p/Cache 001/f" + std::to_string(number()) + ".bcf", __FILE__,
                                             __LINE__);
            throw Exception("Failed to write f" + std::to_string(number()), __FILE__, __LINE__, "Exception");
        }
        std::atomic<int>& saves_;
    };
    SequenceCache::Limits l;
    l.timeout_ms = l.period_ms = 3600 * 1000;
    SequenceCache cache([&](int32_t n) { return std::make_shared<Refused>(n, counters, saves); }, l);
    // Frame 26 is saved (it was never changed) and read; 27 to 29 wait to be
    // written.
    seqcache::Handle reader = cache.get(26);
    for (int32_t n = 27; n < 30; ++n) {
        seqcache::Handle h = cache.get_for_write(n);
        static_cast<FakeElement&>(*h.element()).dirty = true;
    }
    finishes_within(
        5000ms,
        [&] {
            try {
                cache.get_for_write(30);
                ADD_FAILURE() << "returned without room";
            } catch (const Exception& e) {
                EXPECT_EQ(e.message(), "Frames 27 to 29 could not be written to the cache folder "
                                       "\"/p/Cache 001\": Permission denied");
            }
        },
        "writer over frames its folder refuses");
    EXPECT_GT(saves.load(), 1);
}

// What the console says of a frame that could not be written names the
// cache folder, the system's reason and the file; the log names the frame
// cache's operation, the error's class and the whole path.
TEST(SequenceCache, AFrameThatCannotBeWrittenIsSaidInTheUsersWords) {
    using Operation = FileOperationException::Operation;
    const struct {
        const char* what;
        std::function<void()> fail;
        bool at_the_end;  // failed in save_unsaved, not in an eviction pass
        const char* logged;  // how the log line begins (at the end: after the handler's name)
        const char* shown;
    } cases[] = {
        {"a folder that refuses the file",
         [] {
             throw FileOperationException(Operation::write, "Permission denied",
                                          "/p/Cache 001/ab_nbx_sim_cache_0000000013.bcf", "Core/io/cache_file.cpp",
                                          272);
         },
         false,
         "Exception in SequenceCache::timeout_loop(): IOException in Core/io/cache_file.cpp:272: Error: Permission "
         "denied Filename: /p/Cache 001/ab_nbx_sim_cache_0000000013.bcf",
         "A frame could not be written to the cache folder \"/p/Cache 001\": Permission denied "
         "(ab_nbx_sim_cache_0000000013.bcf)"},
        {"a full disk at the end of a run",
         [] {
             throw FileOperationException(Operation::write, "No space left on device", "/p/c/f.bcf",
                                          "Core/io/cache_file.cpp", 272);
         },
         true, "IOException in Core/io/cache_file.cpp:272: ",
         "A frame could not be written to the cache folder \"/p/c\": No space left on device (f.bcf)"},
        {"no reason of the system's",
         [] { throw Exception("Failed to write /p/c/f.bcf", "Core/io/cache_frame_guard.cpp", 52, "Exception"); },
         false, "Exception in SequenceCache::timeout_loop(): Exception in Core/io/cache_frame_guard.cpp:52: ",
         "A frame could not be written to the cache folder: Failed to write /p/c/f.bcf"},
        {"an unknown error", [] { throw 42; }, false, "Unknown exception in SequenceCache::timeout_loop()",
         "A frame could not be written to the cache folder: an unknown error"},
    };
    struct Failing : FakeElement {
        Failing(int32_t n, Counters& c, const std::function<void()>& fail) : FakeElement(n, c), fail_(fail) {}
        void save() override { fail_(); }
        std::function<void()> fail_;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        // A run of its own: the cause was not said in it yet.
        WriteFailureRun run;
        run.open();
        Counters counters;
        SequenceCache::Limits l;
        l.timeout_ms = 3600 * 1000;
        l.period_ms = c.at_the_end ? 3600 * 1000 : 20;
        {
            SequenceCache cache([&](int32_t n) { return std::make_shared<Failing>(n, counters, c.fail); }, l);
            {
                seqcache::Handle h = cache.get_for_write(13);
                static_cast<FakeElement&>(*h.element()).dirty = true;
            }
            if (c.at_the_end) {
                EXPECT_EQ(cache.save_unsaved(), 1);
            } else {
                ASSERT_TRUE(wait_until([&] { return !log.shown().empty(); }, 3000ms));
            }
        }
        ASSERT_FALSE(log.errors().empty());
        const std::string first = log.errors()[0];
        if (c.at_the_end) {
            // The pass that the new frame woke may meet the dirty frame
            // before the end does; the run says the failure once, from
            // whichever met it first.
            EXPECT_TRUE(first.rfind(std::string("Exception in SequenceCache::save_unsaved(): ") + c.logged, 0) == 0 ||
                        first.rfind(std::string("Exception in SequenceCache::timeout_loop(): ") + c.logged, 0) == 0)
                << first;
        } else {
            EXPECT_EQ(first.rfind(c.logged, 0), 0u) << first;
        }
        ASSERT_FALSE(log.shown().empty());
        EXPECT_EQ(log.shown()[0], c.shown);
    }
}

// A frame cache whose folder was made read-only fails every pass, for
// every frame, for one cause: during a run the console says it once, and so
// does the log, which counts the rest at the run's end, also where a frame
// was written in between. The next run says it again.
TEST(SequenceCache, ACauseOfFailedWritesIsSaidOnceARun) {
    struct Refusing : FakeElement {
        Refusing(int32_t n, Counters& c) : FakeElement(n, c), counters_(c) {}
        void save() override {
            if (!counters_.fail_saves) return FakeElement::save();
            counters_.failed_saves++;
            throw FileOperationException(FileOperationException::Operation::write, "Read-only file system",
                                         "/p/Cache 001/f" + std::to_string(number()) + ".bcf", __FILE__, __LINE__);
        }
        Counters& counters_;
    };
    LogCapture log;
    Counters counters;
    SequenceCache::Limits l;
    l.timeout_ms = 3600 * 1000;
    l.period_ms = 10;
    const auto fail_a_while = [&](SequenceCache& cache, int32_t first) {
        counters.fail_saves = true;
        for (int32_t n = first; n < first + 2; ++n) {
            seqcache::Handle h = cache.get_for_write(n);
            static_cast<FakeElement&>(*h.element()).dirty = true;
        }
        const int failed = counters.failed_saves;
        ASSERT_TRUE(wait_until([&] { return counters.failed_saves >= failed + 4; }, 3000ms));
        const int saved = counters.saves;
        counters.fail_saves = false;
        ASSERT_TRUE(wait_until([&] { return counters.saves >= saved + 2; }, 3000ms));
    };
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const size_t shown = log.shown().size(), errors = log.errors().size();
        {
            WriteFailureRun failures;
            failures.open();
            SequenceCache cache([&](int32_t n) { return std::make_shared<Refusing>(n, counters); }, l);
            fail_a_while(cache, 1);
            fail_a_while(cache, 3);  // after frames 1 and 2 were written
        }
        ASSERT_EQ(log.shown().size(), shown + 1) << ::testing::PrintToString(log.shown());
        EXPECT_EQ(log.shown().back(), "A frame could not be written to the cache folder \"/p/Cache 001\": "
                                      "Read-only file system (f1.bcf)");
        EXPECT_EQ(log.errors().size(), errors + 1);
        const std::string counted = log.lines().back();
        EXPECT_EQ(counted.rfind("A frame could not be written to the cache folder \"/p/Cache 001\": the same "
                                "failure came ",
                                0),
                  0u)
            << counted;
        EXPECT_NE(counted.find(" more times"), std::string::npos) << counted;
    }
}

// A reader holding one frame asks for another while a writer waits for the
// first: both must go on.
TEST(SequenceCache, ReaderAskingForAnotherFrameWhileAWriterWaitsDoesNotDeadlock) {
    Fixture f;
    seqcache::Handle first = f.cache->get(1);
    std::atomic<bool> written{false};
    std::thread writer([&] {
        seqcache::Handle w = f.cache->get_for_write(1);
        written = true;
    });
    std::this_thread::sleep_for(100ms);  // the writer now waits for this reader
    EXPECT_FALSE(written);
    finishes_within(
        5000ms, [&] { seqcache::Handle second = f.cache->get(2); }, "second get");
    first.reset();
    finishes_within(
        5000ms, [&] { writer.join(); }, "writer");
    EXPECT_TRUE(written);
}

// Handles release once and outlive their cache.
TEST(SequenceCache, HandlesReleaseOnceAndOutliveTheCache) {
    Fixture f;
    seqcache::Handle h = f.cache->get(1);
    std::shared_ptr<seqcache::Entry> entry = h.entry();
    const int64_t stamp = entry->last_use.load();
    std::this_thread::sleep_for(2ms);
    h.reset();
    EXPECT_GT(entry->last_use.load(), stamp);
    h.reset();  // nothing left to release
    ASSERT_TRUE(entry->lock.try_lock_write());
    entry->lock.unlock();

    seqcache::Handle kept = f.cache->get_for_write(2);
    f.cache.reset();
    EXPECT_EQ(kept.element()->number(), 2);
    kept.reset();
}

// Readers, writers and the eviction thread at once, for the race checker.
TEST(SequenceCache, ConcurrentReadersWritersAndEviction) {
    Fixture f(/*timeout_ms=*/5, /*period_ms=*/2);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    std::atomic<int> rounds[4] = {};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            std::mt19937 rng(t);
            while (!stop) {
                const int32_t n = static_cast<int32_t>(rng() % 8);
                if (t == 0) {
                    f.write_dirty(n);
                } else {
                    seqcache::Handle a = f.cache->get(n);
                    seqcache::Handle b = f.cache->get((n + 1) % 8);  // two held at once
                    std::this_thread::yield();
                }
                ++rounds[t];
            }
        });
    // Every worker gets its rounds in, however late the threads are run.
    for (auto& r : rounds)
        while (r < 100) std::this_thread::yield();
    stop = true;
    finishes_within(
        10000ms,
        [&] {
            for (auto& t : threads) t.join();
        },
        "workers");
    // The eviction thread need not have run at all meanwhile; a pass here
    // saves what it left dirty, so the written frames reach the disk either way.
    SequenceCacheProbe::pass(*f.cache);
    f.cache.reset();
    EXPECT_GT(f.counters.saves, 0);
}
