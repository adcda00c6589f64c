#include "Core/simulation/voxelization/particle_splatting.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Core/math/grid/grid_loops.h"
#include "Core/simulation/objects/object_loops.h"
#include "Core/simulation/objects/simulation_object.h"
#include "Core/simulation/objects/simulation_object_group.h"
#include "Core/simulation/pipeline/simulation_pipeline_manager.h"
#include "Core/simulation/voxelization/surface_settings.h"

namespace nbx {

namespace {

// Particles handed to a free thread at a time: each particle's cost varies
// with its trail, and the writes are order-independent.
constexpr int kParticleChunk = 1;

// The attributes one splat reads, as CPU arrays (null when missing).
struct ParticleArrays {
    const uint8_t* active = nullptr;  // first byte of each 4-byte element
    const float* position[3] = {nullptr, nullptr, nullptr};
    const float* velocity[3] = {nullptr, nullptr, nullptr};
    const float* falloff = nullptr;  // the falloff mode's attribute
    int64_t count = 0;
};

const float* array_of(const ParticleSystem& system, const char* name, int64_t& count) {
    MField* f = system.find(name);
    if (!f) return nullptr;
    FieldT<float>& field = f->cpu();
    count = std::min<int64_t>(count, field.cell_count());
    return field.data();
}

// Looks the attributes up; false when "active" or a position is missing.
// `mode` becomes 0 when its attribute is missing. Velocities are read when
// `trail` asks and all three exist.
bool gather(const ParticleSystem& system, bool trail, int& mode, ParticleArrays& a) {
    a.count = static_cast<int64_t>(system.count());
    const float* active = array_of(system, "active", a.count);
    const char* position[3] = {"position.x", "position.y", "position.z"};
    const char* velocity[3] = {"velocity.x", "velocity.y", "velocity.z"};
    for (int k = 0; k < 3; ++k) a.position[k] = array_of(system, position[k], a.count);
    if (!active || !a.position[0] || !a.position[1] || !a.position[2]) return false;
    a.active = reinterpret_cast<const uint8_t*>(active);

    const bool velocities =
        system.find(velocity[0]) && system.find(velocity[1]) && system.find(velocity[2]);
    if (mode == 4 && !velocities) mode = 0;
    const char* falloff = mode == 1 ? "age" : mode == 2 ? "size" : mode == 3 ? "mass" : nullptr;
    if (falloff) {
        a.falloff = array_of(system, falloff, a.count);
        if (!a.falloff) mode = 0;
    }
    if ((trail || mode == 4) && velocities)
        for (int k = 0; k < 3; ++k) a.velocity[k] = array_of(system, velocity[k], a.count);
    return true;
}

// The float box of the particle's path grown by r, in cells, clamped.
IntBox particle_cells(const Vec3f& p, const Vec3f& p0, float r, const IntBox& clamp) {
    FloatBox box;
    box.extend(p);
    box.extend(p0);
    box.grow(std::fabs(r));
    return intersect_boxes(inner_cell_range(box), clamp);
}

// Runs write(x, y, z, w) for every cell of the sphere (d zero) or capsule
// from p - d to p of radius r whose weight w was computed; the caller's
// write decides what a weight does.
template <class Write>
void splat_one(const SurfaceSettings& surface, const VoxelizationTriangle& tri, const Vec3f& p,
               const Vec3f& d, float r, const IntBox& range, double value, Write&& write) {
    const float r2 = r * r;
    auto cell = [&](int x, int y, int z, float dist2) {
        if (r2 >= dist2)
            write(x, y, z, surface.weight(tri, x, y, z, std::sqrt(double(dist2)), value));
    };
    if (d[0] == 0.0f && d[1] == 0.0f && d[2] == 0.0f) {
        for (int z = range.min.z; z <= range.max.z; ++z)
            for (int y = range.min.y; y <= range.max.y; ++y)
                for (int x = range.min.x; x <= range.max.x; ++x) {
                    const Vec3f e = Vec3f{float(x), float(y), float(z)} - p;
                    cell(x, y, z, dot(e, e));
                }
        return;
    }
    const Vec3f p0 = p - d;
    const float q = 1.0f / dot(d, d);
    // Main axis: the largest |d| component, the lower axis on a tie.
    int m = 0;
    if (std::fabs(d[1]) > std::fabs(d[m])) m = 1;
    if (std::fabs(d[2]) > std::fabs(d[m])) m = 2;
    // The axes are template constants so that the cell coordinates stay in
    // registers; indexed at run time they go through memory on every cell.
    auto sweep = [&]<int M>() {
        constexpr int J = M == 0 ? 1 : 0;
        constexpr int K = M == 2 ? 1 : 2;
        const int lo[3] = {range.min.x, range.min.y, range.min.z};
        const int hi[3] = {range.max.x, range.max.y, range.max.z};
        // Half-widths of the swept sphere's cross-section across the main
        // axis.
        const float ej = std::fabs(r / std::sin(std::atan2(d[M], d[J])));
        const float ek = std::fabs(r / std::sin(std::atan2(d[M], d[K])));
        for (int zm = lo[M]; zm <= hi[M]; ++zm) {
            const float u = std::clamp((float(zm) - p0[M]) / d[M], 0.0f, 1.0f);
            const float cj = p0[J] + u * d[J];
            const float ck = p0[K] + u * d[K];
            const int j0 = std::max(lo[J], float_to_int(std::ceil(cj - ej)));
            const int j1 = std::min(hi[J], float_to_int(std::floor(cj + ej)));
            const int k0 = std::max(lo[K], float_to_int(std::ceil(ck - ek)));
            const int k1 = std::min(hi[K], float_to_int(std::floor(ck + ek)));
            int c[3];
            c[M] = zm;
            for (int ck_ = k0; ck_ <= k1; ++ck_)
                for (int cj_ = j0; cj_ <= j1; ++cj_) {
                    c[K] = ck_;
                    c[J] = cj_;
                    const Vec3f P{float(c[0]), float(c[1]), float(c[2])};
                    const Vec3f e = P - p0;
                    const float s = dot(e, d) * q;
                    // All three distances and a select: which one applies
                    // changes from cell to cell, and a branch on it would
                    // mispredict.
                    const Vec3f f = P - p, g = e - d * s;
                    const float before = dot(e, e), after = dot(f, f), along = dot(g, g);
                    const float dist2 = s <= 0.0f ? before : s >= 1.0f ? after : along;
                    cell(c[0], c[1], c[2], dist2);
                }
        }
    };
    if (m == 0)
        sweep.template operator()<0>();
    else if (m == 1)
        sweep.template operator()<1>();
    else
        sweep.template operator()<2>();
}

// The whole splat: set-up, then every active particle in parallel.
// velocity_splat: trails always, the value scaled by `scale`, and write
// receives the particle's velocity in cells per scene second.
template <class Write>
void splat_all(const ParticleSystem& system, const SimulationObjectGroup& group,
               const SurfaceSettings& surface, const IntBox& clamp, const SplatFrame& frame,
               bool velocity_splat, float scale, Write&& write) {
    int mode = group.falloffMode;
    const float tau = frame.sceneSecondsPerSubstep;
    const bool moving = !(tau == 0.0f);
    const bool trail = velocity_splat || moving || mode == 4;
    ParticleArrays a;
    if (!gather(system, trail, mode, a)) return;
    if (mode != 0) group.falloffCurve.update();
    const Transform3f& M = frame.worldToDomain;
    const float r = static_cast<float>(surface.thickness);
    // Particles carry no triangle: vertex weights 1, no shader, barycentric
    // weights (1, 0, 0).
    const VoxelizationTriangle tri;
    // A texture that must not be sampled from several threads keeps the
    // splat on one. So do a few particles: each visits at least the cube
    // around its sphere, and below the grid threshold a team costs more to
    // wake than their cells.
    const double cube = 2.0 * std::fabs(double(r)) + 1.0;
    const double cells = double(a.count) * cube * cube * cube;
    const bool team = (!surface.texture || surface.texture->parallelSafe()) &&
                      cells >= double(kParallelCellThreshold);
    parallel_for_dynamic(a.count, team, kParticleChunk, [&](int64_t i) {
        if (a.active[4 * i] == 0) return;
        const Vec3f p =
            transform_point(M, Vec3f{a.position[0][i], a.position[1][i], a.position[2][i]});
        Vec3f vw{0.0f, 0.0f, 0.0f};
        if (a.velocity[0]) vw = Vec3f{a.velocity[0][i], a.velocity[1][i], a.velocity[2][i]};
        const Vec3f vd = matrix3_mul_vector(M, vw);
        const Vec3f d = moving ? vd * tau : Vec3f{0.0f, 0.0f, 0.0f};
        const IntBox range = particle_cells(p, p - d, r, clamp);
        float h = 1.0f;
        if (mode != 0) {
            const float x = mode == 4 ? length(vw) : (mode >= 1 && mode <= 3) ? a.falloff[i] : 1.0f;
            h = group.falloffCurve.evaluate(x);
        }
        if (range.empty()) return;
        const double value = velocity_splat ? double(h * scale) : double(h);
        splat_one(surface, tri, p, d, r, range, value,
                  [&](int x, int y, int z, float w) { write(x, y, z, w, vd); });
    });
}

}  // namespace

SplatFrame splat_frame(SimulationPipelineManager& manager) {
    SplatFrame f;
    f.worldToDomain = matrix34_to_float(manager.worldToDomain());
    f.sceneSecondsPerSubstep = static_cast<float>(scene_seconds_per_substep(manager.params));
    return f;
}

namespace {

SplatFrame frame_of(const SimulationObjectGroup& group) {
    SimulationPipelineManager* m = group.manager();
    return m ? splat_frame(*m) : SplatFrame{};
}

}  // namespace

void splat_particles(const MaskSplatContext& context, const ParticleSystem& system,
                     const SimulationObjectGroup& group) {
    splat_particles(context, system, group, frame_of(group));
}

void splat_particle_velocity(const VelocitySplatContext& context, const ParticleSystem& system,
                             const SimulationObjectGroup& group) {
    splat_particle_velocity(context, system, group, frame_of(group));
}

void splat_particles(const MaskSplatContext& context, const ParticleSystem& system,
                     const SimulationObjectGroup& group, const SplatFrame& frame) {
    if (!context.mask || !context.surface) return;
    FieldT<float>& mask = *context.mask;
    const IntBox clamp = intersect_boxes(
        context.clamp, IntBox{{0, 0, 0}, {mask.nx() - 1, mask.ny() - 1, mask.nz() - 1}});
    splat_all(system, group, *context.surface, clamp, frame, false, 1.0f,
              [&](int x, int y, int z, float w, const Vec3f&) {
                  if (w > 0.0f) write_larger_magnitude(mask(x, y, z), w);
              });
}

void splat_particle_velocity(const VelocitySplatContext& context, const ParticleSystem& system,
                             const SimulationObjectGroup& group, const SplatFrame& frame) {
    if (!context.u || !context.v || !context.w || !context.surface) return;
    FieldT<float>& u = *context.u;
    FieldT<float>& v = *context.v;
    FieldT<float>& w = *context.w;
    const IntBox clamp = intersect_boxes(context.clamp, cells_with_faces(u, v, w));
    splat_all(system, group, *context.surface, clamp, frame, true, context.strength,
              [&](int x, int y, int z, float weight, const Vec3f& vd) {
                  write_cell_faces(u, v, w, x, y, z, vd * weight);
              });
}

}  // namespace nbx
