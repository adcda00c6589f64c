// The CPU work that turns emitters and obstacles into cells: particle splats
// into the emission mask, the three-direction ray fill of a combined mesh,
// and the solids' distance transform. Arguments end in the OpenMP thread
// count.
//
// BM_SplatParticles (trail, sorted, threads): 10^6 particles, radius 2
// cells, spread uniformly over a 256^3 mask (64 MiB, beyond the last-level
// cache); with trail each moves about 4 cells in the sub-step. Unsorted,
// every particle's rows are cache misses (the worst case); sorted, the
// particles come in the memory order of their cells. Counter: particles_per_s
// (median; *_max from the fastest sample). The mask is zeroed outside the
// timing before every sample, so every sample writes.
//
// BM_RasterizeMesh (threads): a closed sphere of radius 100 cells made of
// 100,352 triangles, filled into a 256^3 field (index, three ray passes).
// Counters: rasterize_ms and triad_ms (a threaded triad sweep over one
// field's element count from main memory, memory_triad.h), and their ratio.
//
// BM_DistanceTransform (threads): a 256^3 workspace seeded from the same
// sphere (voxelize_solid_triangle over its triangles, in parallel), voted by
// rasterizeMesh, then run (classification, initialize, propagate over the
// inside, the signed result). Counters: seed_ms, votes_ms, run_ms; run_ms is
// mostly the serial sweeps.
//
// BM_SolidsPhase (threads): the whole solids phase of a sub-step
// (SimulationPipelineManager::updateSolids) for one moving solid sphere of
// radius 50 cells made of 49,928 triangles in a 128^3 domain: seeding, the
// ray votes, the distance transform, the motion records and the face
// velocities. Counters: phase_ms (median; phase_min_ms the fastest) and
// triad_ms, one threaded triad sweep over a 128^3 field's element count from
// main memory (the workspace alone is five such fields). The phase's
// distance sweeps are serial, so eight threads cannot give eight times.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include "Core/simulation/voxelization/distance_transform.h"
#include "Core/simulation/objects/object_loops.h"
#include "Core/simulation/voxelization/particle_splatting.h"
#include "Core/simulation/objects/simulation_object.h"
#include "Core/simulation/objects/simulation_object_group.h"
#include "Core/simulation/voxelization/surface_settings.h"
#include "Core/simulation/voxelization/triangle_index.h"
#include "bench/memory_triad.h"
#include "tests/driver/scene_objects.h"
#include "tests/driver/sim_driver.h"

using namespace nbx;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct PlainGroup : SimulationObjectGroup {
    void domainChanged() override {}
};

// Sets the thread count for one benchmark and restores it after.
struct Threads {
    int before = omp_get_max_threads();
    explicit Threads(int n) { omp_set_num_threads(n); }
    ~Threads() { omp_set_num_threads(before); }
};

void BM_SplatParticles(benchmark::State& state) {
    const bool trail = state.range(0) != 0;
    const bool sorted = state.range(1) != 0;
    const Threads threads(static_cast<int>(state.range(2)));
    const int n = 256;
    const int count = 1000000;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> pos(2.0f, n - 3.0f), dir(-1.0f, 1.0f);
    std::vector<driver::SceneParticle> list(count);
    const float tau = 0.1f;
    for (auto& p : list) {
        p.position = Vec3f{pos(rng), pos(rng), pos(rng)};
        Vec3f v{dir(rng), dir(rng), dir(rng)};
        p.velocity = v * (40.0f / std::max(length(v), 1e-3f));  // 4 cells per sub-step
    }
    if (sorted) {
        // In memory order of their cells, as particles born together and
        // stored together lie near each other.
        auto key = [](const driver::SceneParticle& p) {
            return (int64_t(p.position[2]) * 256 + int64_t(p.position[1])) * 256 +
                   int64_t(p.position[0]);
        };
        std::sort(list.begin(), list.end(),
                  [&](const auto& a, const auto& b) { return key(a) < key(b); });
    }
    ParticleSystem system;
    driver::fill_particle_system(system, list, tau);
    PlainGroup group;
    auto surface = SurfaceSettings::for_thickness(2.0);
    FieldT<float> mask(n, n, n);
    const MaskSplatContext context{&mask, surface, IntBox{{0, 0, 0}, {n - 1, n - 1, n - 1}}};
    const SplatFrame frame{affine_identity(), trail ? tau : 0.0f};

    std::vector<double> samples;
    for (auto _ : state) {
        mask.fill(0.0f);
        const auto t0 = std::chrono::steady_clock::now();
        splat_particles(context, system, group, frame);
        const double dt = seconds_since(t0);
        state.SetIterationTime(dt);
        samples.push_back(dt);
    }
    state.counters["threads"] = state.range(2);
    state.counters["particles_per_s"] = count / bench::median(samples);
    state.counters["particles_per_s_max"] = count / bench::fastest(samples);
}

BENCHMARK(BM_SplatParticles)
    ->ArgNames({"trail", "sorted", "threads"})
    ->ArgsProduct({{0, 1}, {0, 1}, {1, 8}})
    ->UseManualTime()
    ->MinTime(2.0)
    ->Unit(benchmark::kMillisecond);

// A closed latitude-longitude sphere: rings x segments quads around the
// poles' triangles, written as triangles.
void sphere_mesh(VoxelizationMesh& mesh, Vec3f centre, float radius, int rings, int segments) {
    std::vector<Vec3f> v;
    std::vector<MeshTriangle> t;
    v.push_back(centre + Vec3f{0, 0, -radius});
    for (int r = 1; r < rings; ++r) {
        const float theta = 3.14159265f * r / rings;
        for (int s = 0; s < segments; ++s) {
            const float phi = 6.2831853f * s / segments;
            v.push_back(centre + Vec3f{radius * std::sin(theta) * std::cos(phi),
                                       radius * std::sin(theta) * std::sin(phi),
                                       -radius * std::cos(theta)});
        }
    }
    v.push_back(centre + Vec3f{0, 0, radius});
    const int32_t top = int32_t(v.size()) - 1;
    auto at = [&](int r, int s) { return int32_t(1 + (r - 1) * segments + (s % segments)); };
    for (int s = 0; s < segments; ++s) {
        t.push_back({0, at(1, s + 1), at(1, s)});
        t.push_back({top, at(rings - 1, s), at(rings - 1, s + 1)});
    }
    for (int r = 1; r + 1 < rings; ++r)
        for (int s = 0; s < segments; ++s) {
            t.push_back({at(r, s), at(r, s + 1), at(r + 1, s + 1)});
            t.push_back({at(r, s), at(r + 1, s + 1), at(r + 1, s)});
        }
    mesh.vertices.resize(int64_t(v.size()));
    std::copy(v.begin(), v.end(), mesh.vertices.begin());
    mesh.vertexCount = int64_t(v.size());
    mesh.triangles.resize(int64_t(t.size()));
    std::copy(t.begin(), t.end(), mesh.triangles.begin());
    mesh.triangleCount = int64_t(t.size());
    for (const Vec3f& p : v) mesh.bounds.extend(p);
}

// 2 x 224 x 224 triangles: 100,352.
void bench_sphere(VoxelizationMesh& mesh) {
    sphere_mesh(mesh, Vec3f{127.3f, 128.6f, 127.9f}, 100.0f, 225, 224);
}

void BM_RasterizeMesh(benchmark::State& state) {
    const Threads threads(static_cast<int>(state.range(0)));
    const int n = 256;
    VoxelizationMesh mesh;
    bench_sphere(mesh);
    FieldT<float> field(n, n, n);
    bench::MemoryTriad triad(field.element_count());
    std::vector<double> fills, triads;
    for (auto _ : state) {
        field.fill(0.0f);
        triads.push_back(triad.sweep_seconds());
        RasterizeContext context;
        context.field = &field;
        context.clamp = IntBox{{0, 0, 0}, {n - 1, n - 1, n - 1}};
        const auto t0 = std::chrono::steady_clock::now();
        rasterizeMesh(mesh, context);
        const double dt = seconds_since(t0);
        state.SetIterationTime(dt);
        fills.push_back(dt);
    }
    const double f = bench::median(fills), t = bench::median(triads);
    state.counters["threads"] = state.range(0);
    state.counters["triangles"] = double(mesh.triangleCount);
    state.counters["rasterize_ms"] = f * 1e3;
    state.counters["rasterize_min_ms"] = bench::fastest(fills) * 1e3;
    state.counters["triad_ms"] = t * 1e3;
    state.counters["sweeps_per_rasterize"] = f / t;
}

BENCHMARK(BM_RasterizeMesh)
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(8)
    ->UseManualTime()
    ->MinTime(2.0)
    ->Unit(benchmark::kMillisecond);

void BM_DistanceTransform(benchmark::State& state) {
    const Threads threads(static_cast<int>(state.range(0)));
    const int n = 256;
    VoxelizationMesh mesh;
    bench_sphere(mesh);
    FieldT<float> solid(n, n, n);
    std::vector<double> seeds, votes, runs;
    for (auto _ : state) {
        DistanceTransform dt;
        dt.reset(n, n, n);
        auto t0 = std::chrono::steady_clock::now();
        parallel_for_dynamic(mesh.triangleCount, true, 64, [&](int64_t i) {
            const MeshTriangle& k = mesh.triangles[i];
            VoxelizationTriangle tri;
            tri.a = mesh.vertices[k[0]];
            tri.b = mesh.vertices[k[1]];
            tri.c = mesh.vertices[k[2]];
            tri.labelA = k[0];
            tri.labelB = k[1];
            tri.labelC = k[2];
            voxelize_solid_triangle(dt, tri, true);
        });
        seeds.push_back(seconds_since(t0));
        t0 = std::chrono::steady_clock::now();
        RasterizeContext context;
        context.distance = &dt;
        context.clamp = dt.box;
        rasterizeMesh(mesh, context);
        votes.push_back(seconds_since(t0));
        DistanceOutput out;
        out.bind(solid);
        t0 = std::chrono::steady_clock::now();
        dt.run(out);
        const double r = seconds_since(t0);
        runs.push_back(r);
        state.SetIterationTime(r);
    }
    state.counters["threads"] = state.range(0);
    state.counters["seed_ms"] = bench::median(seeds) * 1e3;
    state.counters["votes_ms"] = bench::median(votes) * 1e3;
    state.counters["run_ms"] = bench::median(runs) * 1e3;
    state.counters["run_min_ms"] = bench::fastest(runs) * 1e3;
}

BENCHMARK(BM_DistanceTransform)
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(8)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

void BM_SolidsPhase(benchmark::State& state) {
    const Threads threads(static_cast<int>(state.range(0)));
    const int n = 128;
    // 2 x 158 x 158 triangles, handed on as a host's polygons (a, c, b, b)
    // become the triangle (a, b, c).
    VoxelizationMesh sphere;
    sphere_mesh(sphere, Vec3f{0.3f, -0.4f, 0.2f}, 50.0f, 159, 158);
    driver::SceneEmitter obstacle;
    obstacle.solid = true;
    driver::SceneMesh mesh;
    mesh.points.assign(sphere.vertices.begin(), sphere.vertices.begin() + sphere.vertexCount);
    for (int64_t i = 0; i < sphere.triangleCount; ++i) {
        const MeshTriangle& t = sphere.triangles[i];
        mesh.polygons.push_back(MeshQuad{t[0], t[2], t[1], t[1]});
    }
    // Moves 2 cells per frame along x through the domain's centre.
    mesh.placement = [](double t) {
        Transform3d m = transform_identity();
        m.t = Vec3d{60.0 + 48.0 * t, 64.0, 64.0};
        return m;
    };
    obstacle.meshes.push_back(std::move(mesh));

    driver::SimulationDriver d;
    d.params.voxel_size = 1.0;
    d.params.time_step = 1.0 / 24.0;
    d.params.current_time.rate = Rational(24, 1);
    d.params.domain_box = IntBox{{0, 0, 0}, {n - 1, n - 1, n - 1}};
    auto set = std::make_shared<driver::SceneGroupSet>(&d, std::vector<driver::SceneEmitter>{obstacle});
    d.objectGroups = set;
    set->rebuild();
    set->prepare();
    d.params.current_time = driver::advance_frame_time(d.params.current_time, Rational(1, 1));
    set->finishUpdate();

    bench::MemoryTriad triad(int64_t(n) * n * n);
    std::vector<double> phases, triads;
    for (auto _ : state) {
        triads.push_back(triad.sweep_seconds());
        const auto t0 = std::chrono::steady_clock::now();
        d.updateSolids();
        const double dt = seconds_since(t0);
        state.SetIterationTime(dt);
        phases.push_back(dt);
    }
    state.counters["threads"] = state.range(0);
    state.counters["triangles"] = double(sphere.triangleCount);
    state.counters["phase_ms"] = bench::median(phases) * 1e3;
    state.counters["phase_min_ms"] = bench::fastest(phases) * 1e3;
    state.counters["triad_ms"] = bench::median(triads) * 1e3;
}

BENCHMARK(BM_SolidsPhase)
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(8)
    ->UseManualTime()
    ->MinTime(2.0)
    ->Unit(benchmark::kMillisecond);

}  // namespace
