/*
 * Tests the progress figures of a simulation run, the process's working set, the memory line in
 * the log and thread identity. The SimProgressMonitor cases call start() and then update() with a
 * frame, sub-step and phase, passing the seconds by hand where exact rates are checked. Other
 * cases touch state the whole process shares: the working set, the CPU field pool, the emulated
 * CUDA machine and the main-thread record. The case that fills the pool therefore gives back what
 * it took, and the main-thread case runs in a child.
 */
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <locale>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <cuda_emulation.h>

#include "Core/util/field_pool.h"
#include "Core/util/system/log.h"
#include "Core/util/system/system_util.h"
#include "Core/util/common/text_util.h"
#include "tests/support/grouping_locale.h"
#include "tests/support/test_env.h"

using namespace nbx;

namespace {

// Reads the whole log as it stands, lines of earlier cases included, so the cases search it for a
// line instead of comparing all of it.
std::string log_text() { return test::read_file((settings_dir() / "nimbrel.log").string()); }

// One row: the range for start(), the arguments of update() in their order, then the progress and
// done_frame expected after that single update.
struct ProgressCase {
    int first, last;
    int frame, step, steps, phase, phases;
    Rational progress;
    int done_frame;
};

}  // namespace

// Progress counts phases: ((frame - first) * steps * phases + step * phases + phase) over (last -
// first) * steps * phases. Frame 2 of 0..4 at step 3 of 6, phase 4 of 9, gives (2 * 54 + 31) / (4
// * 54) = 139/216. The part within a frame is capped at one frame, so step 7 of 6 in frame 1 gives
// 2/4. done_frame is the reported frame while it runs and one more once it is complete.
TEST(SimProgressMonitor, ProgressAndDoneFrame) {
    const ProgressCase cases[] = {
        {5, 15, 5, 0, 1, 0, 1, {0, 1}, 5},
        {5, 15, 5, 1, 1, 1, 1, {1, 10}, 6},
        {0, 4, 2, 3, 6, 4, 9, {139, 216}, 2},
        // Past the planned sub-steps: the frame counts as complete, no more.
        {0, 4, 1, 7, 6, 0, 9, {2, 4}, 2},
        {0, 4, 1, 6, 6, 3, 9, {2, 4}, 2},
        {0, 4, 1, 5, 6, 8, 9, {1 * 54 + 53, 4 * 54}, 1},
        // A one-frame range: the position within that frame.
        {7, 7, 7, 0, 1, 0, 1, {0, 1}, 7},
        {7, 7, 7, 2, 4, 1, 2, {5, 8}, 7},
        {7, 7, 7, 4, 4, 0, 2, {1, 1}, 8},
    };
    for (const auto& c : cases) {
        SimProgressMonitor m;
        m.start(c.first, c.last);
        // Before any update done_frame lies one below the range, so that not even the first frame
        // counts as reached.
        EXPECT_EQ(m.done_frame, c.first - 1);
        m.update(c.frame, c.step, c.steps, c.phase, c.phases);
        EXPECT_EQ(m.progress, c.progress)
            << c.first << ".." << c.last << " frame " << c.frame << " step " << c.step << "/"
            << c.steps << " phase " << c.phase << "/" << c.phases << ": got " << m.progress.num
            << "/" << m.progress.den;
        EXPECT_EQ(m.done_frame, c.done_frame);
        EXPECT_EQ(m.current_frame, c.frame);
    }
}

// The rate is the time between samples over the frames between them: frames 10 to 12 in 6 seconds
// give 3.
TEST(SimProgressMonitor, SecondsPerFrameFromTheSampleRing) {
    struct Report {
        int frame;
        double seconds;
    };
    // A repeated frame must not stretch the time: counting the report at 7 seconds would give 3.5.
    // After the step back from frame 5 to 3 only the interval from 3 to 4 counts, 5 - 1 = 4
    // seconds. With no interval or no time passed the rate stays 0.
    struct Case {
        const char* name;
        std::vector<Report> reports;
        double seconds_per_frame;
    } cases[] = {
        {"steady", {{10, 0}, {11, 2}, {12, 6}}, 3.0},
        {"same frame again adds nothing", {{10, 0}, {11, 2}, {12, 6}, {12, 7}}, 3.0},
        {"a frame going back is skipped", {{5, 0}, {3, 1}, {4, 5}}, 4.0},
        {"one sample", {{10, 4}}, 0.0},
        {"no time passes", {{10, 1}, {11, 1}}, 0.0},
    };
    for (const auto& c : cases) {
        SimProgressMonitor m;
        m.start(0, 100);
        for (const auto& r : c.reports) m.update(r.frame, 0, 1, 0, 1, r.seconds);
        EXPECT_DOUBLE_EQ(m.seconds_per_frame, c.seconds_per_frame) << c.name;
    }
}

TEST(SimProgressMonitor, RingKeepsTheLastThirtyFrames) {
    SimProgressMonitor m;
    m.start(0, 100);
    // The first interval is slow; once it drops out of the ring the average
    // is that of the later ones.
    m.update(0, 0, 1, 0, 1, 0.0);
    // Frame 1 comes at 101 seconds and frame 30 at 130. These are 30 samples after that of frame
    // 0, which the ring of 30 drops, leaving 29 intervals of one second.
    for (int f = 1; f <= 30; ++f) m.update(f, 0, 1, 0, 1, 100.0 + f);
    ASSERT_EQ(m.samples.count, 30u);
    EXPECT_DOUBLE_EQ(m.seconds_per_frame, 1.0);
    std::vector<int> frames;
    // The ring is read from head, its oldest sample, and the index wraps at 30.
    for (uint64_t i = 0; i < m.samples.count; ++i)
        frames.push_back(m.samples.items[(m.samples.head + i) % 30].frame);
    EXPECT_EQ(frames.front(), 1);
    EXPECT_EQ(frames.back(), 30);

    // A copy owns its samples.
    SimProgressMonitor copy = m;
    // Restarting the source must leave the copy's samples and rate alone.
    m.start(0, 100);
    EXPECT_EQ(copy.samples.count, 30u);
    EXPECT_DOUBLE_EQ(copy.seconds_per_frame, 1.0);
}

TEST(SimProgressMonitor, EstimatedTotal) {
    SimProgressMonitor m;
    m.start(10, 20);
    // Without a rate the estimate is just the time already spent.
    EXPECT_DOUBLE_EQ(m.estimated_total_seconds(5.0), 5.0);  // rate not measured yet
    m.update(10, 0, 1, 0, 1, 0.0);
    m.update(11, 0, 1, 0, 1, 2.0);
    m.update(12, 1, 1, 0, 1, 4.0);  // frame 12 complete
    ASSERT_EQ(m.done_frame, 13);
    // Frames 13 to 20 leave 20 - 13 = 7 frames at 2 seconds each, so the total is 4 + 14 = 18.
    EXPECT_DOUBLE_EQ(m.estimated_total_seconds(4.0), 4.0 + 7 * 2.0);

    // The remaining frames are held between 0 and the length of the range: 25 leaves none, and 3
    // leaves 10 instead of 17.
    m.done_frame = 25;  // beyond the range
    EXPECT_DOUBLE_EQ(m.estimated_total_seconds(9.0), 9.0);
    m.done_frame = 3;  // before the range: the whole range remains
    EXPECT_DOUBLE_EQ(m.estimated_total_seconds(9.0), 9.0 + 10 * 2.0);

    m.set_substep(14, 0.75);
    EXPECT_EQ(m.frame_steps, 14);
    EXPECT_DOUBLE_EQ(m.frame_seconds, 0.75);
}

TEST(SimProgressMonitor, TimerRunsFromStart) {
    SimProgressMonitor m;
    m.start(0, 10);
    // With no seconds passed, update() takes them from the monitor's own timer, so only their
    // order and bounds can be checked.
    m.update(0, 0, 1, 0, 1);
    m.update(1, 0, 1, 0, 1);
    ASSERT_EQ(m.samples.count, 2u);
    EXPECT_GE(m.samples.items[0].seconds, 0.0);
    EXPECT_LE(m.samples.items[0].seconds, m.samples.items[1].seconds);
    EXPECT_LE(m.samples.items[1].seconds, m.timer.elapsed());
}

// Each request starts from what the one before left, so the steps have to stay in rising order.
TEST(SystemUtil, WorkingSetOnlyGrows) {
    uint64_t lo = 0, hi = 0;
    ASSERT_TRUE(process_working_set_size(lo, hi));
    ASSERT_LE(lo, hi);

    EXPECT_TRUE(ensure_working_set(lo / 2));  // below both: unchanged
    uint64_t lo2 = 0, hi2 = 0;
    process_working_set_size(lo2, hi2);
    EXPECT_EQ(lo2, lo);
    EXPECT_EQ(hi2, hi);

    // A size between the two figures raises only the lower one; 100 and 200, for example, would
    // give a request of 151.
    const uint64_t between = (lo + hi) / 2 + 1;
    EXPECT_TRUE(ensure_working_set(between));
    process_working_set_size(lo2, hi2);
    EXPECT_EQ(lo2, between);
    EXPECT_EQ(hi2, hi);

    // A request of 8 GiB, above the upper figure, lifts both to the same value.
    const uint64_t big = uint64_t(8) << 30;
    EXPECT_TRUE(ensure_working_set(big));
    process_working_set_size(lo2, hi2);
    EXPECT_EQ(lo2, big);
    EXPECT_EQ(hi2, big);
}

// A working set only a stand-in machine could hold goes with it: once the
// system's figures are back, the process's own working set is too, and a
// request the real machine holds is granted again.
TEST(SystemUtil, AStandInMachinesWorkingSetGoesWithIt) {
    uint64_t lo = 0, hi = 0;
    ASSERT_TRUE(process_working_set_size(lo, hi));
    const uint64_t beyond = uint64_t(1) << 60;
    set_machine_memory_for_tests({uint64_t(1) << 62, 0});
    EXPECT_TRUE(ensure_working_set(beyond));
    set_machine_memory_for_tests({uint64_t(1) << 61, 0});  // another stand-in
    set_machine_memory_for_tests({});
    uint64_t lo2 = 0, hi2 = 0;
    ASSERT_TRUE(process_working_set_size(lo2, hi2));
    EXPECT_EQ(lo2, lo);
    EXPECT_EQ(hi2, hi);
    EXPECT_TRUE(ensure_working_set(lo));
    EXPECT_FALSE(ensure_working_set(beyond));
}

TEST(SystemUtil, MemoryStatsLine) {
    log_memory_stats();
    EXPECT_NE(log_text().find("] mem stats: 0/0 dense fields, 0B/0B GPU mem\n"), std::string::npos)
        << log_text();
}

// The counts are the CPU pool's, the memory that of the calling thread's
// current device.
TEST(SystemUtil, MemoryStatsReadThePoolAndTheCurrentDevice) {
    cudaemu::Config machine;
    machine.devices.resize(2);
    // Only the second device gets this size, so a line read from the first would show another
    // total.
    machine.devices[1].memory = 1000000;
    cudaemu::configure(machine);
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    void* p = nullptr;
    // Something has to be allocated, or free and total would be equal and the line could swap them
    // unnoticed.
    ASSERT_EQ(cudaMalloc(&p, 4096), cudaSuccess);
    size_t free_bytes = 0, total_bytes = 0;
    ASSERT_EQ(cudaMemGetInfo(&free_bytes, &total_bytes), cudaSuccess);
    ASSERT_LT(free_bytes, total_bytes);

    // Twelve fields lent, one more made and returned; the counts are written
    // without grouping whatever the global locale.
    auto pool = cpu_field_pool();
    std::vector<FieldT<float>*> lent;
    for (int i = 0; i < 13; ++i) lent.push_back(pool->acquire());
    // The thirteenth field goes back but stays made, hence 12/13. It also leaves the list, so the
    // cleanup does not release it twice.
    pool->release(lent.back());
    lent.pop_back();
    {
        const test::GlobalGroupingLocale grouping;
        log_memory_stats();
    }
    // Built after the grouping locale's scope has closed, so the expected text is formatted
    // without it.
    const std::string expected = "] mem stats: 12/13 dense fields, " + format_si(free_bytes, "B", 2) +
                                 "/" + format_si(1000000, "B", 2) + " GPU mem\n";
    EXPECT_NE(log_text().find(expected), std::string::npos) << log_text();

    // The pool and the emulated machine outlive the case. The fields return before the pool is
    // cleared, and the memory is freed before the machine is reset.
    for (FieldT<float>* f : lent) pool->release(f);
    pool->clear();
    EXPECT_EQ(cudaFree(p), cudaSuccess);
    cudaemu::reset();
}

TEST(SystemUtil, CurrentThreadIdDiffersPerThread) {
    const uint32_t here = current_thread_id();
    EXPECT_EQ(here, current_thread_id());
    // On Linux the first thread's id equals the process id.
    EXPECT_EQ(here, static_cast<uint32_t>(::getpid()));  // the test's main thread
    uint32_t other = here;
    // join() comes before other is read, so the read cannot race with the write.
    std::thread([&] { other = current_thread_id(); }).join();
    EXPECT_NE(other, here);
    EXPECT_NE(other, 0u);
}

// The main-thread record is process-wide and never reset, so the scenario
// runs in a child process.
TEST(SystemUtilDeathTest, MainThreadAndProcessAffinity) {
    // The affinity is narrowed before the worker starts, so the worker inherits the single
    // processor. Processor 0 alone is mask 1, hence "PAM 1"; 8 processors online give "SAM ff".
    // From 64 on the mask is written as all ones, because shifting a 64-bit value by 64 is
    // undefined. Where narrowing is refused, only the start of the line is looked for.
    EXPECT_EXIT(
        {
            std::string err;
            auto check = [&err](bool ok, const char* what) {
                // Failed checks are gathered here and decide the child's exit status, as the
                // parent sees nothing else of them.
                if (!ok) err += std::string(what) + "; ";
            };
            // Narrow every thread to one processor, including one started
            // before the record is made.
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(0, &one);
            const bool narrowed = ::sched_setaffinity(0, sizeof one, &one) == 0;
            std::atomic<bool> go{false};
            cpu_set_t worker_after;
            CPU_ZERO(&worker_after);
            bool worker_main = true;
            std::thread worker([&] {
                while (!go) std::this_thread::yield();
                // The worker waits for go, which is set after init_main_thread(), so it exists
                // before the record but reads its answer and its affinity afterwards.
                worker_main = is_main_thread();
                ::sched_getaffinity(0, sizeof worker_after, &worker_after);
            });

            check(!is_main_thread(), "main thread before the record");
            std::locale::global(test::grouping_locale());  // the masks are written without it
            init_main_thread();
            check(is_main_thread(), "not the main thread after the record");
            go = true;
            worker.join();
            check(!worker_main, "worker taken for the main thread");

            const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
            std::ostringstream sam;
            sam.imbue(std::locale::classic());
            sam << std::hex << (online >= 64 ? ~uint64_t(0) : (uint64_t(1) << online) - 1);
            const std::string line = narrowed ? "PAM 1 SAM " + sam.str() : "PAM ";
            check(log_text().find("] " + line) != std::string::npos, "affinity line");
            cpu_set_t main_after;
            ::sched_getaffinity(0, sizeof main_after, &main_after);
            if (narrowed && CPU_COUNT(&main_after) == online) {
                // Asked only when the main thread itself got every online processor, since the
                // system may confine the process to fewer.
                check(CPU_COUNT(&worker_after) == online, "earlier thread not widened");
            }
            std::cerr << err << log_text();
            std::_Exit(err.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
