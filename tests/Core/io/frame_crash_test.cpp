#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/regex.hpp>

#include "Core/io/binary_container_file.h"
#include "Core/io/simulation_cache_frame.h"
#include "tests/Core/io/frame_test_util.h"
#include "tests/support/test_env.h"

extern char** environ;

using namespace nbx;
using namespace nbx::test;
namespace fs = boost::filesystem;

namespace {

// Set in the process of this program that runs the case alone.
constexpr char kAloneMark[] = "NBX_FRAME_CRASH_TEST_ALONE";

constexpr int kFrames = 6;
const Int3 kSize{48, 48, 48};

fs::path frame_file(const fs::path& dir, int f) {
    return dir / ("nbx_sim_cache_000000000" + std::to_string(f) + ".bcf");
}

uint32_t seed_of(int frame, int generation) {
    return uint32_t(frame) * 1000u + uint32_t(generation);
}

// The child: writes frames round and round until it is killed, telling the
// parent through the pipe which frame it has just completed. Each frame
// records its generation in a channel of its own.
[[noreturn]] void write_until_killed(const fs::path& dir, int generation, int report) {
    MField gen = pattern_field({1, 1, 1}, 0);
    gen.cpu().data()[0] = static_cast<float>(generation);
    for (int i = 0;; ++i) {
        const int f = (generation * 2 + i) % kFrames;
        SimulationCacheFrame frame(frame_file(dir, f), codec::rle_pitched);
        frame.set_copy_on_set(false);
        frame.set_field(pattern_field(kSize, seed_of(f, generation)), "density", Int3{0, 0, 0},
                        scale_transform(0.1));
        frame.set_field(gen, "generation", Int3{0, 0, 0}, scale_transform(0.1));
        if (frame.write() > 0 && ::write(report, &f, sizeof f) != sizeof f) _exit(2);
    }
}

// The threads of this process: its tasks.
int thread_count() {
    int n = 0;
    for (fs::directory_iterator it("/proc/self/task"), end; it != end; ++it) ++n;
    return n;
}

// Runs the current case again as the only test of a fresh process of this
// program, which has one thread until it forks; its output joins ours.
// Returns its wait status.
int run_alone_in_a_fresh_process() {
    const testing::TestInfo* self = testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string("--gtest_filter=") + self->test_suite_name() + "." + self->name();
    std::string mark = std::string(kAloneMark) + "=1";
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back(mark.data());
    env.push_back(nullptr);
    std::string program = "/proc/self/exe";
    char* argv[] = {program.data(), filter.data(), nullptr};
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, env.data()) != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return status;
}

}  // namespace

// A process writing frames is killed at random points: every frame it
// completed reads back bit for bit, and every file under a frame's name is a
// complete frame (of that generation or a later one), never a partial one.
//
// The writers are forked, and a child forked from a process of several
// threads inherits the locks those threads held (the OpenMP runtime's
// among them) without the threads: it may hang before its first write, and
// a kill then cuts nothing short. Other tests of this program leave threads
// behind, so after them the case runs again alone in a fresh process.
TEST(FrameFileCrashSafety, KilledWritersLeaveOnlyCompleteFrames) {
    if (const int threads = thread_count(); threads > 1) {
        ASSERT_EQ(std::getenv(kAloneMark), nullptr)
            << "a fresh process of this program runs " << threads << " threads before its only test";
        const int status = run_alone_in_a_fresh_process();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "the case failed in a process of its own (its output is above); wait status " << status;
        return;
    }
    const fs::path dir = make_temp_dir();
    std::vector<int> completed(kFrames, -1);  // latest generation reported per frame
    std::mt19937 rng(20240611);
    const boost::regex frame_name(R"(nbx_sim_cache_0*([0-9]+)\.bcf)");
    int kills_mid_write = 0;

    for (int generation = 0; generation < 50; ++generation) {
        SCOPED_TRACE("generation " + std::to_string(generation));
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        ASSERT_EQ(thread_count(), 1) << "a thread started in this process: a writer forked now may hang";
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipe_fds[0]);
            write_until_killed(dir, generation, pipe_fds[1]);
        }
        ::close(pipe_fds[1]);
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 25000));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own";
        for (int f; ::read(pipe_fds[0], &f, sizeof f) == sizeof f;) completed[f] = generation;
        ::close(pipe_fds[0]);

        for (fs::directory_iterator it(dir), end; it != end; ++it) {
            const std::string name = it->path().filename().string();
            boost::smatch m;
            if (!boost::regex_match(name, m, frame_name)) {
                ++kills_mid_write;  // the temporary of a write cut short
                fs::remove(it->path());
                continue;
            }
            const int f = std::stoi(m[1]);
            SimulationCacheFrame frame(it->path(), codec::rle_pitched);
            ASSERT_TRUE(frame.read()) << name;
            MField g = frame.get_field("generation");
            ASSERT_TRUE(g.valid()) << name;
            const int written = static_cast<int>(g.cpu().data()[0]);
            EXPECT_GE(written, completed[f]) << name;
            EXPECT_LE(written, generation) << name;
            EXPECT_TRUE(holds_pattern(frame.get_field("density"), kSize, seed_of(f, written)))
                << name;
        }
        for (int f = 0; f < kFrames; ++f)
            EXPECT_TRUE(completed[f] < 0 || fs::exists(frame_file(dir, f))) << f;
    }
    // The random kill points must have hit writes in progress.
    EXPECT_GT(kills_mid_write, 0);
}
