// The preview window's render on a 64^3 cached frame of a smoke plume
// (bench_data.h): what one preview request costs the render thread, from a
// fresh shaded volume of the container (frame load, tables, illumination)
// to the finished 400 x 225 image, as the preview dialog makes it (the
// camera 500 units in front, focal length and aperture 36).
//
// Preview400x225: seconds per request on the process's OpenMP team.
// The machine is shared with other engineers' builds.
#include <benchmark/benchmark.h>

#include <atomic>
#include <mutex>

#include "C4D/ui/biased_spline_gui.h"
#include "C4D/c4d_fluid_container.h"
#include "C4D/render/c4d_shaded_volume.h"
#include "C4D/ui/cache_list.h"
#include "C4D/render/volume_renderer.h"
#include "C4D/objects/volume_tag.h"
#include "Core/io/simulation_cache.h"
#include "Core/io/simulation_cache_frame.h"
#include "Core/util/field_pool.h"
#include "bench/bench_data.h"
#include "bench/plugin/plugin_bench.h"
#include "nbxsdk/host.h"
#include "nbxsdk/hostapp.h"

using namespace nbx;

namespace {

constexpr int kN = 64;

BaseDocument* plume_scene() {
    static BaseDocument* doc = [] {
        bench::start_plugin();
        const std::string dir = bench::bench_dir() + "/preview";
        boost::filesystem::create_directories(dir);
        auto f = std::make_shared<FieldT<float>>(kN, kN, kN);
        bench::fill_smoke(*f);
        SimulationCacheFrame frame(bench::cache_frame_file(dir, 0), 4);
        const double v = 0.04;
        frame.set_field(MField(f), "density", Int3{-kN / 2, -kN / 2, -kN / 2},
                        Transform3d{Matrix3d{{v, 0, 0}, {0, v, 0}, {0, 0, v}}, {0, 0, 0}});
        frame.write();
        const std::string json = R"({"format": "nbxscene", "version": 1,
          "document": {"fps": 25, "time": {"frame": 0}, "min": {"frame": 0}, "max": {"frame": 10}},
          "render_data": [{"name": "R", "active": true, "params": {"5008": 1920.0, "5009": 1080.0},
                           "video_posts": [{"type": 1023164}]}],
          "objects": [{"name": "Plume", "type": 1023131, "params": {"1186": 1097,
            "1161": {"data": 1024587, "level": 1, "hf": [["str", ")" + bench::bench_dir() +
                                 R"("], ["str", "preview"], ["str", ""]]}}}]})";
        host::SceneError error;
        BaseDocument* d = host::load_scene(json, Filename(), &error);
        if (!d) {
            std::fprintf(stderr, "%s\n", error.text.c_str());
            std::abort();
        }
        return d;
    }();
    return doc;
}

void Preview400x225(benchmark::State& state) {
    BaseDocument* doc = plume_scene();
    auto* container = doc->GetFirstObject()->GetNodeData<C4DFluidContainer>();
    const BaseTime t0(0, 25);
    const std::atomic<bool> cancel{false};
    RenderImage image;
    image.resize(400, 225);
    int64_t lit = 0;
    for (auto _ : state) {
        VolumeRayMarcher marcher;
        marcher.volumes.push_back(std::make_shared<C4DShadedVolume>(container));
        marcher.eye = Vec3d{0.0, 0.0, -500.0};
        marcher.view_direction = Vec3d{0.0, 0.0, 1.0};
        marcher.up = Vec3d{0.0, 1.0, 0.0};
        const double centre[2] = {200.0, 112.5};
        marcher.set_projection(36.0, 36.0, 1.0, 400.0, centre);
        render_preview_image(t0, t0, t0, 25.0f, marcher, image, cancel);
        marcher.volumes.clear();
        clear_field_pools();
        benchmark::DoNotOptimize(image.pixels.data());
    }
    for (uint8_t b : image.pixels) lit += b != 0;
    state.counters["lit_bytes"] = double(lit);
}
BENCHMARK(Preview400x225)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
