#pragma once
// Mesh emitters, one triangle at a time: the surface emission marks the
// cells within the group's thickness of a triangle in the emission mask,
// and the mesh force pushes the fluid along the triangle's normal near its
// surface by writing into the force field. Both measure the exact distance
// from each nearby cell to the triangle (for_each_cell_near_triangle) and
// weight it with SurfaceSettings::weight. The inside of closed meshes is
// filled by rasterizeMesh and threshold_mask_votes (triangle_index.h).
//
// Many triangles run at once (objects in parallel, and triangles within an
// object); every write goes through the larger-magnitude rule, so the
// result does not depend on the order.
#include <memory>
#include <vector>

#include "Core/simulation/voxelization/particle_splatting.h"
#include "Core/simulation/voxelization/voxelization_mesh.h"

namespace nbx {

class TriangleSimulationObject;
using TriangleObjects = std::vector<std::shared_ptr<TriangleSimulationObject>>;

// Surface emission: weight max(0, 1 - d/thickness) (times the settings'
// modulations) into every mask cell within the thickness, where it is the
// larger. The context is the particle splats' mask context.
void emit_triangle_surface(const MaskSplatContext& context, VoxelizationTriangle& triangle,
                           bool skipDegenerate);

// Mesh force: the weight with the context's strength as value, times the
// triangle's unit normal (along (b - a) x (c - a), outward for meshes wound
// counter-clockwise seen from outside), onto both faces of every cell within
// the thickness on each axis. The context is the particle splats' velocity
// context with the group's force strength.
void add_triangle_force(const VelocitySplatContext& context, VoxelizationTriangle& triangle,
                        bool skipDegenerate);

// Adds the objects' meshes at the fraction of the sub-step to one combined
// mesh: room reserved object by object in list order, then the objects fill
// their ranges as one loop (a team only with at least as many objects as
// processors).
void append_meshes(VoxelizationMesh& mesh, const TriangleObjects& objects, float fraction);

// Fills the inside of the objects' closed meshes at the fraction into the
// mask: 1.0 where two or three of the axis rays find a cell inside, 0.0
// everywhere else. Nothing is written when the meshes miss the mask.
void fill_meshes(FieldT<float>& mask, const TriangleObjects& objects, float fraction);

// Every triangle of the objects at the fraction, the objects as one loop
// (a team only with at least as many objects as processors and when
// `team` allows; each object decides whether its own triangles run in
// parallel).
void for_each_mesh_triangle(const TriangleObjects& objects, float fraction, bool team,
                            const TriangleCallback& callback);

}  // namespace nbx
