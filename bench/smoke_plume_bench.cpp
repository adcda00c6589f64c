// Seconds per sub-step of the smoke plume, phase by phase: a closed box of
// n^3 cells (voxel size 0.1, 24 frames per second, one sub-step per frame)
// whose "density" and "temperature" are held at 1 in a sphere near the
// floor, MacCormack advection of the velocity and both channels (RK2 trace,
// trilinear sampling), buoyancy on temperature, vorticity confinement, V(2,2)
// cycles down to a residual of 0.024 per second (plume_scene in
// tests/driver/smoke_scene.h). Arguments: cells per axis, OpenMP threads of
// the simulation, competing load (1: four threads of this program run a
// memory-bound loop on four of the cores for the whole run).
//
// Frames: NBX_PLUME_WARMUP (default 5) frames to warm up, then the mean over
// NBX_PLUME_FRAMES (default 30). NBX_PLUME_LOW_MEMORY=1 runs with the
// low-memory flag (no back-trace buffers), for their share of the memory.
//
// Counters, each a mean per sub-step over the measured frames:
//   s_substep      the frame's time less its storage
//   vad, cad       advection of the velocity, of the channels
//   forces         buoyancy, clamping and damping ("vna" less vorticity)
//   vorticity      the confinement force
//   prj            the projection; prj_cycles its multigrid cycles,
//                  prj_regions the OpenMP teams it started (parallel
//                  regions of more than one thread), prj_barriers the
//                  barriers its teams passed
//   emission       emission, sources and the modules' own steps
//   storage        handing the frame over (nothing is written here)
//   (the triad sweep taken at a frame's start is left out of every figure)
//   regions        every team the sub-step started
//   *_triads       the same figures in triad sweeps (below)
//   triad_ms       one triad sweep a = b + s*c over as many floats as one
//                  field of the grid holds, from main memory, on the
//                  simulation's team, between two frames of the same run
//                  (memory_triad.h); its median over the run
//   peak_rss_mib   the process's peak resident memory so far, less the
//                  triad's pool and the competing load's arrays (run one
//                  size per process for the figure of that size)
//   load1          the 1-minute load average when the run started
// The label names the OpenMP wait policy of the process (OMP_WAIT_POLICY,
// "default" when unset). The machine may be shared with other programs:
// figures taken while it is loaded are slower and noisier.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <omp.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "Core/math/field.h"
#include "Core/simulation/velocity_projection.h"
#include "Core/simulation/vorticity_confinement.h"
#include "bench/memory_triad.h"
#include "tests/driver/smoke_scene.h"

namespace {

// The log goes to a fresh folder, not to the user's configuration.
const bool kHomeSet = [] {
    char folder[] = "/tmp/nbx-bench-XXXXXX";
    if (mkdtemp(folder)) setenv("HOME", folder, 1);
    return true;
}();

// ---- counting the OpenMP teams ------------------------------------------------------
// The program's own definitions of the runtime's entry points that the
// compiled parallel regions and barriers call: each counts and hands on to
// the runtime's. Only the simulation thread starts teams here, and a barrier
// counts once, on its team's first thread.

std::atomic<int64_t> g_regions{0}, g_prj_regions{0}, g_prj_barriers{0};
// The projection whose teams count apart; set on the simulation thread.
nbx::VelocityProjection* g_projection = nullptr;

bool in_projection() { return g_projection && g_projection->currentVelocity; }

void count_region(unsigned num_threads) {
    const int team = num_threads == 0 ? omp_get_max_threads() : int(num_threads);
    if (team <= 1) return;
    g_regions.fetch_add(1, std::memory_order_relaxed);
    if (in_projection()) g_prj_regions.fetch_add(1, std::memory_order_relaxed);
}

void count_barrier() {
    if (omp_get_num_threads() > 1 && omp_get_thread_num() == 0 && in_projection())
        g_prj_barriers.fetch_add(1, std::memory_order_relaxed);
}

template <class F>
F next_symbol(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

void GOMP_parallel(void (*fn)(void*), void* data, unsigned num_threads, unsigned flags) {
    static const auto next = next_symbol<void (*)(void (*)(void*), void*, unsigned, unsigned)>("GOMP_parallel");
    count_region(num_threads);
    next(fn, data, num_threads, flags);
}

void GOMP_parallel_loop_nonmonotonic_dynamic(void (*fn)(void*), void* data, unsigned num_threads,
                                             long start, long end, long incr, long chunk,
                                             unsigned flags) {
    using F = void (*)(void (*)(void*), void*, unsigned, long, long, long, long, unsigned);
    static const auto next = next_symbol<F>("GOMP_parallel_loop_nonmonotonic_dynamic");
    count_region(num_threads);
    next(fn, data, num_threads, start, end, incr, chunk, flags);
}

void GOMP_parallel_loop_dynamic(void (*fn)(void*), void* data, unsigned num_threads, long start,
                                long end, long incr, long chunk, unsigned flags) {
    using F = void (*)(void (*)(void*), void*, unsigned, long, long, long, long, unsigned);
    static const auto next = next_symbol<F>("GOMP_parallel_loop_dynamic");
    count_region(num_threads);
    next(fn, data, num_threads, start, end, incr, chunk, flags);
}

void GOMP_barrier() {
    static const auto next = next_symbol<void (*)()>("GOMP_barrier");
    count_barrier();
    next();
}

void GOMP_loop_end() {
    static const auto next = next_symbol<void (*)()>("GOMP_loop_end");
    count_barrier();
    next();
}

}  // extern "C"

namespace {

// ---- the competing load ------------------------------------------------------------------
// Four threads sweeping a triad over arrays of their own, far larger than
// the caches, until stopped: four cores busy and the memory bus shared.
class CompetingLoad {
public:
    static constexpr size_t kArrayFloats = size_t(16) << 20;  // 64 MiB per array
    static constexpr int64_t bytes(int threads) { return int64_t(threads) * 3 * kArrayFloats * 4; }

    explicit CompetingLoad(int threads) {
        for (int t = 0; t < threads; ++t)
            workers_.emplace_back([this] {
                const size_t n = kArrayFloats;
                std::vector<float> a(n, 1.0f), b(n, 2.0f), c(n, 3.0f);
                while (!stop_.load(std::memory_order_relaxed)) {
                    for (size_t i = 0; i < n; ++i) a[i] = b[i] + 0.5f * c[i];
                    benchmark::DoNotOptimize(a.data());
                    std::swap(a, b);
                }
            });
    }
    ~CompetingLoad() {
        stop_.store(true);
        for (auto& w : workers_) w.join();
    }
    CompetingLoad(const CompetingLoad&) = delete;
    CompetingLoad& operator=(const CompetingLoad&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> workers_;
};

// Four of the machine's eight cores.
constexpr int kLoadThreads = 4;

int env_int(const char* name, int fallback) {
    const char* s = std::getenv(name);
    return s && std::atoi(s) > 0 ? std::atoi(s) : fallback;
}

// Per frame, what the counters saw in its sub-steps.
struct FrameCounts {
    int64_t regions = 0, prj_regions = 0, prj_barriers = 0, cycles = 0;
    double vorticity = 0.0;
};

// Reads the counters around every sub-step of the run.
class CountingModule : public nbx::SimulationModule {
public:
    explicit CountingModule(nbx::SimulationPipelineManager* m) : manager_(m) {}
    void substepBegin() override {
        g_projection = manager_->projection.get();
        regions_ = g_regions.load();
        prj_regions_ = g_prj_regions.load();
        prj_barriers_ = g_prj_barriers.load();
    }
    void substepEnd() override {
        FrameCounts& c = frames[manager_->params.current_time.frame];
        c.regions += g_regions.load() - regions_;
        c.prj_regions += g_prj_regions.load() - prj_regions_;
        c.prj_barriers += g_prj_barriers.load() - prj_barriers_;
        if (manager_->projection) c.cycles += manager_->projection->cpuSolver.cycle_count;
    }
    void frameEnd() override {
        for (auto& m : manager_->modules)
            if (auto v = std::dynamic_pointer_cast<nbx::VorticityConfinement>(m))
                frames[manager_->params.current_time.frame].vorticity = v->forceTime;
    }
    std::map<int64_t, FrameCounts> frames;

private:
    nbx::SimulationPipelineManager* manager_;
    int64_t regions_ = 0, prj_regions_ = 0, prj_barriers_ = 0;
};

void BM_SmokePlume(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    const bool loaded = state.range(2) != 0;
    const int warmup = env_int("NBX_PLUME_WARMUP", 5);
    const int measured = env_int("NBX_PLUME_FRAMES", 30);
    const char* policy = std::getenv("OMP_WAIT_POLICY");
    state.SetLabel(std::string("wait policy ") + (policy && *policy ? policy : "default") +
                   (loaded ? ", loaded" : ", idle"));

    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    nbx::bench::MemoryTriad triad(int64_t(nbx::FieldT<float>::pitch_for(n)) * n * n);
    std::vector<double> sweeps;
    // The sweep runs inside the frame's time: taken out again below.
    std::map<int64_t, double> sweep_of_frame;
    std::map<std::string, double> sum;
    double steps = 0.0;
    FrameCounts counts;
    for (auto _ : state) {
        std::unique_ptr<CompetingLoad> competing;
        if (loaded) competing = std::make_unique<CompetingLoad>(kLoadThreads);
        nbx::driver::DriverOptions o;
        o.storeInMemory = false;
        nbx::driver::SimulationDriver d(o);
        d.storeHook = [](nbx::SimulationPipelineManager&) {};
        nbx::driver::SmokeSceneOptions scene = nbx::driver::plume_scene(n);
        scene.frames = warmup + measured;
        scene.threads = threads;
        scene.no_trace_buffers = env_int("NBX_PLUME_LOW_MEMORY", 0) != 0;
        scene.onFrameBegin = [&](int64_t frame) {
            sweeps.push_back(triad.sweep_seconds());
            sweep_of_frame[frame] = sweeps.back();
        };
        nbx::driver::setup_smoke_scene(d, scene);
        auto counter = std::make_shared<CountingModule>(&d);
        d.extraModules.push_back(counter);
        const bool ok = d.simulate() && !d.failureReports;
        g_projection = nullptr;
        if (!ok) {
            state.SkipWithError("the run failed");
            return;
        }
        for (auto& timing : d.frameTimings) {
            if (timing->frame <= warmup) continue;
            auto& t = timing->times;
            const FrameCounts& c = counter->frames[timing->frame];
            const double own = sweep_of_frame[timing->frame];
            steps += std::max(timing->steps, 1);
            sum["s_substep"] += t["tot"] - t["sav"] - own;
            sum["vad"] += t["vad"];
            sum["cad"] += t["cad"];
            sum["forces"] += t["vna"] - c.vorticity;
            sum["vorticity"] += c.vorticity;
            sum["prj"] += t["prj"];
            sum["emission"] += t["obj"] + t["src"] + t["sol"] + t["res"] + t["beg"] - own + t["cna"];
            sum["storage"] += t["sav"];
            counts.regions += c.regions;
            counts.prj_regions += c.prj_regions;
            counts.prj_barriers += c.prj_barriers;
            counts.cycles += c.cycles;
        }
    }
    if (steps == 0.0) {
        state.SkipWithError("no measured frames");
        return;
    }
    const double sweep = nbx::bench::median(sweeps);
    for (auto& [name, seconds] : sum) {
        state.counters[name] = seconds / steps;
        if (sweep > 0.0) state.counters[name + "_triads"] = seconds / steps / sweep;
    }
    state.counters["prj_cycles"] = double(counts.cycles) / steps;
    state.counters["prj_regions"] = double(counts.prj_regions) / steps;
    state.counters["prj_barriers"] = double(counts.prj_barriers) / steps;
    state.counters["regions"] = double(counts.regions) / steps;
    state.counters["triad_ms"] = sweep * 1e3;
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    const double own =
        double(triad.pool_bytes()) + (loaded ? double(CompetingLoad::bytes(kLoadThreads)) : 0.0);
    state.counters["peak_rss_mib"] = (double(usage.ru_maxrss) * 1024.0 - own) / double(1 << 20);
    state.counters["load1"] = load[0];
}

// With NBX_COMPETING_LOAD_SECONDS set, only the competing load, for that
// long: the load of other programs' measurements (bench/plume_host_run.sh).
const bool kLoadOnly = [] {
    const int seconds = env_int("NBX_COMPETING_LOAD_SECONDS", 0);
    if (seconds == 0) return false;
    benchmark::RegisterBenchmark("CompetingLoad", [seconds](benchmark::State& state) {
        for (auto _ : state) {
            CompetingLoad load(kLoadThreads);
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
        }
    })->Iterations(1);
    return true;
}();

// cells, threads, competing load
BENCHMARK(BM_SmokePlume)
    ->ArgNames({"n", "threads", "load"})
    ->ArgsProduct({{64, 128, 256}, {1, 8}, {0, 1}})
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
