// Seconds per frame of a whole particle-emitter run through the host-free
// driver, with the share of every phase of the frame timing line: a rising
// ring of particles emitting density and heat into a closed box of N^3
// cells, its frames written to a cache directory as a host run writes them.
//
// BM_ParticleEmitterRun/N/F runs F frames at N^3 and reports
//   s_per_frame  the mean of the frames' "tot" (the thread start, the
//                preparation and the first-frame initialisation left out);
//   <phase>_pct  each phase's share of the summed "tot" (obj, src, sol,
//                res, beg, cad, cna, vad, vna, prj, sav);
//   substeps     sub-steps per frame;
//   files        frame files on disk afterwards (F + 1 with the initial
//                state), and state 1 when "LastSimState.bcf" was written.
// The machine is shared with other builds: figures may be disturbed.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <string>

#include <boost/filesystem.hpp>

#include "tests/driver/scene_objects.h"
#include "tests/driver/sim_driver.h"

namespace fs = boost::filesystem;
using namespace nbx;
using namespace nbx::driver;

namespace {

const bool kHomeSet = [] {
    char folder[] = "/tmp/nbx-bench-XXXXXX";
    if (mkdtemp(folder)) setenv("HOME", folder, 1);
    return true;
}();

// The ring sits in the lower middle of the container (voxel size 1/N, so the
// container is one world unit wide at every resolution).
SceneEmitter ring(int n) {
    SceneEmitter e;
    e.thickness = std::max(2.0, n / 32.0);
    e.channelValues["density"] = {1.0, false};
    e.channelValues["temperature"] = {1.0, false};
    e.particles.push_back({[](double t) {
        std::vector<SceneParticle> list;
        for (int i = 0; i < 64; ++i) {
            SceneParticle p;
            const float a = float(i) * 0.0981748f + float(t);
            p.position = Vec3f{0.5f + 0.15f * std::cos(a), 0.15f, 0.5f + 0.15f * std::sin(a)};
            p.velocity = Vec3f{0.0f, 0.5f, 0.0f};
            list.push_back(p);
        }
        return list;
    }});
    return e;
}

void BM_ParticleEmitterRun(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const int frames = static_cast<int>(state.range(1));
    const char* keys[] = {"obj", "src", "sol", "res", "beg", "cad", "cna", "vad", "vna", "prj", "sav"};
    std::map<std::string, double> sums;
    double total = 0.0;
    int64_t steps = 0, counted = 0;
    double files = 0, last_state = 0;
    for (auto _ : state) {
        const fs::path dir = fs::temp_directory_path() / fs::unique_path("nbx-run-%%%%-%%%%");
        {
            DriverOptions o;
            o.storeInMemory = false;
            SimulationDriver d(o);
            DriverContainer& c = *d.container;
            c.cacheDirectory = dir;
            c.setFrameRange(0, frames);
            c.settings.container_box = IntBox{{0, 0, 0}, {n - 1, n - 1, n - 1}};
            c.settings.voxel_size = 1.0 / n;
            c.settings.open_y_min = c.settings.open_y_max = 0;
            c.settings.max_substeps = 4;
            d.scene.makeGroups = scene_groups({ring(n)});
            d.simulate();
            for (const auto& t : d.frameTimings) {
                total += t->times.at("tot");
                for (const char* k : keys) sums[k] += t->times.at(k);
                steps += t->steps;
                ++counted;
            }
        }  // the run's cache writes what it still holds
        files = 0;
        for (const fs::directory_entry& e : fs::directory_iterator(dir))
            files += e.path().filename().string().find("nbx_sim_cache_") != std::string::npos;
        last_state = fs::exists(dir / "LastSimState.bcf") ? 1 : 0;
        if (files == frames + 1) {
            fs::remove_all(dir);
        } else {
            state.SetLabel("frames missing in " + dir.string());
        }
    }
    state.counters["s_per_frame"] = counted ? total / counted : 0.0;
    state.counters["substeps"] = counted ? double(steps) / counted : 0.0;
    for (const char* k : keys) state.counters[std::string(k) + "_pct"] = total > 0 ? 100.0 * sums[k] / total : 0.0;
    state.counters["files"] = files;
    state.counters["state"] = last_state;
}
BENCHMARK(BM_ParticleEmitterRun)
    ->Args({64, 20})
    ->Args({128, 5})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
