// The render effect inside the host's renderer, on a 64^3 cached frame of a
// smoke plume (bench_data.h) lit by one point light with shadows:
//
// - SampleVolume: camera-ray samples per second of all render threads
//   together (items_per_second, wall clock) on 1, 2 and 8 threads, each
//   thread casting rays from the camera through random pixels of the plume's
//   screen box. The smoke's light comes from the container's default grid,
//   which fills as rays first touch it; the pass is warmed up before any
//   timing (8 threads cast rays over the whole box), so all three runs read
//   the same lit grid and compare like with like (the fill itself is part of
//   Frame640x360). cpu_rate is the samples per CPU-second of one thread
//   (mean over the threads): it does not depend on how many processors the
//   machine's other work leaves free, and it falls when threads slow each
//   other down (shared cache lines, atomics, allocator contention); a
//   thread that sleeps on a lock would show as wall-clock loss with an
//   unchanged cpu_rate. 8 x cpu_rate(8) / cpu_rate(1) is the scaling an idle
//   8-core machine would show.
// - PassOpen: the time to open a render pass from a fresh frame sequence
//   (load the frame, build the tables and distance field, compute the
//   illumination) with single and with multiple scattering.
// - Frame640x360: seconds per frame of the host's renderer at 640 x 360 on 8
//   render threads, the whole picture (surfaces, lights, the volume).
//
// The machine is shared with other engineers' builds: 8-thread figures are
// disturbed most.
#include <benchmark/benchmark.h>

#include <time.h>

#include <mutex>
#include <random>
#include <thread>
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
#include "nbxsdk/renderer.h"

using namespace nbx;

namespace {

constexpr int kN = 64;

// The plume's frame 0 in <bench dir>/<folder>, a container of it, a lamp
// on its right and a camera in front; multiple scattering when asked.
BaseDocument* plume_scene(const std::string& folder, bool multiple) {
    bench::start_plugin();
    const std::string dir = bench::bench_dir() + "/" + folder;
    boost::filesystem::create_directories(dir);
    {
        auto f = std::make_shared<FieldT<float>>(kN, kN, kN);
        bench::fill_smoke(*f);
        SimulationCacheFrame frame(bench::cache_frame_file(dir, 0), 4);
        const double v = 0.04;
        frame.set_field(MField(f), "density", Int3{-kN / 2, -kN / 2, -kN / 2},
                        Transform3d{Matrix3d{{v, 0, 0}, {0, v, 0}, {0, 0, v}}, {0, 0, 0}});
        frame.write();
    }
    const std::string json = R"({"format": "nbxscene", "version": 1,
      "document": {"fps": 25, "time": {"frame": 0}, "min": {"frame": 0}, "max": {"frame": 10}, "active_camera": "/Cam"},
      "render_data": [{"name": "R", "active": true, "params": {"5008": 640.0, "5009": 360.0},
                       "video_posts": [{"type": 1023164}]}],
      "objects": [
        {"name": "Cam", "type": "camera", "psr": {"pos": [0, 0, -500]}, "camera": {"focal": 36.0, "aperture": 36.0}},
        {"name": "Floor", "type": 5100, "points": [[-400, -130, -400], [400, -130, -400], [400, -130, 400], [-400, -130, 400]],
         "polygons": [[0, 1, 2, 3]]},
        {"name": "Lamp", "type": "light", "psr": {"pos": [400, 200, -100]}, "light": {"kind": "point", "shadow": true}},
        {"name": "Plume", "type": 1023131, "params": {"1186": 1097, "1383": )" +
                             std::string(multiple ? "true" : "false") + R"(,
          "1161": {"data": 1024587, "level": 1, "hf": [["str", ")" + bench::bench_dir() + R"("], ["str", ")" + folder +
                             R"("], ["str", ""]]}}}]})";
    host::SceneError error;
    BaseDocument* doc = host::load_scene(json, Filename(), &error);
    if (!doc) {
        std::fprintf(stderr, "%s\n", error.text.c_str());
        std::abort();
    }
    return doc;
}

struct OpenPass {
    BaseDocument* doc;
    host::RenderSession session;
    BaseVideoPost* node;
    VolumeRenderer* effect;
    explicit OpenPass(BaseDocument* d, int threads) : doc(d), session(d, threads) {
        node = find_volume_renderer(doc);
        effect = node->GetNodeData<VolumeRenderer>();
    }
    Int32 open() {
        effect->Execute(node, session.call(VIDEOPOSTCALL_FRAMESEQUENCE, true));
        return effect->Execute(node, session.call(VIDEOPOSTCALL_INNER, true));
    }
    void close() {
        effect->Execute(node, session.call(VIDEOPOSTCALL_INNER, false));
        effect->Execute(node, session.call(VIDEOPOSTCALL_FRAMESEQUENCE, false));
    }
};

// Pixels of the plume's screen box: directions within its silhouette.
constexpr double kScreenBox = 0.26;

void sample_camera_ray(OpenPass& pass, VolumeData& vd, double x, double y) {
    vd.ray = Ray{Vector(0, 0, -500), Vector(x, y, 1.0).GetNormalized()};
    vd.dist = 1e5;
    vd.raybits = 0;
    pass.effect->SampleVolume(pass.node, &vd);
    benchmark::DoNotOptimize(vd.col);
}

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

OpenPass& sampling_pass() {
    static OpenPass* pass = [] {
        auto* p = new OpenPass(plume_scene("sampling", false), 8);
        if (p->open() != RENDERRESULT_OK) std::abort();
        // Light the grid wherever the timed rays can reach: a dense sweep of
        // the screen box, split over the pass's render threads.
        constexpr int kSweep = 400;
        std::vector<std::thread> sweep;
        for (int t = 0; t < 8; ++t)
            sweep.emplace_back([p, t] {
                VolumeData& vd = *p->session.volume_data(t);
                for (int j = t; j < kSweep; j += 8)
                    for (int i = 0; i < kSweep; ++i)
                        sample_camera_ray(*p, vd, kScreenBox * (2.0 * (i + 0.5) / kSweep - 1.0),
                                          kScreenBox * (2.0 * (j + 0.5) / kSweep - 1.0));
            });
        for (std::thread& th : sweep) th.join();
        return p;
    }();
    return *pass;
}

void SampleVolume(benchmark::State& state) {
    OpenPass& pass = sampling_pass();
    VolumeData& vd = *pass.session.volume_data(state.thread_index());
    std::mt19937 rng(uint32_t(state.thread_index()) + 1);
    std::uniform_real_distribution<double> u(-kScreenBox, kScreenBox);
    int64_t samples = 0;
    const double cpu0 = thread_cpu_seconds();
    for (auto _ : state) {
        for (int i = 0; i < 256; ++i) sample_camera_ray(pass, vd, u(rng), u(rng));
        samples += 256;
    }
    const double cpu = thread_cpu_seconds() - cpu0;
    state.SetItemsProcessed(samples);
    state.counters["cpu_rate"] =
        benchmark::Counter(cpu > 0.0 ? double(samples) / cpu : 0.0, benchmark::Counter::kAvgThreads);
}
BENCHMARK(SampleVolume)->Threads(1)->Threads(2)->Threads(8)->UseRealTime()->MinTime(2.0);

void PassOpen(benchmark::State& state) {
    const bool multiple = state.range(0) != 0;
    OpenPass pass(plume_scene(multiple ? "multiple" : "single", multiple), 8);
    for (auto _ : state) {
        if (pass.open() != RENDERRESULT_OK) state.SkipWithError("the pass did not open");
        state.PauseTiming();
        pass.close();
        state.ResumeTiming();
    }
    state.SetLabel(multiple ? "multiple scattering" : "single scattering");
}
BENCHMARK(PassOpen)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void Frame640x360(benchmark::State& state) {
    BaseDocument* doc = plume_scene("frame", false);
    host::RenderOptions o;
    o.threads = int(state.range(0));
    for (auto _ : state) {
        std::string why;
        if (host::render(doc, o, [](Int32, const host::RenderedImage&) { return true; }, &why) !=
            host::RenderResult::Ok)
            state.SkipWithError(why.c_str());
    }
}
BENCHMARK(Frame640x360)->Arg(8)->Arg(1)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);

}  // namespace
