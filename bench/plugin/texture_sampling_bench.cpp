// Texture-tag sampling in the mesh emission, per emitted cell: a flat
// 96 x 96-cell sheet of 2 x 48 x 48 triangles with corner UVWs, emitted
// into a 96 x 8 x 96 mask with a surface thickness of 2 cells, as one
// object's triangle pass runs with a texture tag (on one thread, since
// host shaders need not allow more).
//
// - SurfaceEmission/kind: the pass without a texture (kind 0) and with the
//   texture tag's channel holding the layer's constant (1), linear ramp (2)
//   or hash noise (3) shader, offset U 0.25 and length U 0.5. ns_per_cell
//   is the pass's time per emitted cell (cells the pass wrote above 0),
//   cpu_ns_per_cell the same in the thread's CPU time, which the machine's
//   other work disturbs less; the difference to kind 0 is what sampling
//   costs a cell.
// - Evaluate/kind: one sampler evaluation alone (placement, record copy,
//   the shader), ns per call.
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <string>
#include <vector>

#include "C4D/objects/texture_tag_sampler.h"
#include "Core/simulation/voxelization/mesh_emission.h"
#include "Core/simulation/voxelization/surface_settings.h"
#include "bench/memory_triad.h"
#include "nbxsdk/host.h"

using namespace nbx;

namespace {

double thread_seconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
}

const char* kKinds[] = {"", "constant", "linear_ramp", "hash_noise"};

// A document whose polygon object carries a texture tag on a material
// with a shader of the kind in channel 0.
BaseDocument* textured_document(int kind) {
    const std::string shader = kind == 0 ? "" : std::string(R"("shader": {"kind": ")") + kKinds[kind] +
                                                    R"(", "params": {"90300": [0.5, 0.5, 0.5], "90320": 16.0}})";
    const std::string json = R"({"format": "nbxscene", "version": 1,
        "materials": [{"name": "M", "channels": {"0": {)" + shader + R"(}}}],
        "objects": [{"name": "P", "type": 5100, "points": [[0,0,0], [1,0,0], [0,1,0]], "polygons": [[0,1,2]],
                     "tags": [{"type": 5616, "name": "T", "material": "M",
                               "params": {"1000": 0.25, "1002": 0.5}}]}]})";
    nbx::host::SceneError error;
    BaseDocument* doc = nbx::host::load_scene(json, Filename(), &error);
    if (!doc) throw std::runtime_error(error.text);
    return doc;
}

// The sheet in the plane y = 3.5 of the mask, u along x, v along z.
std::vector<VoxelizationTriangle> sheet(int n, float cell) {
    std::vector<VoxelizationTriangle> out;
    const int quads = int(n / cell);
    for (int i = 0; i < quads; ++i)
        for (int k = 0; k < quads; ++k) {
            const float x0 = i * cell, x1 = x0 + cell, z0 = k * cell, z1 = z0 + cell;
            const float u0 = float(i) / quads, u1 = float(i + 1) / quads;
            const float v0 = float(k) / quads, v1 = float(k + 1) / quads;
            VoxelizationTriangle a;
            a.a = Vec3f{x0, 3.5f, z0};
            a.b = Vec3f{x1, 3.5f, z1};
            a.c = Vec3f{x1, 3.5f, z0};
            a.uvwA = Vec3f{u0, v0, 0.0f};
            a.uvwB = Vec3f{u1, v1, 0.0f};
            a.uvwC = Vec3f{u1, v0, 0.0f};
            VoxelizationTriangle b = a;
            b.b = Vec3f{x0, 3.5f, z1};
            b.c = Vec3f{x1, 3.5f, z1};
            b.uvwB = Vec3f{u0, v1, 0.0f};
            b.uvwC = Vec3f{u1, v1, 0.0f};
            out.push_back(a);
            out.push_back(b);
        }
    return out;
}

void BM_SurfaceEmission(benchmark::State& state) {
    const int kind = int(state.range(0));
    constexpr int n = 96;
    BaseDocument* doc = textured_document(kind);
    BaseTag* tag = doc->GetFirstObject()->GetFirstTag();
    std::vector<VoxelizationTriangle> triangles = sheet(n, 2.0f);
    auto surface = SurfaceSettings::for_thickness(2.0);
    surface->useShader = kind != 0;
    FieldT<float> mask(n, 8, n);
    const MaskSplatContext context{&mask, surface, IntBox{{0, 0, 0}, {n - 1, 7, n - 1}}};
    std::vector<double> samples, cpu;
    double cells = 0.0;
    for (auto _ : state) {
        mask.fill(0.0f);
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = thread_seconds();
        {
            // One sampler per pass, as an object's pass makes it.
            const TextureTagSampler sampler(tag, 0, 0.0);
            for (VoxelizationTriangle& t : triangles) {
                if (sampler.usable())
                    t.shader = [&sampler](const Vec3f& uvw, const Vec3f&, const Vec3f&) { return sampler.evaluate(uvw); };
                emit_triangle_surface(context, t, false);
            }
        }
        const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        cpu.push_back(thread_seconds() - c0);
        state.SetIterationTime(dt);
        samples.push_back(dt);
        cells = 0.0;
        for (int z = 0; z < n; ++z)
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < n; ++x) cells += mask(x, y, z) > 0.0f;
    }
    state.counters["emitted_cells"] = cells;
    state.counters["ns_per_cell"] = 1e9 * bench::median(samples) / std::max(cells, 1.0);
    state.counters["cpu_ns_per_cell"] = 1e9 * bench::median(cpu) / std::max(cells, 1.0);
    KillDocument(doc);
}

BENCHMARK(BM_SurfaceEmission)->ArgName("kind")->DenseRange(0, 3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Evaluate(benchmark::State& state) {
    BaseDocument* doc = textured_document(int(state.range(0)));
    const TextureTagSampler sampler(doc->GetFirstObject()->GetFirstTag(), 0, 0.0);
    float u = 0.0f, sum = 0.0f;
    for (auto _ : state) {
        sum += sampler.evaluate(Vec3f{u, 0.3f, 0.0f});
        u += 0.001f;
        if (u > 1.0f) u = 0.0f;
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
    KillDocument(doc);
}

BENCHMARK(BM_Evaluate)->ArgName("kind")->DenseRange(1, 3);

}  // namespace
