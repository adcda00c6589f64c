// The renderer-facing API as an outside renderer uses it: one call per
// sample point, at random positions of a 256^3 frame opened through the
// API, on 1 and 8 threads.
//
// Each figure is the calls per second of all threads together
// (calls_per_second; ns per call and thread = threads x 1e9 / that); the
// 8-thread over 1-thread ratio is the scaling. The reference of the same kind is Gather:
// one plain load of the cell under each of the same points, which is what
// the sampling cannot beat. The grid is 64 MiB per channel: it fits in the
// 300 MiB last-level cache these machines report, so the figures are those of
// a frame already in cache. The machine is shared: other engineers' jobs
// disturb the 8-thread figures most.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "Core/framework/api_factories.h"
#include "Core/framework/nbl_api.h"
#include "Core/io/simulation_cache.h"
#include "Core/io/simulation_cache_frame.h"
#include "bench/bench_data.h"

using namespace nbx;

namespace {

constexpr int kN = 256;
constexpr int kPoints = 1 << 16;

class Text final : public nbl::api::String {
public:
    explicit Text(std::string s) : text(std::move(s)) {}
    ~Text() override = default;
    void release() override {}
    const char* data() const override { return text.data(); }
    uint64_t size() const override { return text.size(); }
    void assign(const nbl::api::String& o) override { text.assign(o.data(), o.size()); }
    std::string text;
};

struct Point {
    float x, y, z;
};

// The frame, its channel and a smoke-and-fire shader, made once.
struct Setup {
    std::shared_ptr<FieldT<float>> density = std::make_shared<FieldT<float>>(kN, kN, kN);
    nbl::api::Channel* channel = nullptr;
    nbl::api::Shader* shader = nullptr;
    std::vector<Point> points;

    Setup() {
        bench::fill_smoke(*density);
        const std::string dir = bench::bench_dir() + "/api";
        boost::filesystem::create_directories(dir);
        {
            // Raw codec: the set-up should not spend its time compressing.
            SimulationCacheFrame f(
                boost::filesystem::path(dir) /
                    frame_file_name(cache_file_prefix(dir), 0),
                3);
            const Transform3d t{Matrix3d{{0.01, 0, 0}, {0, 0.01, 0}, {0, 0, 0.01}}, {0, 0, 0}};
            f.set_field(MField(density), "density", {0, 0, 0}, t);
            f.set_field(MField(density), "temperature", {0, 0, 0}, t);
            f.write();
        }
        auto* containers = static_cast<nbl::api::ChannelContainerFactory*>(create_api_instance(
            nbl::api::CHANNEL_CONTAINER_FACTORY, nullptr, SiblingForwarding::Off));
        auto* shaders = static_cast<nbl::api::ShaderFactory*>(
            create_api_instance(nbl::api::SHADER_FACTORY, nullptr, SiblingForwarding::Off));
        nbl::api::ChannelContainer* c = containers->create(dir.c_str(), 0);
        channel = c->get_channel("density");
        static Text smoke("density"), fire("temperature"), curve("(0,0,0.5,0,0),(1,1,0.5,0,0)"),
            grey("0,1,[0,0,0],[0,0,0],([0,0,0],[0.8,0.8,0.8])"),
            orange("0,1,[0,0,0],[0,0,0],([0,0,0],[1,0.4,0.1],[1,0.9,0.6])");
        nbl::api::ShaderParameters p{};
        p.fps = 24.0;
        p.step = p.shadow_step = 0.5;
        p.scale = 1.0;
        p.smoke_channel = &smoke;
        p.smoke_curve = &curve;
        p.smoke_colors = &grey;
        p.smoke_density = 1.0f;
        p.fire_channel = &fire;
        p.fire_curve = &curve;
        p.fire_colors = &orange;
        p.fire_density = 0.5f;
        p.fire_smoke_limit = 1.0f;
        shader = shaders->create(c, &p);
        c->release();
        shaders->release();
        containers->release();

        std::mt19937 rng(7);
        std::uniform_real_distribution<float> u(0.0f, float(kN - 1));
        points.resize(kPoints);
        for (Point& q : points) q = {u(rng), u(rng), u(rng)};
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

// Runs `call` on the points, each thread from its own offset; reports the
// calls per second of all threads together.
template <class Call>
void run(benchmark::State& state, Call call) {
    Setup& s = setup();
    size_t i = size_t(state.thread_index()) * 7919u;
    float sink = 0.0f;
    for (auto _ : state) {
        const Point& q = s.points[i++ & (kPoints - 1)];
        sink += call(s, q);
    }
    benchmark::DoNotOptimize(sink);
    state.SetItemsProcessed(state.iterations());
    state.counters["calls_per_second"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void Gather(benchmark::State& state) {
    run(state, [](Setup& s, const Point& q) { return (*s.density)(int(q.x), int(q.y), int(q.z)); });
}

void SampleLinear(benchmark::State& state) {
    run(state, [](Setup& s, const Point& q) { return s.channel->sample_linear(q.x, q.y, q.z); });
}

void SampleBspline(benchmark::State& state) {
    run(state, [](Setup& s, const Point& q) { return s.channel->sample_bspline(q.x, q.y, q.z); });
}

void SampleCatmullRom(benchmark::State& state) {
    run(state,
        [](Setup& s, const Point& q) { return s.channel->sample_catmull_rom(q.x, q.y, q.z); });
}

void ShaderSample(benchmark::State& state) {
    run(state, [](Setup& s, const Point& q) {
        nbl::api::ShadeSample out;
        s.shader->sample(q.x, q.y, q.z, &out);
        return out.extinction;
    });
}

}  // namespace

BENCHMARK(Gather)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(SampleLinear)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(SampleBspline)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(SampleCatmullRom)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(ShaderSample)->Threads(1)->Threads(8)->UseRealTime();
