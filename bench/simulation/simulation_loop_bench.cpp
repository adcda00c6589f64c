// Cost of the frame and sub-step loop itself: a run whose modules do
// nothing, on a 128^3 domain, with many sub-steps per frame, against one
// copy of a 128^3 field (the smallest unit of real work a sub-step does),
// measured in the same run.
//
// BM_LoopOverhead counts the loop's own work per sub-step: the time-step
// rule and its log line, ten progress reports with their listener copies,
// every module call, the emission mutex, the phase timers and the release
// of the work fields. Its figure "us_per_substep" is the frames' "tot"
// times summed and divided by the sub-steps, so the thread start, the
// preparation and the first-frame initialisation are left out.
// BM_FieldCopy128 is FieldT::copy_from of 8 MiB on all threads (both fields
// fit the last-level cache of this machine; the copy's streaming stores go
// to memory); BM_Memcpy128 copies the same bytes on one thread.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "Core/math/field.h"
#include "Core/simulation/modules/velocity_field.h"
#include "tests/driver/sim_driver.h"

namespace {

// The log goes to a fresh folder, not to the user's configuration.
const bool kHomeSet = [] {
    char folder[] = "/tmp/nbx-bench-XXXXXX";
    if (mkdtemp(folder)) setenv("HOME", folder, 1);
    return true;
}();

constexpr int kCells = 128;

// Sets the domain and the velocity's largest speed at every frame begin, so
// the time-step rule asks for the most sub-steps allowed.
struct DomainAndSpeed : nbx::SimulationModule {
    explicit DomainAndSpeed(nbx::SimulationPipelineManager* m) : manager(m) {}
    void frameBegin() override {
        manager->params.domain_box.min = nbx::Int3{0, 0, 0};
        manager->params.domain_box.max = nbx::Int3{kCells - 1, kCells - 1, kCells - 1};
        manager->velocityField->maxSpeedCache = 1e6;
    }
    nbx::SimulationPipelineManager* manager;
};

void BM_LoopOverhead(benchmark::State& state) {
    const int substeps = static_cast<int>(state.range(0));
    const int frames = 10;
    double total = 0.0;
    int64_t steps = 0;
    for (auto _ : state) {
        nbx::driver::SimulationDriver d;
        d.container->setFrameRange(0, frames);
        d.container->settings.max_substeps = substeps;
        d.container->settings.adaptive_domain = false;
        d.container->settings.container_box.max = nbx::Int3{kCells - 1, kCells - 1, kCells - 1};
        d.extraModules.push_back(std::make_shared<DomainAndSpeed>(&d));
        // One progress listener, as the simulation dialog has.
        d.progressListeners.push_back([](std::shared_ptr<nbx::SimProgressMonitor> p) {
            benchmark::DoNotOptimize(p.get());
        });
        d.simulate();
        for (const auto& t : d.frameTimings) {
            total += t->times.at("tot");
            steps += t->steps;
        }
    }
    state.counters["us_per_substep"] = steps > 0 ? 1e6 * total / static_cast<double>(steps) : 0.0;
    state.counters["substeps"] = static_cast<double>(steps);
}
BENCHMARK(BM_LoopOverhead)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FieldCopy128(benchmark::State& state) {
    nbx::FieldT<float> src(kCells, kCells, kCells), dst(kCells, kCells, kCells);
    src.fill(1.0f);
    dst.fill(0.0f);
    for (auto _ : state) {
        dst.copy_from(src);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * 2 * src.element_count() * int64_t(sizeof(float)));
}
BENCHMARK(BM_FieldCopy128)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same bytes by one plain memcpy on the calling thread: a reference that
// a loaded machine disturbs less than a team of threads.
void BM_Memcpy128(benchmark::State& state) {
    std::vector<float> src(size_t(kCells) * kCells * kCells, 1.0f), dst(src.size(), 0.0f);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size() * sizeof(float));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * 2 * int64_t(src.size() * sizeof(float)));
}
BENCHMARK(BM_Memcpy128)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
