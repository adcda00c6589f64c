// Volume rendering: rays per second of the preview render through a smoke
// frame, and the cost of the multiple-scattering solve per sweep.
//
// Figures depend on what else runs: the machine is shared, and a loaded
// machine slows the many short parallel loops of the scattering sweeps far
// more than the render's one loop.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <map>

#include "Core/math/field_set.h"
#include "Core/rendering/lighting/lighting.h"
#include "Core/rendering/lighting/multiple_scattering.h"
#include "Core/rendering/volume_ray_marcher.h"
#include "Core/util/common/constants.h"

using namespace nbx;

namespace {

class Frame : public FieldSet {
public:
    std::map<std::string, MField> channels;
    IntBox box;
    MField get_field(const std::string& name) override {
        auto it = channels.find(name);
        return it == channels.end() ? MField() : it->second;
    }
    double voxel_size() override { return 0.01; }
    IntBox bbox() override { return box; }
    double time_seconds() override { return 0.0; }
    double frame_duration() override { return 1.0 / 24.0; }
    FrameTime frame_time() override { return FrameTime(); }
};

// A plume-like cloud filling about half of an n^3 box: a ball whose density
// is broken up by a few octaves of waves, empty near the faces.
std::shared_ptr<Frame> smoke_frame(int n) {
    auto f = std::make_shared<Frame>();
    f->box = IntBox{{0, 0, 0}, {n - 1, n - 1, n - 1}};
    auto d = std::make_shared<FieldT<float>>(n, n, n);
    const double c = 0.5 * (n - 1), r = 0.4 * n;
#pragma omp parallel for schedule(static)
    for (int k = 0; k < n; ++k)
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i) {
                const double x = (i - c) / r, y = (j - c) / r, z = (k - c) / r;
                double waves = 0.0, a = 0.5, w = 4.0;
                for (int o = 0; o < 4; ++o, a *= 0.5, w *= 2.1)
                    waves += a * std::sin(w * x + 1.3 * o) * std::sin(w * y + 0.7 * o) *
                             std::sin(w * z + 2.1 * o);
                const double s = 1.0 - std::sqrt(x * x + y * y + z * z) + 0.5 * waves;
                (*d)(i, j, k) = float(std::clamp(3.0 * s, 0.0, 1.0));
            }
    f->channels[ChannelNames::density] = MField(d);
    return f;
}

RationalSpline identity() {
    RationalSpline s;
    s.add_knot(0.0f, 0.0f, 0, 0);
    s.add_knot(1.0f, 1.0f, 0, 0);
    return s;
}

std::shared_ptr<ShadedVolume> smoke_volume(int n) {
    auto f = smoke_frame(n);
    auto v = std::make_shared<ShadedVolume>();
    v->set_frame(f);
    const double s = n - 1;
    v->world_to_cell = {Matrix3d{{s, 0, 0}, {0, s, 0}, {0, 0, s}}, {0.5 * s, 0.5 * s, 0.5 * s}};
    v->smoke_enabled = true;
    v->smoke.primary.bind(f->get_field(ChannelNames::density), 0);
    v->smoke.primary_curve = identity();
    v->smoke.colour_map.x_min = 0.0;
    v->smoke.colour_map.x_max = v->smoke.colour_map.width = 1.0;
    v->smoke.colour_map.values = {{0, 0, 0}, {0.9f, 0.9f, 0.9f}};
    v->active = true;
    // optical depth of 0.1 per cell at density 1
    v->prepare(0.1 * s, 1.0, 24.0, 0.0, false);
    return v;
}

}  // namespace

// Rays per second of the preview render, 256 x 256 rays through a 128^3
// smoke frame filling the view; argument: OpenMP threads.
static void BM_PreviewRender(benchmark::State& state) {
    static std::shared_ptr<ShadedVolume> volume = smoke_volume(128);
    VolumeRayMarcher marcher;
    marcher.volumes = {volume};
    marcher.update_motion_blur();
    const double centre[2] = {128.0, 128.0};
    marcher.set_projection(1.0, 2.0 * std::tan(16.0 * M_PI / 180.0), 1.0, 256.0, centre);
    RenderImage image;
    image.resize(256, 256);
    std::atomic<bool> cancel{false};
    omp_set_num_threads(int(state.range(0)));
    for (auto _ : state) {
        marcher.render(image, cancel);
        benchmark::DoNotOptimize(image.pixels.data());
    }
    state.counters["rays/s"] =
        benchmark::Counter(double(state.iterations()) * 256 * 256, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PreviewRender)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The multiple-scattering solve with m = 3 on an n^3 frame: arguments n,
// sweeps (0 gives the cost of the direct light and set-up alone, so one
// sweep costs the difference) and threads. Sweeps are forced: the solve
// would stop early once converged.
static void BM_MultipleScattering(benchmark::State& state) {
    const int n = int(state.range(0));
    std::shared_ptr<ShadedVolume> volume = smoke_volume(n);
    SimpleLighting light;
    for (auto _ : state) {
        MultipleScattering ms(1, 1.0, 1.0, 1.0, 0.0, int(state.range(1)), 1, 3, double(n - 1));
        ms.threads = int(state.range(2));
        ms.compute(light, *volume, nullptr);
        benchmark::DoNotOptimize(ms.illumination.data());
    }
    state.counters["sweeps"] = double(state.range(1));
}
BENCHMARK(BM_MultipleScattering)
    ->ArgsProduct({{64, 128}, {0, 1}, {1, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

// The deposit-log budget (MiB, argument 1) against one 128^3 sweep on the
// threads given (argument 2).
static void BM_ScatteringLogBudget(benchmark::State& state) {
    static std::shared_ptr<ShadedVolume> volume = smoke_volume(128);
    SimpleLighting light;
    for (auto _ : state) {
        MultipleScattering ms(1, 1.0, 1.0, 1.0, 0.0, 1, 1, 3, 127.0);
        ms.sweep.deposit_log_bytes = size_t(state.range(0)) << 20;
        ms.threads = int(state.range(1));
        ms.compute(light, *volume, nullptr);
        benchmark::DoNotOptimize(ms.illumination.data());
    }
}
BENCHMARK(BM_ScatteringLogBudget)
    ->ArgsProduct({{4, 16, 64}, {1, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
