// The in-memory frame cache of one cache directory.
//
// GetHit: one get() of a frame already cached (index loaded) and the release
// of its handle: the cache mutex, the entry's read lock and the time stamp.
// On 1 and on 4 threads asking for the same frame.
//
// MissLoadVsRead: a get() that misses, reads the frame's index, then the
// first get_field() of each of its four 128^3 channels (payload read and
// run-length decoding, codec 4), against one plain read() of the same file's
// bytes into a buffer made beforehand. The file is in the page cache for
// both (warm runs); 4 x 8 MiB of cells stay within this machine's 300 MiB
// last-level cache, so both figures are best cases. "ratio" = load time /
// plain read time, averaged over the iterations. Arg 0: a smoke plume
// (mostly zeros, so the file is a fraction of the cells); arg 1: uniform
// noise (nothing to compress, the file about as large as the cells).
//
// EvictionPass: one pass of the eviction thread over four idle, saved frames,
// all of them dropped (time-out 0, nothing kept): the walk under the cache
// mutex and the release of the frames after it. Arg 0: frames holding only
// their index; arg 1: each also holding one 128^3 channel (8 MiB) in memory.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "Core/io/binary_container_file.h"
#include "Core/io/simulation_cache.h"
#include "bench/bench_data.h"

namespace nbx {
// Runs the eviction thread's steps on the calling thread.
struct SequenceCacheProbe {
    static void pass(SequenceCache& c) {
        c.flush_dirty();
        c.evict();
    }
};
}  // namespace nbx

namespace {

using namespace nbx;
namespace fs = boost::filesystem;
using Clock = std::chrono::steady_clock;

const char* const kChannels[4] = {"density", "temperature", "fuel", "burn"};

// The log goes to the bench folder, never to a real home.
void use_bench_home() {
    static const bool done = [] {
        setenv("HOME", nbx::bench::bench_dir().c_str(), 1);
        return true;
    }();
    (void)done;
}

// A cache directory holding frames 0..3, each of four 128^3 channels of the
// kind (0 smoke, 1 noise), written as the cache writes them.
const fs::path& frame_dir(int kind) {
    static fs::path dirs[2];
    fs::path& dir = dirs[kind];
    if (!dir.empty()) return dir;
    use_bench_home();
    dir = fs::path(nbx::bench::bench_dir()) / (kind == 0 ? "smoke" : "noise");
    fs::create_directories(dir);
    SimulationCache cache;
    cache.set_cache_dir(dir);
    auto values = std::make_shared<FieldT<float>>(128, 128, 128);
    if (kind == 0)
        nbx::bench::fill_smoke(*values);
    else
        nbx::bench::fill_noise(*values);
    for (int frame = 0; frame < 4; ++frame) {
        SimulationCacheFrame f(cache.frame_path(frame), cache.codec());
        f.set_copy_on_set(false);
        const Transform3d t{Matrix3d{Vec3d{0.1, 0, 0}, Vec3d{0, 0.1, 0}, Vec3d{0, 0, 0.1}},
                            Vec3d{0, 0, 0}};
        for (const char* name : kChannels) f.set_field(MField(values), name, Int3{0, 0, 0}, t);
        if (f.write() <= 0) std::abort();
    }
    return dir;
}

std::unique_ptr<SimulationCache> open_cache(int kind, int64_t timeout_ms, size_t keep) {
    SimulationCache::Timings t;
    t.sequence.timeout_ms = timeout_ms;
    t.sequence.keep = keep;
    t.sequence.period_ms = 3600 * 1000;  // passes only when the benchmark runs them
    auto cache = std::make_unique<SimulationCache>(t);
    cache->set_cache_dir(frame_dir(kind));
    return cache;
}

void BM_GetHit(benchmark::State& state) {
    static std::unique_ptr<SimulationCache> cache;
    if (state.thread_index() == 0) {
        cache = open_cache(0, 3600 * 1000, 1);
        cache->sequence_cache().get(0);
    }
    // Google Benchmark starts the timed loop of all threads together, after
    // thread 0's set-up.
    for (auto _ : state) {
        seqcache::Handle h = cache->sequence_cache().get(0);
        benchmark::DoNotOptimize(h.element().get());
    }
    if (state.thread_index() == 0) cache.reset();
}
BENCHMARK(BM_GetHit)->Threads(1)->Threads(4)->UseRealTime();

void BM_MissLoadVsRead(benchmark::State& state) {
    const int kind = static_cast<int>(state.range(0));
    auto cache = open_cache(kind, 0, 0);
    SequenceCache& seq = cache->sequence_cache();
    const fs::path path = cache->frame_path(0);
    const size_t file_bytes = static_cast<size_t>(fs::file_size(path));
    std::vector<char> buffer(file_bytes);
    double load_s = 0, read_s = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        {
            seqcache::Handle h = seq.get(0);
            auto guard = h.get<CacheFrameGuard>();
            for (const char* name : kChannels) {
                MField f = guard->get_field(name);
                if (!f.valid()) state.SkipWithError("channel missing");
                benchmark::DoNotOptimize(f.cpu().data());
            }
        }
        const auto t1 = Clock::now();
        SequenceCacheProbe::pass(seq);  // drops the frame again (not timed)

        const auto t2 = Clock::now();
        const int fd = ::open(path.c_str(), O_RDONLY);
        size_t done = 0;
        while (done < file_bytes) {
            const ssize_t r = ::read(fd, buffer.data() + done, file_bytes - done);
            if (r <= 0) break;
            done += static_cast<size_t>(r);
        }
        ::close(fd);
        benchmark::DoNotOptimize(buffer.data());
        const auto t3 = Clock::now();

        const double load = std::chrono::duration<double>(t1 - t0).count();
        load_s += load;
        read_s += std::chrono::duration<double>(t3 - t2).count();
        state.SetIterationTime(load);
    }
    const double n = static_cast<double>(state.iterations());
    state.SetLabel(kind == 0 ? "smoke" : "noise");
    state.counters["file_MiB"] = static_cast<double>(file_bytes) / (1 << 20);
    state.counters["load_ms"] = 1e3 * load_s / n;
    state.counters["read_ms"] = 1e3 * read_s / n;
    state.counters["ratio"] = load_s / read_s;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4 * 128 * 128 * 128 * 4);
}
BENCHMARK(BM_MissLoadVsRead)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_EvictionPass(benchmark::State& state) {
    const bool loaded = state.range(0) != 0;
    auto cache = open_cache(0, 0, 0);
    SequenceCache& seq = cache->sequence_cache();
    for (auto _ : state) {
        for (int frame = 0; frame < 4; ++frame) {
            seqcache::Handle h = seq.get(frame);
            if (loaded) h.get<CacheFrameGuard>()->get_field("density");
        }
        const auto t0 = Clock::now();
        SequenceCacheProbe::pass(seq);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        if (seq.size() != 0) state.SkipWithError("frames left after the pass");
    }
    state.SetLabel(loaded ? "index and one 128^3 channel per frame" : "index only");
}
// Each iteration loads four frames first (not timed): a fixed count keeps the
// run short.
BENCHMARK(BM_EvictionPass)->Arg(0)->Arg(1)->Iterations(300)->UseManualTime()->Unit(
    benchmark::kMicrosecond);

}  // namespace
