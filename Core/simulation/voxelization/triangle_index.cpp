#include "Core/simulation/voxelization/triangle_index.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>

#include "Core/math/grid/grid_loops.h"
#include "Core/simulation/voxelization/distance_transform.h"
#include "Core/simulation/objects/object_loops.h"

#if defined(_OPENMP)
#include <omp.h>
#endif

namespace nbx {

namespace {

// Hits closer than this count as one place on the ray.
constexpr double kSameDistance = 1e-10;

// Polygons a thread takes at a time while the index is built; a mesh of
// more than one chunk is worth a team.
constexpr int kPolygonChunk = 256;

int64_t coord(const Int3& v, int axis) { return axis == 0 ? v.x : axis == 1 ? v.y : v.z; }

FloatBox polygon_bounds(const VoxelizationMesh& mesh, int64_t p) {
    FloatBox b;
    if (p < mesh.triangleCount) {
        const MeshTriangle& t = mesh.triangles[p];
        for (int k = 0; k < 3; ++k) b.extend(mesh.vertices[t[k]]);
    } else {
        const MeshQuad& q = mesh.quads[p - mesh.triangleCount];
        for (int k = 0; k < 4; ++k) b.extend(mesh.vertices[q[k]]);
    }
    return b;
}

using Vec3 = VectorT<double, 3>;

Vec3 to_double(const Vec3f& v) { return Vec3{double(v[0]), double(v[1]), double(v[2])}; }

// The ray against the triangle v0, v1, v2; edges and vertices count as
// inside, so a ray through an edge shared by two polygons hits both.
bool hit_triangle(const Ray& ray, const Vec3f& f0, const Vec3f& f1, const Vec3f& f2, RayHit& hit) {
    const Vec3 v0 = to_double(f0), v1 = to_double(f1), v2 = to_double(f2);
    const Vec3 D{ray.direction[0], ray.direction[1], ray.direction[2]};
    const Vec3 O{ray.origin[0], ray.origin[1], ray.origin[2]};
    const Vec3 e1 = v1 - v0, e2 = v2 - v0;
    const Vec3 P = cross(D, e2);
    const double det = dot(e1, P);
    if (det == 0.0) return false;
    const Vec3 T = O - v0;
    const double u = dot(T, P) / det;
    if (u < 0.0 || u > 1.0) return false;
    const Vec3 Q = cross(T, e1);
    const double v = dot(D, Q) / det;
    if (v < 0.0 || u + v > 1.0) return false;
    const double t = dot(e2, Q) / det;
    if (t < ray.minDistance || t > ray.maxDistance) return false;
    hit.distance = t;
    hit.front = dot(D, cross(e1, e2)) > 0.0;
    return true;
}

bool hit_polygon(const VoxelizationMesh& mesh, const Ray& ray, int64_t p, RayHit& hit) {
    if (p < mesh.triangleCount) {
        const MeshTriangle& t = mesh.triangles[p];
        return hit_triangle(ray, mesh.vertices[t[0]], mesh.vertices[t[1]], mesh.vertices[t[2]],
                            hit);
    }
    const MeshQuad& q = mesh.quads[p - mesh.triangleCount];
    const Vec3f& a = mesh.vertices[q[0]];
    const Vec3f& c = mesh.vertices[q[2]];
    if (hit_triangle(ray, a, mesh.vertices[q[1]], c, hit)) return true;
    return q[3] != q[2] && hit_triangle(ray, a, c, mesh.vertices[q[3]], hit);
}

// Marks the cells of one row that the sorted hits put inside. The row's
// first cell lies at distance `first` from the ray's origin, each further
// cell one more. A group of hits at one place flips the inside state when
// it has more front than back hits or the reverse; a balanced group (a
// graze) leaves it, except that a cell centred on the graze counts as
// inside for this ray alone.
template <class Mark>
void classify_row(const std::vector<RayHit>& hits, double first, int cells, Mark&& mark) {
    const size_t nh = hits.size();
    if (nh < 2) return;
    bool inside = false;
    double g = hits[0].distance;
    size_t next = 0;
    for (int i = 0; i < cells; ++i) {
        const double s = first + i;
        bool flip_back = false;
        for (;;) {
            if (inside && s <= g + kSameDistance) {
                mark(i);
                break;
            }
            if (!inside && g >= s + kSameDistance) break;
            const double group = g;
            int front = 0, back = 0;
            while (next < nh && std::fabs(hits[next].distance - group) < kSameDistance) {
                (hits[next].front ? front : back)++;
                ++next;
            }
            g = next < nh ? hits[next].distance : DBL_MAX;
            if (front != back) {
                inside = !inside;
            } else if (std::fabs(s - group) < kSameDistance) {
                inside = !inside;
                flip_back = !flip_back;
            }
        }
        if (flip_back) inside = !inside;
        if (!inside && next >= nh) return;  // nothing left to enter
    }
}

// One worker's sweep state.
struct Sweep {
    std::vector<uint32_t> outer;
    TriangleIndex::SliceEvents slice;
    CandidateSet candidates;
    std::vector<RayHit> hits;
};

}  // namespace

// ---- candidate set ----------------------------------------------------------------

void CandidateSet::insert(int32_t p) {
    const auto it = std::lower_bound(items_.begin(), items_.end(), p);
    if (it == items_.end() || *it != p) items_.insert(it, p);
}

void CandidateSet::erase(int32_t p) {
    const auto it = std::lower_bound(items_.begin(), items_.end(), p);
    if (it != items_.end() && *it == p) items_.erase(it);
}

// ---- the index ----------------------------------------------------------------------

TriangleIndex::TriangleIndex(const VoxelizationMesh& mesh, const IntBox& b) : box(b) {
    const Int3 extent = box.extent();
    const int64_t polygons = mesh.polygon_count();
    polygons_ = polygons;
    for (int a = 0; a < 3; ++a) {
        begin_[a].assign(size_t(polygons), -1);
        end_[a].assign(size_t(polygons), -1);
        firstEvent[a].resize(coord(extent, a), false);
        std::fill(firstEvent[a].begin(), firstEvent[a].end(), -1);
        nextEvent[a].resize(2 * polygons, false);
        std::fill(nextEvent[a].begin(), nextEvent[a].end(), -1);
    }
    // Lists are pushed to without locks; their order is arbitrary, and a
    // polygon's two events on an axis always lie at different coordinates.
    auto push = [&](int a, int64_t c, int32_t event) {
        std::atomic_ref<int32_t> head(firstEvent[a][c]);
        int32_t old = head.load(std::memory_order_relaxed);
        do {
            nextEvent[a][event] = old;
        } while (!head.compare_exchange_weak(old, event, std::memory_order_release,
                                             std::memory_order_relaxed));
    };
    // One chunk of polygons is one thread's work: no team for fewer.
    parallel_for_dynamic(polygons, polygons > kPolygonChunk, kPolygonChunk, [&](int64_t p) {
        const FloatBox pb = polygon_bounds(mesh, p);
        for (int a = 0; a < 3; ++a) {
            const float lo = pb.min[a], hi = pb.max[a];
            const float fl = std::floor(lo);
            // Only a polygon whose extent reaches a cell centre coordinate
            // can be crossed by a ray of this axis' rows.
            if (!(lo - fl == 0.0f || hi - fl >= 1.0f)) continue;
            const int64_t n = coord(extent, a), origin = coord(box.min, a);
            const int64_t begin =
                std::max<int64_t>(int64_t(float_to_int(std::ceil(lo))) - origin, 0);
            const int64_t end =
                std::max<int64_t>(begin + 1, int64_t(float_to_int(std::ceil(hi))) - origin);
            if (begin < n) {
                push(a, begin, static_cast<int32_t>(2 * p));
                begin_[a][size_t(p)] = int32_t(begin);
            }
            if (end < n) {
                push(a, end, static_cast<int32_t>(2 * p + 1));
                end_[a][size_t(p)] = int32_t(end);
            }
        }
    });
    for (int a = 0; a < 3; ++a) {
        const int64_t n = firstEvent[a].count;
        start_[a].assign(size_t(n + 1), 0);
        events_[a].clear();
        events_[a].reserve(size_t(nextEvent[a].count));
        for (int64_t c = 0; c < n; ++c) {
            for (int32_t e = firstEvent[a][c]; e >= 0; e = nextEvent[a][e]) events_[a].push_back(e);
            start_[a][size_t(c + 1)] = int64_t(events_[a].size());
        }
    }
}

void TriangleIndex::advance(int axis, int first, int last, uint32_t* active) const {
    const int64_t origin = coord(box.min, axis);
    const int64_t n = firstEvent[axis].count;
    const int64_t c0 = std::max<int64_t>(first - origin, 0);
    const int64_t c1 = std::min<int64_t>(last - origin, n - 1);
    if (c0 > c1) return;
    const int32_t* e = events_[axis].data();
    for (int64_t i = start_[axis][size_t(c0)]; i < start_[axis][size_t(c1 + 1)]; ++i) {
        const uint32_t p = uint32_t(e[i]) >> 1, bit = 1u << (p & 31);
        if (e[i] & 1)
            active[p >> 5] &= ~bit;
        else
            active[p >> 5] |= bit;
    }
}

void TriangleIndex::step(int axis, int coordinate, uint32_t* active, const uint32_t* other,
                         CandidateSet* candidates) const {
    const int64_t c = coordinate - coord(box.min, axis);
    if (c < 0 || c >= firstEvent[axis].count) return;
    const int32_t* e = events_[axis].data();
    for (int64_t i = start_[axis][size_t(c)]; i < start_[axis][size_t(c + 1)]; ++i) {
        const uint32_t p = uint32_t(e[i]) >> 1, bit = 1u << (p & 31);
        // Only polygons active on the other axis can be candidates: the
        // other axis' bits stay fixed during a sweep of this one.
        const bool crossing = candidates && (other[p >> 5] & bit);
        if (e[i] & 1) {
            active[p >> 5] &= ~bit;
            if (crossing) candidates->erase(int32_t(p));
        } else {
            active[p >> 5] |= bit;
            if (crossing) candidates->insert(int32_t(p));
        }
    }
}

void TriangleIndex::sliceEvents(int a, const uint32_t* outer, SliceEvents& out) const {
    const int64_t n = firstEvent[a].count;
    // Counting sort by coordinate: counts at c + 2, sums, then placing
    // moves each start along, so that start[c] ... start[c + 1] is c's range.
    out.start.assign(size_t(n + 2), 0);
    const int64_t words = (polygons_ + 31) / 32;
    auto each_polygon = [&](auto&& f) {
        for (int64_t w = 0; w < words; ++w)
            for (uint32_t bits = outer[w]; bits != 0; bits &= bits - 1)
                f(int32_t(w * 32 + std::countr_zero(bits)));
    };
    each_polygon([&](int32_t p) {
        if (begin_[a][size_t(p)] >= 0) ++out.start[size_t(begin_[a][size_t(p)] + 2)];
        if (end_[a][size_t(p)] >= 0) ++out.start[size_t(end_[a][size_t(p)] + 2)];
    });
    for (int64_t c = 2; c < n + 2; ++c) out.start[size_t(c)] += out.start[size_t(c - 1)];
    out.events.resize(size_t(out.start[size_t(n + 1)]));
    each_polygon([&](int32_t p) {
        if (begin_[a][size_t(p)] >= 0)
            out.events[size_t(out.start[size_t(begin_[a][size_t(p)] + 1)]++)] = 2 * p;
        if (end_[a][size_t(p)] >= 0)
            out.events[size_t(out.start[size_t(end_[a][size_t(p)] + 1)]++)] = 2 * p + 1;
    });
}

void TriangleIndex::castRay(const VoxelizationMesh& mesh, const Ray& ray, std::vector<RayHit>& hits,
                            const CandidateSet& candidates) {
    hits.clear();
    for (int32_t p : candidates.items()) {
        RayHit h;
        if (hit_polygon(mesh, ray, p, h)) hits.push_back(h);
    }
    if (hits.size() >= 2)
        std::sort(hits.begin(), hits.end(),
                  [](const RayHit& a, const RayHit& b) { return a.distance < b.distance; });
}

// ---- rasterisation ------------------------------------------------------------------

void rasterizeMesh(const VoxelizationMesh& mesh, RasterizeContext& context) {
    FieldT<float>* field = context.field;
    DistanceTransform* dt = context.distance;
    if (!field && !dt) return;
    const Int3 dims = field ? field->dims() : Int3{dt->labels.nx, dt->labels.ny, dt->labels.nz};
    const IntBox target{{0, 0, 0}, {dims.x - 1, dims.y - 1, dims.z - 1}};
    const IntBox R =
        intersect_boxes(intersect_boxes(inner_cell_range(mesh.bounds), context.clamp), target);
    if (R.empty()) return;
    context.directionCount = 3;
    if (dt) dt->directionCount = 3;

    const TriangleIndex index(mesh, R);
    const int64_t words = (mesh.polygon_count() + 31) / 32;
    const double origin[3] = {std::floor(double(mesh.bounds.min[0])) - 1.0,
                              std::floor(double(mesh.bounds.min[1])) - 1.0,
                              std::floor(double(mesh.bounds.min[2])) - 1.0};
    const int lo[3] = {R.min.x, R.min.y, R.min.z};
    const int hi[3] = {R.max.x, R.max.y, R.max.z};

    // One vote for cell (x, y, z).
    float* cells = field ? field->data() : nullptr;
    int32_t* labels = dt ? dt->labels.data : nullptr;
    const int64_t pitch = field ? field->pitch() : (dt ? dt->labels.pitch : 0);
    auto mark = [&](int x, int y, int z) {
        const int64_t i = (int64_t(z) * dims.y + y) * pitch + x;
        if (cells)
            cells[i] += 1.0f;
        else
            labels[i] += int32_t(1) << 28;
    };

    // The ray of the row along `axis` whose other coordinates are a (on the
    // next axis) and b (on the one after).
    auto row = [&](Sweep& w, int axis, int a, int b) {
        Ray ray;
        int fixed[3];
        fixed[(axis + 1) % 3] = a;
        fixed[(axis + 2) % 3] = b;
        for (int k = 0; k < 3; ++k) {
            ray.origin[k] = k == axis ? origin[k] : double(fixed[k]);
            ray.direction[k] = k == axis ? 1.0 : 0.0;
        }
        TriangleIndex::castRay(mesh, ray, w.hits, w.candidates);
        const double first = std::max(double(lo[axis]) - origin[axis], 0.0);
        classify_row(w.hits, first, hi[axis] - lo[axis] + 1, [&](int i) {
            int p[3] = {fixed[0], fixed[1], fixed[2]};
            p[axis] = lo[axis] + i;
            mark(p[0], p[1], p[2]);
        });
    };

    // A small box of a small mesh is voxelised on the calling thread: a team
    // would cost more to wake, and to gather at each pass's barrier, than
    // its rays.
    int threads = 1;
#if defined(_OPENMP)
    const Int3 extent = R.extent();
    const bool team = parallel_worthwhile(int64_t(extent.x) * extent.y * extent.z) ||
                      mesh.polygon_count() > kPolygonChunk;
    threads = in_parallel_region() || !team ? 1 : omp_get_max_threads();
#endif
    // Sweep states are made before the team starts, so that no worker can
    // fail between the barriers of the passes.
    std::vector<Sweep> sweeps(static_cast<size_t>(threads));
    for (Sweep& s : sweeps) {
        s.outer.assign(size_t(words), 0u);
        s.slice.start.reserve(size_t(std::max({hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]}) + 3));
        s.slice.events.reserve(size_t(2 * mesh.polygon_count()));
        s.hits.reserve(64);
    }
    loop_detail::FirstError error;

    // Each pass: the outer coordinate is handed out dynamically; a worker's
    // outer bitset moves forward from the last coordinate it did to the one
    // it gets (a dynamic loop hands each thread increasing iterations).
    // Rows of one pass write disjoint cells; the passes are separated by the
    // loops' barriers.
    struct Pass {
        int outerAxis, innerAxis, rayAxis;
    };
    const Pass passes[3] = {{2, 1, 0}, {2, 0, 1}, {1, 0, 2}};
#pragma omp parallel num_threads(threads) if (threads > 1)
    {
        int t = 0;
#if defined(_OPENMP)
        t = omp_get_thread_num();
#endif
        Sweep& w = sweeps[size_t(t)];
        for (const Pass& pass : passes) {
            std::fill(w.outer.begin(), w.outer.end(), 0u);
            int last = lo[pass.outerAxis] - 1;
#pragma omp for schedule(dynamic, 1)
            for (int o = lo[pass.outerAxis]; o <= hi[pass.outerAxis]; ++o) {
                error.run([&] {
                    index.advance(pass.outerAxis, last + 1, o, w.outer.data());
                    last = o;
                    // Only polygons active on the outer axis can become
                    // candidates, so the inner sweep steps through their
                    // events alone.
                    index.sliceEvents(pass.innerAxis, w.outer.data(), w.slice);
                    w.candidates.clear();
                    for (int i = lo[pass.innerAxis]; i <= hi[pass.innerAxis]; ++i) {
                        const int64_t c = i - lo[pass.innerAxis];
                        for (int64_t e = w.slice.start[size_t(c)]; e < w.slice.start[size_t(c + 1)];
                             ++e) {
                            const int32_t event = w.slice.events[size_t(e)];
                            if (event & 1)
                                w.candidates.erase(event >> 1);
                            else
                                w.candidates.insert(event >> 1);
                        }
                        int fixed[3];
                        fixed[pass.outerAxis] = o;
                        fixed[pass.innerAxis] = i;
                        row(w, pass.rayAxis, fixed[(pass.rayAxis + 1) % 3],
                            fixed[(pass.rayAxis + 2) % 3]);
                    }
                });
            }
        }
    }
    error.rethrow();
}

void threshold_mask_votes(FieldT<float>& target, int passes) {
    const float limit = static_cast<float>(passes / 2);
    const int pitch = target.pitch();
    for_each_row(target.ny(), target.nz(), target.element_count(), [&](int j, int k) {
        float* r = target.row(j, k);
        for (int i = 0; i < pitch; ++i) r[i] = r[i] > limit ? 1.0f : 0.0f;
    });
}

}  // namespace nbx
