#pragma once
// A vector distance transform over a cell grid: from sparse seed cells (a
// squared distance, the direction to the surface and a label each) every
// processed cell gets the offset to its nearest seed's surface point, the
// squared length of that offset and the seed's label. Serial raster sweeps
// carry the offsets; no priority queue.
//
// The solids phase seeds it from solid triangles (voxelize_solid_triangle)
// and votes the insides of closed meshes into it (rasterizeMesh), then run
// gives a signed squared distance and a label per cell. The shaded volume's
// empty-space distance does not come from here: it needs exact distances
// over scalar seeds (volume_fields.h).
//
// Label word per cell: bits 0-27 the seed label (0x0FFFFFFF none), bits
// 28-30 the inside vote counter (after classification only bit 28: inside),
// bit 31 the boundary-seed marker that keeps a cell out of the sweeps.
// All grids share the layout of FieldT<float>.
#include <cfloat>
#include <cstdint>

#include "Core/math/field.h"
#include "Core/math/types/geometry.h"
#include "Core/math/mfield.h"
#include "Core/simulation/fluid_tools3d.h"
#include "Core/simulation/voxelization/voxelization_mesh.h"

namespace nbx {

inline constexpr uint32_t kNoLabel = 0x0FFFFFFFu;
inline constexpr uint32_t kLabelBits = 0x0FFFFFFFu;
inline constexpr uint32_t kInsideBits = 0x70000000u;
inline constexpr uint32_t kBoundarySeed = 0x80000000u;

// int32 words laid over the storage of a float field of the same layout.
struct LabelView {
    int32_t* data = nullptr;
    int64_t count = 0;  // pitch * ny * nz
    int pitch = 0;
    int nx = 0, ny = 0, nz = 0;

    int64_t index(int x, int y, int z) const { return (int64_t(z) * ny + y) * pitch + x; }
    // Describes the view over a field's storage (its start is 16-byte
    // aligned already); an empty field gives an empty view.
    static LabelView over(FieldT<float>& f);
};

// Where the solids phase's result goes: the distance into the target field,
// the labels (sign-extended: -1 none) into an int32 array laid over a
// pooled scratch field of the target's size.
struct DistanceOutput {
    FieldT<float>* target = nullptr;
    PooledFieldGuardT<FieldT<float>> scratch;
    LabelView labels;

    DistanceOutput() = default;
    DistanceOutput(const DistanceOutput&) = delete;
    DistanceOutput& operator=(const DistanceOutput&) = delete;
    ~DistanceOutput() { release(); }

    void bind(FieldT<float>& field);
    // Returns the scratch field to its pool and forgets the target.
    void release();
    // The solid field and labels as the face-velocity operator reads them.
    SolidObjectSet solids() const;
};

class DistanceTransform {
public:
    DistanceTransform() = default;
    DistanceTransform(const DistanceTransform&) = delete;
    DistanceTransform& operator=(const DistanceTransform&) = delete;
    ~DistanceTransform() { release(); }

    // Sizes the grid (negative sizes count as 0; fields from the CPU pool)
    // and clears it: no labels, no votes, every distance and offset FLT_MAX.
    void reset(int nx, int ny, int nz);
    // The solids' whole pass: inside classification by the votes,
    // initialize, propagate over inside cells only, writeResult squared.
    void run(DistanceOutput& result);
    // Keeps only the seeds on an inside/outside boundary (scaling their
    // offsets to full length and marking them) and clears the border planes.
    void initialize();
    // The forward and backward sweeps over every unmarked cell (with
    // insideOnly, only over inside cells).
    void propagate(bool insideOnly);
    // Labels (sign-extended) and distances (squared or not, negative inside).
    // Without a grid: 1.75 x the largest dimension everywhere, labels 0.
    void writeResult(DistanceOutput& result, bool squared);
    void release();

    // A seed for cell (x, y, z): kept when d2 is below the cell's distance.
    // Not safe against concurrent writers to the same cell.
    void seed(int x, int y, int z, float d2, const Vec3f& direction, int32_t label);

    int64_t index(int x, int y, int z) const { return labels.index(x, y, z); }

    PooledFieldGuardT<FieldT<float>> offsetX, offsetY, offsetZ;
    // Squared length of the offset; FLT_MAX = no seed reached the cell.
    PooledFieldGuardT<FieldT<float>> distance;
    PooledFieldGuardT<FieldT<float>> labelStorage;
    LabelView labels;
    bool hasGrid = false;
    // Ray directions that voted (3 after rasterizeMesh, else 0).
    int32_t directionCount = 0;
    IntBox box;
};

// Resets the six border planes (x = 0, x = nx-1, y = 0, ..., z = nz-1, in
// this order): no label, outside, unmarked, every distance and offset
// FLT_MAX.
void apply_to_border_planes(DistanceTransform& workspace);

// Seeds the workspace from one triangle: every cell within sqrt(3) of it
// (and inside the workspace's box) whose squared distance d2 beats the
// cell's gets d2, the unit direction towards the triangle and the label of
// its nearest vertex (or labelA). Safe from many threads: each cell is held
// for its read-compare-write. Triangles of zero area are skipped when asked.
void voxelize_solid_triangle(DistanceTransform& workspace, VoxelizationTriangle& triangle,
                             bool skipDegenerate);

// The same for the cells of `cells` only. With holdCells false the cells
// are not held: for a caller that owns them, so that no other worker writes
// them meanwhile (the solids phase gives each worker its own slab of z
// planes).
void voxelize_solid_triangle_in(DistanceTransform& workspace, VoxelizationTriangle& triangle,
                                bool skipDegenerate, const IntBox& cells, bool holdCells);

}  // namespace nbx
