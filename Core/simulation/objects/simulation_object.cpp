#include "Core/simulation/objects/simulation_object.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "Core/math/grid/grid_loops.h"
#include "Core/simulation/objects/object_loops.h"
#include "Core/simulation/objects/simulation_object_group.h"
#include "Core/simulation/pipeline/simulation_pipeline_manager.h"
#include "Core/util/system/log.h"

namespace nbx {

namespace {

// The domain box's minimum corner as a float offset; zero for an empty box.
Vec3f domain_origin(const SimulationPipelineManager* m) {
    if (!m || m->params.domain_box.empty()) return Vec3f{0.0f, 0.0f, 0.0f};
    const Int3 o = m->params.domain_box.min;
    return Vec3f{static_cast<float>(o.x), static_cast<float>(o.y), static_cast<float>(o.z)};
}

bool is_zero(const Vec3f& v) { return v[0] == 0.0f && v[1] == 0.0f && v[2] == 0.0f; }

FloatBox box_of(std::span<const Vec3f> points) {
    FloatBox b;
    for (const Vec3f& p : points) b.extend(p);
    return b;
}

// Vertices written per parallel work item of appendMesh, each merging its
// own box into the mesh's.
constexpr int64_t kVertexChunk = 4096;

// Cells of a float box, each extent counted one cell wider (a flat or
// straight mesh still covers a layer of cells); 0 for an empty box.
double box_cells(const FloatBox& b) {
    if (b.empty()) return 0.0;
    double cells = 1.0;
    for (int a = 0; a < 3; ++a) cells *= double(b.max[a]) - double(b.min[a]) + 1.0;
    return cells;
}

}  // namespace

SimulationPipelineManager* SimulationObject::manager() const {
    return group ? group->manager() : nullptr;
}

// ---- triangle objects -------------------------------------------------------------

FloatBox TriangleSimulationObject::boundingBox() {
    const SimulationObjectGroup* g = group;
    if (!g) return FloatBox::empty_box();
    const bool emitter = g->isEmitter();
    const bool force = !(g->forceStrength == 0.0);
    const SimulationPipelineManager* m = manager();
    const bool contributes = (emitter && (g->thickness > 0.0 || (g->fill && !g->solid))) ||
                             (force && g->thickness > 0.0) ||
                             (g->solid && m && m->params.fit_domain);
    if (!contributes) return FloatBox::empty_box();
    FloatBox b1 = boundsPrevious, b2 = boundsCurrent;
    if (emitter || force) {
        const float grow = static_cast<float>(std::fabs(g->thickness));
        b1.grow(grow);
        b2.grow(grow);
    }
    b1.extend(b2);
    return b1;
}

void TriangleSimulationObject::forEachTriangle(TriangleCallback callback, float) {
    callback = nullptr;
}

Transform3f TriangleSimulationObject::transformAt(float fraction) const {
    const Transform3f d = transform_delta(objectToGrid, objectToGridPrevious);
    const float w = fraction + 1.0f;
    Transform3f r;
    for (int k = 0; k < 3; ++k) r.axis[k] = objectToGridPrevious.axis[k] + d.axis[k] * w;
    r.offset = objectToGridPrevious.offset + d.offset * w;
    r.offset -= domain_origin(manager());
    return r;
}

Vec3f TriangleSimulationObject::get_vertex_step(uint32_t i) const {
    if (static_cast<int64_t>(i) < vertexSteps.count)
        return matrix3_mul_vector(objectToGridPrevious, vertexSteps[i]);
    log_message("get_vertex_step idx out of range " + std::to_string(i) + " of " +
                    std::to_string(vertexSteps.count),
                3);
    return Vec3f{0.0f, 0.0f, 0.0f};
}

void TriangleSimulationObject::vertexMotion(DynArray<Transform3f>& out) {
    if (firstVertex < 0) return;
    const SimulationPipelineManager* m = manager();
    const Vec3f origin = domain_origin(m);
    // Object to domain-local space now, and back to the grid position the
    // rigid object had at the previous sample.
    Transform3f k = objectToGrid;
    k.offset -= origin;
    const Transform3f q = compose_transform(objectToGridPrevious, affine_inverse(k));
    Transform3f j = affine_identity();
    j.offset = origin;
    // d maps a current domain-local point to its rigid displacement in cells.
    Transform3f d = transform_delta(j, q);
    const double h = m ? m->params.voxel_size : 1.0;
    const double dt = m ? m->params.time_step : 1.0;
    const float s = static_cast<float>(h / dt);  // cells per sub-step -> world units per second
    d = matrix3_scale(d, s);
    d.offset *= s;
    const Transform3f a = matrix3_scale(objectToGridPrevious, s);
    // Records beyond the output belong to no reservation of this object.
    const int64_t first = firstVertex;
    const int64_t n = std::min<int64_t>(vertexSteps.count, std::max<int64_t>(out.count - first, 0));
    parallel_for_static(n, true, [&](int64_t i) {
        Transform3f& r = out[first + i];
        copy_matrix3(r, d);
        r.offset = d.offset + matrix3_mul_vector(a, vertexSteps[i]);
    });
}

void TriangleSimulationObject::recordPreviousSample(const Transform3f& toWorld,
                                                    std::span<const Vec3f> points) {
    boundsPrevious = FloatBox::empty_box();
    objectToWorldPrevious = toWorld;
    const Transform3f worldToGrid =
        group ? matrix34_to_float(group->worldToGrid) : affine_identity();
    objectToGridPrevious = compose_transform(worldToGrid, toWorld);
    const SimulationPipelineManager* m = manager();
    if (m && m->params.time_step == 0.0) {
        // A sub-step of no length has no motion to record.
        vertexSteps.free();
        localPrevious_ = FloatBox::empty_box();
        return;
    }
    vertexSteps.resize(static_cast<int64_t>(points.size()), false);
    std::copy(points.begin(), points.end(), vertexSteps.data);
    localPrevious_ = box_of(points);
}

void TriangleSimulationObject::recordCurrentSample(const Transform3f& toWorld,
                                                   std::span<const Vec3f> points) {
    const int64_t n = static_cast<int64_t>(points.size());
    objectToWorld = toWorld;
    const Transform3f worldToGrid =
        group ? matrix34_to_float(group->worldToGrid) : affine_identity();
    objectToGrid = compose_transform(worldToGrid, toWorld);
    gridMotion = transform_delta(objectToGrid, objectToGridPrevious);
    if (group && group->solid && group->owner)
        firstVertex = group->owner->totalVertices.fetch_add(static_cast<int32_t>(n));
    const FloatBox localCurrent = box_of(points);
    if (vertexSteps.count == n && !vertexSteps.borrowed) {
        for (int64_t i = 0; i < n; ++i) vertexSteps[i] = points[i] - vertexSteps[i];
    } else {
        // First reading of the run, or the vertex count changed: the object
        // stands still for this sub-step.
        vertexSteps.resize(n, false);
        std::fill(vertexSteps.begin(), vertexSteps.end(), Vec3f{0.0f, 0.0f, 0.0f});
        localPrevious_ = localCurrent;
        objectToWorldPrevious = objectToWorld;
        objectToGridPrevious = objectToGrid;
        gridMotion = transform_delta(objectToGrid, objectToGridPrevious);
    }
    boundsPrevious = transform_box(objectToGridPrevious, localPrevious_);
    boundsCurrent = transform_box(objectToGrid, localCurrent);
}

void TriangleSimulationObject::recordNoSample() {
    boundsPrevious = FloatBox::empty_box();
    boundsCurrent = FloatBox::empty_box();
    vertexSteps.free();
}

int TriangleSimulationObject::motionSamplesOf(std::span<const Vec3f> points) const {
    if (vertexSteps.count == 0) return 0;
    const int64_t n = std::min<int64_t>(vertexSteps.count, static_cast<int64_t>(points.size()));
    // The longest displacement; of equal lengths the first, so the answer
    // does not depend on any thread split.
    Vec3f longest{0.0f, 0.0f, 0.0f};
    float best = -1.0f;
    for (int64_t i = 0; i < n; ++i) {
        const Vec3f d = matrix3_mul_vector(gridMotion, points[i]) + gridMotion.offset +
                        matrix3_mul_vector(objectToGridPrevious, vertexSteps[i]);
        const float l = dot(d, d);
        if (l > best) {
            best = l;
            longest = d;
        }
    }
    const float c = std::max({std::fabs(longest[0]), std::fabs(longest[1]), std::fabs(longest[2])});
    const int samples = float_to_int(c);
    return samples < 2 ? 1 : samples;
}

bool TriangleSimulationObject::degenerateAt(const Transform3f& t) const {
    return int(is_zero(t.axis[0])) + int(is_zero(t.axis[1])) + int(is_zero(t.axis[2])) >= 2;
}

Vec3f TriangleSimulationObject::vertexAt(const Transform3f& t, float fraction, const Vec3f& point,
                                         uint32_t i) const {
    Vec3f p = transform_point(t, point);
    // At the current sample the step's weight is 0: skipping it also spares
    // the range check for objects without steps.
    if (fraction != 0.0f) p += get_vertex_step(i) * fraction;
    return p;
}

void TriangleSimulationObject::reserveMeshOf(MeshOffsets& offsets, VoxelizationMesh& mesh,
                                             float fraction, const MeshGeometry& geometry) {
    if (degenerateAt(transformAt(fraction))) return;
    mesh.reserve(static_cast<int64_t>(geometry.points.size()),
                 static_cast<int64_t>(geometry.polygons.size()), offsets);
}

void TriangleSimulationObject::appendMeshOf(const MeshOffsets& offsets, VoxelizationMesh& mesh,
                                            float fraction, const MeshGeometry& geometry) {
    const int64_t nv = static_cast<int64_t>(geometry.points.size());
    const int64_t nq = static_cast<int64_t>(geometry.polygons.size());
    if (nv == 0 || nq == 0) return;
    const Transform3f t = transformAt(fraction);
    if (degenerateAt(t)) return;
    const int64_t chunks = (nv + kVertexChunk - 1) / kVertexChunk;
    parallel_for_static(chunks, true, [&](int64_t c) {
        FloatBox box;
        const int64_t end = std::min(nv, (c + 1) * kVertexChunk);
        for (int64_t i = c * kVertexChunk; i < end; ++i) {
            const Vec3f p = vertexAt(t, fraction, geometry.points[i], static_cast<uint32_t>(i));
            mesh.vertices[offsets.vertex + i] = p;
            box.extend(p);
        }
        mesh.merge_bounds(box);
    });
    const int32_t shift = static_cast<int32_t>(offsets.vertex);
    for (int64_t j = 0; j < nq; ++j) {
        const MeshQuad& q = geometry.polygons[j];
        mesh.quads[offsets.quad + j] =
            MeshQuad{q[0] + shift, q[1] + shift, q[2] + shift, q[3] + shift};
    }
}

void TriangleSimulationObject::forEachTriangleOf(
    const TriangleCallback& callback, float fraction, const MeshGeometry& geometry,
    bool allowParallel, std::optional<std::span<const int32_t>> selection) {
    const Transform3f t = transformAt(fraction);
    const int64_t n = selection ? static_cast<int64_t>(selection->size())
                                : static_cast<int64_t>(geometry.polygons.size());
    const bool uvws =
        geometry.cornerUvws.size() >= 4 * geometry.polygons.size() && !geometry.cornerUvws.empty();
    const bool weights = !geometry.weights.empty();
    const int32_t first = firstVertex;
    // Every triangle visits at least the cube of its band around a point,
    // and the triangles together about the object's box over the sub-step
    // grown by the band: a mesh whose work stays below the grid threshold
    // runs on the calling thread, where waking a team would cost more than
    // the work (and, on a busy machine, far more: the loop waits for its
    // last thread to get a processor).
    const float thickness = group ? static_cast<float>(std::fabs(group->thickness)) : 0.0f;
    FloatBox box = boundsPrevious;
    box.extend(boundsCurrent);
    box.grow(thickness);
    const double band = 2.0 * double(thickness) + 1.0;
    const double cells = std::max(box_cells(box), double(n) * band * band * band);
    const bool team = allowParallel && cells >= double(kParallelCellThreshold);
    parallel_for_dynamic(n, team, 1, [&](int64_t i) {
        const int64_t j = selection ? (*selection)[i] : i;
        const MeshQuad& q = geometry.polygons[j];
        // Corner k of the polygon into vertex v of the record.
        auto corner = [&](VoxelizationTriangle& r, int v, int k) {
            const int32_t p = q[k];
            Vec3f& pos = v == 0 ? r.a : v == 1 ? r.b : r.c;
            pos = vertexAt(t, fraction, geometry.points[p], static_cast<uint32_t>(p));
            (v == 0 ? r.labelA : v == 1 ? r.labelB : r.labelC) = first >= 0 ? first + p : -1;
            if (uvws) (v == 0 ? r.uvwA : v == 1 ? r.uvwB : r.uvwC) = geometry.cornerUvws[4 * j + k];
            if (weights)
                (v == 0 ? r.weightA : v == 1 ? r.weightB : r.weightC) = geometry.weights[p];
        };
        VoxelizationTriangle r;
        r.shader = geometry.shader;
        corner(r, 0, 0);
        corner(r, 1, 2);
        corner(r, 2, 1);
        callback(r);
        if (q[3] != q[2]) {
            VoxelizationTriangle s;
            s.shader = geometry.shader;
            corner(s, 0, 0);
            corner(s, 1, 3);
            corner(s, 2, 2);
            callback(s);
        }
    });
}

// ---- particles ----------------------------------------------------------------------

MField* ParticleSystem::find(const std::string& name) const {
    const auto& all = attributes.fields();
    const auto it = all.find(name);
    if (it == all.end() || !it->second || !it->second->valid()) return nullptr;
    return it->second.get();
}

void ParticleSimulationObject::update() {
    if (group) particles.worldToGridPrevious = matrix34_to_float(group->worldToGrid);
}

void ParticleSimulationObject::updateTransform() {
    if (group) particles.worldToGridCurrent = matrix34_to_float(group->worldToGrid);
}

FloatBox ParticleSimulationObject::boundingBox() {
    if (particles.boundsPrevious.empty() && particles.boundsCurrent.empty())
        return FloatBox::empty_box();
    FloatBox b1 = transform_box(particles.worldToGridPrevious, particles.boundsPrevious);
    FloatBox b2 = transform_box(particles.worldToGridCurrent, particles.boundsCurrent);
    if (group && (group->isEmitter() || !(group->forceStrength == 0.0))) {
        const float grow = static_cast<float>(std::fabs(group->thickness));
        b1.grow(grow);
        b2.grow(grow);
    }
    b1.extend(b2);
    return b1;
}

void ParticleSimulationObject::forEachParticleSystem(Visitor visitor) {
    if (group) visitor(particles, *group);
    visitor = nullptr;
}

}  // namespace nbx
