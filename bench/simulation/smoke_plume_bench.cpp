// Seconds per sub-step of the smoke plume, phase by phase: a closed box of
// n^3 cells (voxel size 0.1, 24 frames per second, one sub-step per frame)
// whose "density" and "temperature" are held at 1 in a sphere near the
// floor, MacCormack advection of the velocity and both channels (RK2 trace,
// trilinear sampling), buoyancy on temperature, vorticity confinement, V(2,2)
// cycles down to a residual of 0.024 per second (plume_scene in
// tests/driver/smoke_scene.h). Arguments: cells per axis, OpenMP threads of
// the simulation, competing load for the whole run (0 none; 1 four threads
// of this program, 2 four processes, each running a memory-bound loop on
// one of the cores).
//
// Frames: NBX_PLUME_WARMUP (default 5) frames to warm up, then the mean over
// NBX_PLUME_FRAMES (default 30), then one frame more that is not measured.
// NBX_PLUME_LOW_MEMORY=1 runs with the low-memory flag (no back-trace
// buffers), for their share of the memory. NBX_PLUME_HASH=1 hashes the
// bits of the velocity and both channels at every frame's storage (the
// hash goes into the label; the storage figure then counts it): runs that
// must give the same bits, on other thread counts or before and after a
// change, show the same hash.
//
// The reference is the steady-state triad: a = b + s*c over as many floats
// as one field of the grid holds, from main memory, on the simulation's
// team (memory_triad.h), the fastest of 10 sweeps run back to back, taken
// twice in the run outside the timed frames (at the start of the last
// warm-up frame and of the frame after the measured ones). A single sweep
// at the start of a frame pays for waking the team and runs slower; counted
// in such sweeps the simulation looks cheaper than it is.
//
// Counters, each a mean per sub-step over the measured frames:
//   s_substep      the frame's time less its storage
//   vad, cad       advection of the velocity, of the channels
//   forces         buoyancy, clamping and damping ("vna" less vorticity)
//   vorticity      the confinement force
//   prj            the projection; prj_cycles its multigrid cycles,
//                  prj_regions the OpenMP teams it started (parallel
//                  regions of more than one thread), prj_barriers the
//                  barriers its teams passed (OpenMP's and those of the
//                  threads that share a level, PartTeamBarrier)
//   emission       emission, sources and the modules' own steps
//   storage        handing the frame over (nothing is written here)
//   regions        every team the sub-step started
//   *_sweeps       the same figures in sweeps of the steady-state triad
//   triad_ms       the steady-state triad sweep, the faster of its two
//                  takings (triad_spread: the slower over the faster)
//   peak_rss_mib   the process's peak resident memory so far, less the
//                  triad's pool and the competing load's arrays when its
//                  threads run in this process (run one size per process
//                  for the figure of that size)
//   load1          the 1-minute load average when the run started
// The label names the OpenMP wait policy of the process (OMP_WAIT_POLICY,
// "default" when unset). The machine may be shared with other programs:
// figures taken while it is loaded are slower and noisier.
// bench/plume_tables.sh runs every size, thread count and load in a process
// of its own and prints the tables.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <omp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Core/math/field.h"
#include "Core/math/grid/grid_loops.h"
#include "Core/simulation/modules/velocity_projection.h"
#include "Core/simulation/modules/vorticity_confinement.h"
#include "bench/memory_triad.h"
#include "tests/driver/smoke_scene.h"

namespace {

// ---- the competing load ------------------------------------------------------------------
// Four workers sweeping a triad over arrays of their own, far larger than
// the caches, until stopped: four cores busy and the memory bus shared. The
// workers are threads of this program or processes of their own (this
// program started again with NBX_COMPETING_LOAD_PROCESS set, which runs one
// worker and nothing else): the scheduler treats a busy process beside the
// simulation as it treats other programs, not as threads of its own.
constexpr size_t kLoadArrayFloats = size_t(16) << 20;  // 64 MiB per array

void sweep_triads_until(const std::atomic<bool>& stop) {
    const size_t n = kLoadArrayFloats;
    std::vector<float> a(n, 1.0f), b(n, 2.0f), c(n, 3.0f);
    while (!stop.load(std::memory_order_relaxed)) {
        for (size_t i = 0; i < n; ++i) a[i] = b[i] + 0.5f * c[i];
        benchmark::DoNotOptimize(a.data());
        std::swap(a, b);
    }
}

constexpr const char* kLoadProcessVariable = "NBX_COMPETING_LOAD_PROCESS";

// In a load process: one worker until the parent ends it (or ends itself).
const bool kLoadProcess = [] {
    const char* parent = std::getenv(kLoadProcessVariable);
    if (!parent) return false;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != static_cast<pid_t>(std::atoll(parent))) _exit(0);
    std::atomic<bool> never{false};
    sweep_triads_until(never);
    _exit(0);
}();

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

// Barriers of part teams; only the projection's multigrid has them.
int64_t part_barriers() { return nbx::PartTeamBarrier::passed().load(); }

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

class CompetingLoad {
public:
    enum Kind { kThreads = 1, kProcesses = 2 };
    static constexpr int64_t bytes(int workers) { return int64_t(workers) * 3 * kLoadArrayFloats * 4; }

    CompetingLoad(int workers, Kind kind) {
        if (kind == kProcesses) {
            start_processes(workers);
            return;
        }
        for (int t = 0; t < workers; ++t) threads_.emplace_back([this] { sweep_triads_until(stop_); });
    }
    ~CompetingLoad() {
        stop_.store(true);
        for (auto& w : threads_) w.join();
        for (pid_t p : processes_) kill(p, SIGKILL);
        for (pid_t p : processes_) waitpid(p, nullptr, 0);
    }
    CompetingLoad(const CompetingLoad&) = delete;
    CompetingLoad& operator=(const CompetingLoad&) = delete;

private:
    void start_processes(int workers) {
        // Everything the child needs is made before fork: between fork and
        // exec only async-signal-safe calls.
        const std::string mark =
            std::string(kLoadProcessVariable) + "=" + std::to_string(static_cast<long long>(getpid()));
        std::vector<char*> env;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, kLoadProcessVariable, std::strlen(kLoadProcessVariable)) != 0)
                env.push_back(*e);
        env.push_back(const_cast<char*>(mark.c_str()));
        env.push_back(nullptr);
        char self[] = "/proc/self/exe";
        char* argv[] = {self, nullptr};
        for (int n = 0; n < workers; ++n) {
            const pid_t p = fork();
            if (p == 0) {
                execve(self, argv, env.data());
                _exit(127);
            }
            if (p > 0) processes_.push_back(p);
        }
    }

    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
    std::vector<pid_t> processes_;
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
        prj_barriers_ = g_prj_barriers.load() + part_barriers();
    }
    void substepEnd() override {
        FrameCounts& c = frames[manager_->params.current_time.frame];
        c.regions += g_regions.load() - regions_;
        c.prj_regions += g_prj_regions.load() - prj_regions_;
        c.prj_barriers += g_prj_barriers.load() + part_barriers() - prj_barriers_;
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

// FNV-1a over the bits of the velocity and the smoke channels, frame after
// frame.
struct StateHash {
    uint64_t value = 1469598103934665603ull;
    void add(const nbx::FieldT<float>& f) {
        for (int k = 0; k < f.nz(); ++k)
            for (int j = 0; j < f.ny(); ++j) {
                const auto* bytes = reinterpret_cast<const unsigned char*>(f.row(j, k));
                for (size_t b = 0; b < size_t(f.nx()) * sizeof(float); ++b)
                    value = (value ^ bytes[b]) * 1099511628211ull;
            }
    }
    void add(nbx::SimulationPipelineManager& m) {
        for (const char* name : {"velocity.u", "velocity.v", "velocity.w", "density", "temperature"}) {
            nbx::MField f = m.field(name);
            if (f.valid()) add(f.cpu());
        }
    }
};

// Back-to-back sweeps per taking of the reference.
constexpr int kReferenceSweeps = 10;

const char* load_name(int load) {
    return load == 0 ? ", idle" : (load == 1 ? ", load of 4 threads" : ", load of 4 processes");
}

void BM_SmokePlume(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    const int load_kind = static_cast<int>(state.range(2));
    const int warmup = env_int("NBX_PLUME_WARMUP", 5);
    const int measured = env_int("NBX_PLUME_FRAMES", 30);
    const int last_measured = warmup + measured;
    const char* policy = std::getenv("OMP_WAIT_POLICY");
    std::string label =
        std::string("wait policy ") + (policy && *policy ? policy : "default") + load_name(load_kind);
    state.SetLabel(label);

    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    nbx::bench::MemoryTriad triad(int64_t(nbx::FieldT<float>::pitch_for(n)) * n * n);
    std::vector<double> reference;
    std::map<std::string, double> sum;
    double steps = 0.0;
    FrameCounts counts;
    for (auto _ : state) {
        std::unique_ptr<CompetingLoad> competing;
        if (load_kind != 0)
            competing = std::make_unique<CompetingLoad>(
                kLoadThreads, load_kind == 1 ? CompetingLoad::kThreads : CompetingLoad::kProcesses);
        nbx::driver::DriverOptions o;
        o.storeInMemory = false;
        nbx::driver::SimulationDriver d(o);
        StateHash hash;
        if (env_int("NBX_PLUME_HASH", 0) != 0)
            d.storeHook = [&hash](nbx::SimulationPipelineManager& m) { hash.add(m); };
        else
            d.storeHook = [](nbx::SimulationPipelineManager&) {};
        nbx::driver::SmokeSceneOptions scene = nbx::driver::plume_scene(n);
        scene.frames = last_measured + 1;
        scene.threads = threads;
        scene.no_trace_buffers = env_int("NBX_PLUME_LOW_MEMORY", 0) != 0;
        // On the simulation thread, so on its team; in frames that are not
        // measured. A frame begins at the time of the frame before it: its
        // timing carries the number one on.
        scene.onFrameBegin = [&](int64_t current) {
            const int64_t frame = current + 1;
            if (frame == warmup || frame == last_measured + 1)
                reference.push_back(triad.steady_sweep_seconds(kReferenceSweeps));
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
        if (env_int("NBX_PLUME_HASH", 0) != 0) {
            char text[40];
            std::snprintf(text, sizeof text, ", hash %016llx", static_cast<unsigned long long>(hash.value));
            label += text;
            state.SetLabel(label);
        }
        for (auto& timing : d.frameTimings) {
            if (timing->frame <= warmup || timing->frame > last_measured) continue;
            auto& t = timing->times;
            const FrameCounts& c = counter->frames[timing->frame];
            steps += std::max(timing->steps, 1);
            sum["s_substep"] += t["tot"] - t["sav"];
            sum["vad"] += t["vad"];
            sum["cad"] += t["cad"];
            sum["forces"] += t["vna"] - c.vorticity;
            sum["vorticity"] += c.vorticity;
            sum["prj"] += t["prj"];
            sum["emission"] += t["obj"] + t["src"] + t["sol"] + t["res"] + t["beg"] + t["cna"];
            sum["storage"] += t["sav"];
            counts.regions += c.regions;
            counts.prj_regions += c.prj_regions;
            counts.prj_barriers += c.prj_barriers;
            counts.cycles += c.cycles;
        }
    }
    if (steps == 0.0 || reference.empty()) {
        state.SkipWithError("no measured frames or no reference");
        return;
    }
    const double sweep = nbx::bench::fastest(reference);
    for (auto& [name, seconds] : sum) {
        state.counters[name] = seconds / steps;
        state.counters[name + "_sweeps"] = seconds / steps / sweep;
    }
    state.counters["prj_cycles"] = double(counts.cycles) / steps;
    state.counters["prj_regions"] = double(counts.prj_regions) / steps;
    state.counters["prj_barriers"] = double(counts.prj_barriers) / steps;
    state.counters["regions"] = double(counts.regions) / steps;
    state.counters["triad_ms"] = sweep * 1e3;
    state.counters["triad_spread"] = *std::max_element(reference.begin(), reference.end()) / sweep;
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    const double own = double(triad.pool_bytes()) +
                       (load_kind == 1 ? double(CompetingLoad::bytes(kLoadThreads)) : 0.0);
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
            CompetingLoad load(kLoadThreads, CompetingLoad::kThreads);
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
        }
    })->Iterations(1);
    return true;
}();

// cells, threads, competing load (0 none, 1 threads, 2 processes)
BENCHMARK(BM_SmokePlume)
    ->ArgNames({"n", "threads", "load"})
    ->ArgsProduct({{64, 128, 256}, {1, 8}, {0, 1, 2}})
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
