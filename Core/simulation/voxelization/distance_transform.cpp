/*
 * Builds a signed squared distance and a label per cell by handing surface offsets from cell to
 * cell. reset must come first; triangles then seed distances, unit directions and labels, while
 * inside votes share the label words. run reduces the votes to one inside bit, lets initialize
 * keep the seeds along the inside/outside boundary, propagates them through the inside cells and
 * copies the outcome to the bound output. The steps share five fields of one layout, so a single
 * index addresses a cell's distance, offset and label word.
 */
#include "Core/simulation/voxelization/distance_transform.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "Core/math/grid/grid_loops.h"
#include "Core/simulation/voxelization/triangle_distance.h"

namespace nbx {

namespace {

// Masks and shifts work on the unsigned value because bit 31 is a flag here, not a sign.
uint32_t word(int32_t w) { return static_cast<uint32_t>(w); }

// Every storage element (row padding included) of an nx x ny x nz grid
// with the given pitch, row by row.
template <class Body>
void for_each_storage_row(int pitch, int ny, int nz, Body&& body) {
    for_each_row(ny, nz, int64_t(pitch) * ny * nz, [&](int j, int k) {
        // Half-open range of one row: with pitch 8 and ny 4, row j = 1 of plane k = 2 starts at (2
        // * 4 + 1) * 8 = 72 and ends before 80.
        const int64_t start = (int64_t(k) * ny + j) * pitch;
        body(start, start + pitch);
    });
}

}  // namespace

// ---- label views and the output -------------------------------------------------------

LabelView LabelView::over(FieldT<float>& f) {
    // The view copies the pointer and sizes as they are now, so it has to be taken again after a
    // resize, as bind and reset do.
    LabelView v;
    if (f.element_count() == 0) return v;
    v.data = reinterpret_cast<int32_t*>(f.data());
    v.count = f.element_count();
    v.pitch = f.pitch();
    v.nx = f.nx();
    v.ny = f.ny();
    v.nz = f.nz();
    return v;
}

// The field is borrowed and must outlive the binding. Giving the scratch field the same dimensions
// lets writeResult use one cell index for distances and labels.
void DistanceOutput::bind(FieldT<float>& field) {
    target = &field;
    if (!scratch) scratch.acquire();
    scratch->resize(field.dims());
    labels = LabelView::over(*scratch);
}

// The view is dropped before the scratch field goes back, so no pointer is left into storage that
// the pool may hand out again.
void DistanceOutput::release() {
    labels = LabelView{};
    scratch.release();
    target = nullptr;
}

// The set holds plain pointers, good only until the next bind or release.
SolidObjectSet DistanceOutput::solids() const {
    return SolidObjectSet{target, labels.data, labels.pitch};
}

// ---- the transform ----------------------------------------------------------------------

void DistanceTransform::reset(int nx, int ny, int nz) {
    nx = std::max(nx, 0);
    ny = std::max(ny, 0);
    nz = std::max(nz, 0);
    // Fields already held are kept and resized only when the dimensions differ, so a reset to the
    // same size reuses the storage.
    PooledFieldGuardT<FieldT<float>>* fields[5] = {&offsetX, &offsetY, &offsetZ, &distance,
                                                   &labelStorage};
    for (auto* f : fields) {
        if (!*f) f->acquire();
        if ((*f)->dims() != Int3{nx, ny, nz}) (*f)->resize(nx, ny, nz);
    }
    labels = LabelView::over(*labelStorage);
    // Both corners are inclusive: a size of 0 gives a maximum of -1, a box without cells.
    box = IntBox{{0, 0, 0}, {nx - 1, ny - 1, nz - 1}};
    const int pitch = labelStorage->pitch();
    int32_t* l = labels.data;
    float* d = distance->data();
    float* o[3] = {offsetX->data(), offsetY->data(), offsetZ->data()};
    // The padding is cleared too, since run walks whole storage rows and would otherwise read
    // leftover votes and distances there.
    for_each_storage_row(pitch, ny, nz, [&](int64_t i0, int64_t i1) {
        std::fill(l + i0, l + i1, int32_t(kNoLabel));
        std::fill(d + i0, d + i1, FLT_MAX);
        for (float* a : o) std::fill(a + i0, a + i1, FLT_MAX);
    });
    hasGrid = true;
}

// With hasGrid false the passes do nothing and writeResult falls back to its constant distance
// until the next reset.
void DistanceTransform::release() {
    offsetX.release();
    offsetY.release();
    offsetZ.release();
    distance.release();
    labelStorage.release();
    labels = LabelView{};
    hasGrid = false;
}

void DistanceTransform::seed(int x, int y, int z, float d2, const Vec3f& direction, int32_t label) {
    const int64_t i = index(x, y, z);
    float& d = distance->data()[i];
    // The negated comparison also turns away a NaN; an equal distance keeps the earlier seed.
    if (!(d2 < d)) return;
    d = d2;
    offsetX->data()[i] = direction[0];
    offsetY->data()[i] = direction[1];
    offsetZ->data()[i] = direction[2];
    // Only the low 28 bits are replaced, so votes already in the word survive the seeding.
    labels.data[i] = int32_t((word(labels.data[i]) & ~kLabelBits) | (word(label) & kLabelBits));
}

void DistanceTransform::run(DistanceOutput& result) {
    if (hasGrid) {
        // Inside: more than half of the directions voted so. Every inside
        // cell not seeded yet becomes a seed on the surface itself.
        const uint32_t threshold = uint32_t(directionCount / 2);
        int32_t* l = labels.data;
        float* d = distance->data();
        float* o[3] = {offsetX->data(), offsetY->data(), offsetZ->data()};
        for_each_storage_row(labels.pitch, labels.ny, labels.nz, [&](int64_t i0, int64_t i1) {
            for (int64_t i = i0; i < i1; ++i) {
                const uint32_t w = word(l[i]);
                // With three directions the threshold is 1: a word with two votes (0x20000000)
                // counts as inside, one with a single vote does not.
                const bool inside = ((w & kInsideBits) >> 28) > threshold;
                l[i] = int32_t((w & ~kInsideBits) | (inside ? 0x10000000u : 0u));
                // Reached by inside cells that no triangle seeded. Their label stays empty, and
                // initialize drops them again unless they lie on the boundary.
                if (inside && !(d[i] < FLT_MAX)) {
                    d[i] = 0.0f;
                    for (float* a : o) a[i] = 0.0f;
                }
            }
        });
        initialize();
        propagate(true);
    }
    // Called without a grid as well, so that the output still gets defined values.
    writeResult(result, true);
}

void DistanceTransform::initialize() {
    if (!hasGrid) return;
    const int nx = labels.nx, ny = labels.ny, nz = labels.nz;
    const int64_t sy = labels.pitch, sz = int64_t(labels.pitch) * ny;
    int32_t* l = labels.data;
    float* d = distance->data();
    float* o[3] = {offsetX->data(), offsetY->data(), offsetZ->data()};
    // Neighbours' bit 31 changes while this loop reads their inside bits,
    // so label words are read and written whole and atomically.
    auto load = [&](int64_t i) {
        // Relaxed order is enough: the inside bits do not change during this loop, and no other
        // data is handed over through the word.
        return word(std::atomic_ref<int32_t>(l[i]).load(std::memory_order_relaxed));
    };
    auto store = [&](int64_t i, uint32_t w) {
        std::atomic_ref<int32_t>(l[i]).store(int32_t(w), std::memory_order_relaxed);
    };
    for_each_row_in_box(
        interior_box(Int3{nx, ny, nz}),
        [&](int y, int z) {
            // Border cells are left out so that all 26 neighbours of a visited cell lie within the
            // grid.
            for (int x = 1; x <= nx - 2; ++x) {
                const int64_t i = index(x, y, z);
                const uint32_t w = load(i);
                bool boundary = false;
                if (d[i] < FLT_MAX) {
                    const bool inside = (w & kInsideBits) != 0;
                    for (int dz = -1; dz <= 1 && !boundary; ++dz)
                        for (int dy = -1; dy <= 1 && !boundary; ++dy)
                            for (int dx = -1; dx <= 1; ++dx) {
                                const int64_t n = i + dz * sz + dy * sy + dx;
                                if (((load(n) & kInsideBits) != 0) != inside) {
                                    boundary = true;
                                    break;
                                }
                            }
                }
                if (boundary) {
                    // A seed holds a unit direction until here: squared distance 0.25 with
                    // direction (0, 0, 1) becomes the offset (0, 0, 0.5). The distance stays
                    // squared and matches the offset's squared length.
                    const float len = std::sqrt(d[i]);
                    for (float* a : o) a[i] *= len;
                    store(i, w | kBoundarySeed);
                } else {
                    store(i, w & ~kBoundarySeed);
                    // The old offsets may stay behind, because relax ignores a neighbour whose
                    // distance is FLT_MAX.
                    d[i] = FLT_MAX;
                }
            }
        },
        Schedule::Planes);
    // Must follow the loop: cells next to the border compare themselves with the border's inside
    // bits, which this call clears.
    apply_to_border_planes(*this);
}

void DistanceTransform::propagate(bool insideOnly) {
    if (!hasGrid) return;
    const int nx = labels.nx, ny = labels.ny, nz = labels.nz;
    const int64_t sy = labels.pitch, sz = int64_t(labels.pitch) * ny;
    int32_t* l = labels.data;
    float* d = distance->data();
    float* ox = offsetX->data();
    float* oy = offsetY->data();
    float* oz = offsetZ->data();
    const uint32_t need = insideOnly ? kInsideBits : 0u;
    // Marked seeds are never recomputed, but relax still reads them as neighbours, so seeds just
    // outside the surface feed the inside cells too.
    auto processed = [&](int64_t i) {
        const uint32_t w = word(l[i]);
        return (w & kBoundarySeed) == 0 && (need == 0 || (w & need) != 0);
    };
    // The cell takes the neighbour's offset moved by the step (sx, sy, sz)
    // from the cell to the neighbour when that is strictly shorter.
    auto relax = [&](int64_t i, int64_t n, float sx, float syf, float szf) {
        if (!(d[n] < FLT_MAX)) return;
        // Example: a neighbour at x - 1 with offset (-0.5, 0, 0) gives this cell (-1.5, 0, 0),
        // squared length 2.25.
        const float cx = ox[n] + sx, cy = oy[n] + syf, cz = oz[n] + szf;
        const float c2 = cx * cx + cy * cy + cz * cz;
        if (c2 < d[i]) {
            ox[i] = cx;
            oy[i] = cy;
            oz[i] = cz;
            d[i] = c2;
            l[i] = int32_t((word(l[i]) & ~kLabelBits) | (word(l[n]) & kLabelBits));
        }
    };
    // Works in place: a cell reads neighbours that the same pass has just updated, so an offset
    // can cross a whole row in one pass. The loop directions must therefore match the neighbours
    // read, and the rows cannot simply be shared among threads.
    auto slice = [&](int z, bool forward) {
        // Rows in one order with the neighbours behind, then back with the
        // neighbours ahead (and across slices only in the first part).
        if (forward) {
            for (int y = 0; y < ny; ++y)
                for (int x = 0; x < nx; ++x) {
                    const int64_t i = index(x, y, z);
                    if (!processed(i)) continue;
                    if (x > 0) relax(i, i - 1, -1.0f, 0.0f, 0.0f);
                    if (y > 0) relax(i, i - sy, 0.0f, -1.0f, 0.0f);
                    if (z > 0) relax(i, i - sz, 0.0f, 0.0f, -1.0f);
                }
            for (int y = ny - 1; y >= 0; --y)
                for (int x = nx - 1; x >= 0; --x) {
                    const int64_t i = index(x, y, z);
                    if (!processed(i)) continue;
                    if (x < nx - 1) relax(i, i + 1, 1.0f, 0.0f, 0.0f);
                    if (y < ny - 1) relax(i, i + sy, 0.0f, 1.0f, 0.0f);
                }
        } else {
            for (int y = ny - 1; y >= 0; --y)
                for (int x = nx - 1; x >= 0; --x) {
                    const int64_t i = index(x, y, z);
                    if (!processed(i)) continue;
                    if (x < nx - 1) relax(i, i + 1, 1.0f, 0.0f, 0.0f);
                    if (y < ny - 1) relax(i, i + sy, 0.0f, 1.0f, 0.0f);
                    if (z < nz - 1) relax(i, i + sz, 0.0f, 0.0f, 1.0f);
                }
            for (int y = 0; y < ny; ++y)
                for (int x = 0; x < nx; ++x) {
                    const int64_t i = index(x, y, z);
                    if (!processed(i)) continue;
                    if (x > 0) relax(i, i - 1, -1.0f, 0.0f, 0.0f);
                    if (y > 0) relax(i, i - sy, 0.0f, -1.0f, 0.0f);
                }
        }
    };
    // Each slice builds on the finished one before it; going up carries offsets towards larger z,
    // going down brings them back.
    for (int z = 0; z < nz; ++z) slice(z, true);
    for (int z = nz - 1; z >= 0; --z) slice(z, false);
}

void DistanceTransform::writeResult(DistanceOutput& result, bool squared) {
    if (!result.target) return;
    FieldT<float>& target = *result.target;
    LabelView& out = result.labels;
    if (!hasGrid) {
        const Int3 n = target.dims();
        // The factor is just above sqrt(3), so the value exceeds the grid's diagonal: 64 x 32 x 32
        // cells give 112.
        target.fill(1.75f * float(std::max({n.x, n.y, n.z})));
        if (out.data) std::fill(out.data, out.data + out.count, 0);
        return;
    }
    if (squared)
        target.transfer_sign(*distance, *labelStorage);
    else
        target.sqrt_transfer_sign(*distance, *labelStorage);
    if (!out.data) return;
    const int32_t* l = labels.data;
    const int64_t n = std::min(out.count, labels.count);
    for_each_storage_row(labels.pitch, labels.ny, labels.nz, [&](int64_t i0, int64_t i1) {
        // The shift also drops the inside bit and the marker: 0x90000005 comes out as 5. Labels
        // above 0x07FFFFFF would come out negative.
        for (int64_t i = i0; i < std::min(i1, n); ++i) {
            // Low 28 bits, sign-extended: the empty label becomes -1.
            out.data[i] = int32_t(word(l[i]) << 4) >> 4;
        }
    });
}

// ---- border planes and seeding ---------------------------------------------------------

void apply_to_border_planes(DistanceTransform& w) {
    if (!w.hasGrid) return;
    const LabelView& v = w.labels;
    // An empty grid has no storage, and its planes would carry -1 as a coordinate.
    if (int64_t(v.pitch) * v.ny * v.nz == 0) return;
    int32_t* l = v.data;
    float* d = w.distance->data();
    float* o[3] = {w.offsetX->data(), w.offsetY->data(), w.offsetZ->data()};
    // kNoLabel has the top four bits clear, so storing it also removes the inside bit and the
    // marker.
    auto reset = [&](int x, int y, int z) {
        const int64_t i = v.index(x, y, z);
        l[i] = int32_t(kNoLabel);
        d[i] = FLT_MAX;
        for (float* a : o) a[i] = FLT_MAX;
    };
    const int nx = v.nx, ny = v.ny, nz = v.nz;
    const IntBox planes[6] = {
        {{0, 0, 0}, {0, ny - 1, nz - 1}}, {{nx - 1, 0, 0}, {nx - 1, ny - 1, nz - 1}},
        {{0, 0, 0}, {nx - 1, 0, nz - 1}}, {{0, ny - 1, 0}, {nx - 1, ny - 1, nz - 1}},
        {{0, 0, 0}, {nx - 1, ny - 1, 0}}, {{0, 0, nz - 1}, {nx - 1, ny - 1, nz - 1}},
    };
    // The planes overlap along edges and corners; those cells are just reset again to the same
    // values.
    for (const IntBox& plane : planes) for_each_cell_in_box(plane, reset);
}

namespace {

// The seeding of one triangle into the cells of clamp; Held says whether
// each cell is taken (its distance exchanged for the -1 marker) for its
// read-compare-write, or already owned by the caller.
template <bool Held>
void seed_triangle(DistanceTransform& w, VoxelizationTriangle& t, bool skipDegenerate,
                   const IntBox& clamp) {
    if (!w.hasGrid) return;
    constexpr float kBand = 1.7320508f;  // sqrt(3): the cells a neighbour step away
    float* dist = w.distance->data();
    float* o[3] = {w.offsetX->data(), w.offsetY->data(), w.offsetZ->data()};
    int32_t* l = w.labels.data;
    for_each_cell_near_triangle(
        t, kBand, clamp, skipDegenerate, [&](int x, int y, int z, float dp, float d2) {
            const int64_t i = w.index(x, y, z);
            const float s = dp > 0.0f ? 1.0f : -1.0f;
            float q;
            if constexpr (Held) {
                // Hold the cell: -1 in its distance marks it taken.
                std::atomic_ref<float> cell(dist[i]);
                // Squared distances are never negative, so -1 cannot be mistaken for one. Whoever
                // gets back another value owns the cell; the others spin until a distance is
                // stored again.
                while ((q = cell.exchange(-1.0f, std::memory_order_acquire)) == -1.0f) {
                }
            } else {
                q = dist[i];
            }
            if (d2 < q) {
                int32_t label = t.labelA;
                if (t.nearestLabel) {
                    const Vec3f P{float(x), float(y), float(z)};
                    const Vec3f pa = P - t.a, pb = P - t.b, pc = P - t.c;
                    const float da = dot(pa, pa), db = dot(pb, pb), dc = dot(pc, pc);
                    // Picks the nearest vertex from squared distances: da = 1, db = 4, dc = 9
                    // takes labelA. On a tie the later vertex wins.
                    if (dc > da)
                        label = da < db ? t.labelA : t.labelB;
                    else
                        label = dc > db ? t.labelB : t.labelC;
                }
                l[i] = int32_t((word(l[i]) & ~kLabelBits) | (word(label) & kLabelBits));
                // The normal is flipped by the side the cell lies on, so the stored direction
                // points from the cell to the triangle; its length is applied in initialize.
                for (int k = 0; k < 3; ++k) o[k][i] = -s * t.normal[k];
                q = d2;
            }
            // The distance goes back even when the triangle lost, or the cell would stay held
            // forever. The release store comes last, so the next holder sees the label and offsets
            // written above.
            if constexpr (Held)
                std::atomic_ref<float>(dist[i]).store(q, std::memory_order_release);
            else
                dist[i] = q;
        });
}

}  // namespace

// Holds every cell it visits, so it must not run alongside a call that writes the same cells
// without holding them.
void voxelize_solid_triangle(DistanceTransform& w, VoxelizationTriangle& t, bool skipDegenerate) {
    seed_triangle<true>(w, t, skipDegenerate, w.box);
}

void voxelize_solid_triangle_in(DistanceTransform& w, VoxelizationTriangle& t, bool skipDegenerate,
                                const IntBox& cells, bool holdCells) {
    // The caller's box may reach past the grid; the intersection keeps every index in range.
    const IntBox clamp = intersect_boxes(cells, w.box);
    if (holdCells)
        seed_triangle<true>(w, t, skipDegenerate, clamp);
    else
        seed_triangle<false>(w, t, skipDegenerate, clamp);
}

}  // namespace nbx
