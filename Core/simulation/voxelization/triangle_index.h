#pragma once
// Mesh voxelisation by axis rays: rasterizeMesh casts one ray along +x,
// +y and +z through every row of cells of a combined mesh's range and
// counts, per cell, how many of the three directions find it inside.
// Closed meshes stay watertight: a ray through an edge or vertex shared by
// several polygons sees their hits at one distance and counts the group as
// one crossing (or none, when it only grazes the surface).
//
// A TriangleIndex keeps the ray tests cheap: per axis it lists at which
// cell coordinate each polygon becomes active and where it stops, so sweeps
// over the rows know which polygons a ray can touch. Polygons are numbered
// over the mesh: its triangles first, then its quads.
#include <cfloat>
#include <cstdint>
#include <vector>

#include "Core/math/types/dyn_array.h"
#include "Core/math/field.h"
#include "Core/math/types/geometry.h"
#include "Core/simulation/voxelization/voxelization_mesh.h"

namespace nbx {

class DistanceTransform;

struct Ray {
    double origin[3];
    double direction[3];
    double minDistance = 0.0;
    double maxDistance = DBL_MAX;
};

struct RayHit {
    double distance = -DBL_MAX;
    // The ray enters through the polygon's front side (D . normal > 0).
    bool front = false;
};

// Polygon numbers in ascending order.
class CandidateSet {
public:
    void insert(int32_t p);
    void erase(int32_t p);
    void clear() { items_.clear(); }
    const std::vector<int32_t>& items() const { return items_; }

private:
    std::vector<int32_t> items_;
};

class TriangleIndex {
public:
    // The event lists of the mesh's polygons over the cells of box.
    TriangleIndex(const VoxelizationMesh& mesh, const IntBox& box);

    // Applies every event of coordinates first ... last (absolute) of the
    // axis to the active bitset (bit p of word p/32).
    void advance(int axis, int first, int last, uint32_t* active) const;
    // Applies the events of one coordinate; a polygon that becomes active
    // while active on the other axis joins the candidates, one that stops
    // leaves them.
    void step(int axis, int coordinate, uint32_t* active, const uint32_t* other,
              CandidateSet* candidates) const;
    // The events on the inner axis of the polygons set in `outer` (bit p of
    // word p/32), by coordinate: those of coordinate c (relative to box) are
    // events[start[c]] ... events[start[c + 1] - 1], in ascending polygon
    // order. Stepping a sweep through them gives the candidates that step
    // gives with `outer` as the other axis, without visiting the events of
    // polygons that cannot cross the rows.
    struct SliceEvents {
        std::vector<int32_t> events;
        std::vector<int64_t> start;
    };
    void sliceEvents(int innerAxis, const uint32_t* outer, SliceEvents& out) const;
    // The hits of the ray with the candidates (tested in ascending order),
    // sorted by distance.
    static void castRay(const VoxelizationMesh& mesh, const Ray& ray, std::vector<RayHit>& hits,
                        const CandidateSet& candidates);

    IntBox box;
    // Per axis: the next event in the same list (-1 ends it), 2 per polygon:
    // event 2p starts polygon p, event 2p+1 stops it.
    DynArray<int32_t> nextEvent[3];
    // Per axis and coordinate of box: the first event there, -1 none.
    DynArray<int32_t> firstEvent[3];

private:
    // The same lists laid out one after the other (the events of coordinate
    // c at events[start[c]] ... events[start[c + 1] - 1]): the sweeps read
    // every list once per row, and following the links costs a dependent
    // load per event.
    std::vector<int32_t> events_[3];
    std::vector<int64_t> start_[3];
    // Per axis and polygon: the coordinates (relative to box) of its begin
    // and end events, -1 where it has none.
    std::vector<int32_t> begin_[3], end_[3];
    int64_t polygons_ = 0;
};

// Where rasterizeMesh counts its votes: either a float field whose cells
// gain 1.0 per direction, or a distance transform whose cells' inside
// counters (label bits 28-30) gain 1. Nothing outside clamp (or the target)
// is written.
struct RasterizeContext {
    FieldT<float>* field = nullptr;
    DistanceTransform* distance = nullptr;
    IntBox clamp;
    // Set to 3 once rays were cast; unchanged when the mesh misses clamp.
    int32_t directionCount = 0;
};

void rasterizeMesh(const VoxelizationMesh& mesh, RasterizeContext& context);

// Votes to inside (1.0) and outside (0.0): an element becomes 1.0 when it
// exceeds passes / 2 (integer division), over all storage elements.
void threshold_mask_votes(FieldT<float>& target, int passes);

}  // namespace nbx
