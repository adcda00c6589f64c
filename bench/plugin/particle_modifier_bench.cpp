// The container as a particle modifier: ModifyParticles on 10^6 live
// particles spread through a 64^3 cached frame whose flow swirls at up to
// 2 m/s (one to three trace steps per particle over a frame at 25 fps).
// items_per_second is particles per second (wall clock) on 1 and 8 OpenMP
// threads. The machine is shared with other engineers' builds: 8-thread
// figures are disturbed most.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cmath>
#include <mutex>
#include <random>
#include <vector>

#include "C4D/ui/biased_spline_gui.h"
#include "C4D/c4d_fluid_container.h"
#include "C4D/ui/cache_list.h"
#include "C4D/render/volume_renderer.h"
#include "C4D/objects/volume_tag.h"
#include "Core/io/simulation_cache.h"
#include "Core/io/simulation_cache_frame.h"
#include "bench/bench_data.h"
#include "bench/plugin/plugin_bench.h"
#include "nbxsdk/host.h"
#include "nbxsdk/hostapp.h"

using namespace nbx;

namespace {

constexpr int kN = 64;
constexpr double kVoxel = 0.04;   // metres; the container spans 256 cm

// The container over frame 0 of a swirling flow, in a document of its own.
BaseObject* swirl_container() {
    static BaseObject* container = [] {
        bench::start_plugin();
        const std::string dir = bench::bench_dir() + "/swirl";
        boost::filesystem::create_directories(dir);
        SimulationCacheFrame frame(bench::cache_frame_file(dir, 0), 4);
        const Transform3d t{Matrix3d{{kVoxel, 0, 0}, {0, kVoxel, 0}, {0, 0, kVoxel}}, {0, 0, 0}};
        const char* names[3] = {"velocity.u", "velocity.v", "velocity.w"};
        for (int c = 0; c < 3; ++c) {
            auto f = std::make_shared<FieldT<float>>(kN, kN, kN);
            for (int k = 0; k < kN; ++k)
                for (int j = 0; j < kN; ++j)
                    for (int i = 0; i < kN; ++i) {
                        const float x = i * 0.1f, y = j * 0.1f, z = k * 0.1f;
                        (*f)(i, j, k) = c == 0 ? 2.0f * std::sin(y) * std::cos(z)
                                      : c == 1 ? 1.0f + std::sin(z + x)
                                               : 2.0f * std::cos(x) * std::sin(y);
                    }
            frame.set_field(MField(f), names[c], Int3{-kN / 2, -kN / 2, -kN / 2}, t);
        }
        frame.write();
        const std::string json = R"({"format": "nbxscene", "version": 1,
          "document": {"fps": 25, "time": {"frame": 0}, "min": {"frame": 0}, "max": {"frame": 10}},
          "objects": [{"name": "Swirl", "type": 1023131, "params": {"1260": 1.0,
            "1161": {"data": 1024587, "level": 1, "hf": [["str", ")" + bench::bench_dir() + R"("], ["str", "swirl"], ["str", ""]]}}}]})";
        host::SceneError error;
        BaseDocument* doc = host::load_scene(json, Filename(), &error);
        if (!doc) std::abort();
        InsertBaseDocument(doc);
        return doc->GetFirstObject();
    }();
    return container;
}

void BM_ModifyParticles(benchmark::State& state) {
    BaseObject* op = swirl_container();
    auto* container = op->GetNodeData<C4DFluidContainer>();
    const Int32 n = 1000000;
    std::vector<Particle> particles(n);
    std::mt19937 rng(5489);
    std::uniform_real_distribution<double> inside(-120.0, 120.0);
    for (Particle& p : particles) {
        p.off = Vector(inside(rng), inside(rng), inside(rng));
        p.bits = 3;
    }
    std::vector<BaseParticle> mods(n);
    omp_set_num_threads(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        container->ModifyParticles(op, particles.data(), mods.data(), n, 1.0 / 25);
        benchmark::DoNotOptimize(mods.data());
    }
    if (mods[0].count == 0 && mods[1].count == 0) state.SkipWithError("no particle was modified");
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ModifyParticles)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
