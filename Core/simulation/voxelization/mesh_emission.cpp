/*
 * Writes triangle objects into grids in two ways. Surface marking and the mesh force handle one
 * triangle at a time, visiting the cells within the thickness and merging a weight into the mask
 * or the velocity faces. Filling instead gathers all objects into one mesh, lets it vote in the
 * mask and thresholds the votes. for_each_mesh_triangle supplies single triangles to a callback.
 */
#include "Core/simulation/voxelization/mesh_emission.h"

#include <cmath>

#include "Core/simulation/objects/object_loops.h"
#include "Core/simulation/objects/simulation_object.h"
#include "Core/simulation/voxelization/surface_settings.h"
#include "Core/simulation/voxelization/triangle_distance.h"
#include "Core/simulation/voxelization/triangle_index.h"

namespace nbx {

void emit_triangle_surface(const MaskSplatContext& context, VoxelizationTriangle& triangle,
                           bool skipDegenerate) {
    if (!context.mask || !context.surface) return;
    FieldT<float>& mask = *context.mask;
    const SurfaceSettings& surface = *context.surface;
    // Keeps the writes within the mask even where the context's box reaches past it.
    const IntBox clamp = intersect_boxes(
        context.clamp, IntBox{{0, 0, 0}, {mask.nx() - 1, mask.ny() - 1, mask.nz() - 1}});
    const float band = static_cast<float>(surface.thickness);
    for_each_cell_near_triangle(triangle, band, clamp, skipDegenerate,
                                [&](int x, int y, int z, float, float d2) {
                                    // The weight takes a plain distance, hence the root: d2 = 2.25
                                    // is 1.5 cells, and with thickness 2 and no modulation the
                                    // weight is 0.25.
                                    const float w =
                                        surface.weight(triangle, x, y, z, std::sqrt(d2), 1.0);
                                    if (w > 0.0f) write_larger_magnitude(mask(x, y, z), w);
                                });
}

void add_triangle_force(const VelocitySplatContext& context, VoxelizationTriangle& triangle,
                        bool skipDegenerate) {
    if (!context.u || !context.v || !context.w || !context.surface) return;
    FieldT<float>& u = *context.u;
    FieldT<float>& v = *context.v;
    FieldT<float>& w = *context.w;
    const SurfaceSettings& surface = *context.surface;
    const IntBox clamp = intersect_boxes(context.clamp, cells_with_faces(u, v, w));
    const float band = static_cast<float>(surface.thickness);
    const double strength = context.strength;
    for_each_cell_near_triangle(triangle, band, clamp, skipDegenerate,
                                [&](int x, int y, int z, float, float d2) {
                                    // Example: distance 0.5, thickness 2 and strength 4 give 0.75
                                    // * 4 = 3 times the normal, without modulation.
                                    const float f = surface.weight(triangle, x, y, z,
                                                                   std::sqrt(d2), strength);
                                    write_cell_faces(u, v, w, x, y, z, triangle.normal * f);
                                });
}

void append_meshes(VoxelizationMesh& mesh, const TriangleObjects& objects, float fraction) {
    std::vector<MeshOffsets> offsets(objects.size());
    // All room is reserved before any object fills its part, because the reservations change the
    // one shared mesh and must not run in parallel.
    for (size_t i = 0; i < objects.size(); ++i) objects[i]->reserveMesh(offsets[i], mesh, fraction);
    for_each_object(int64_t(objects.size()), [&](int64_t i) {
        const std::shared_ptr<TriangleSimulationObject> object = objects[size_t(i)];
        object->appendMesh(offsets[size_t(i)], mesh, fraction);
    });
}

void fill_meshes(FieldT<float>& mask, const TriangleObjects& objects, float fraction) {
    VoxelizationMesh mesh;
    append_meshes(mesh, objects, fraction);
    // Without geometry the mask keeps what it held.
    if (mesh.bounds.empty()) return;
    RasterizeContext votes;
    // The mask itself collects the votes, so the threshold has to follow before anyone reads it as
    // a mask.
    votes.field = &mask;
    votes.clamp = IntBox{{0, 0, 0}, {mask.nx() - 1, mask.ny() - 1, mask.nz() - 1}};
    rasterizeMesh(mesh, votes);
    threshold_mask_votes(mask, 3);
}

void for_each_mesh_triangle(const TriangleObjects& objects, float fraction, bool team,
                            const TriangleCallback& callback) {
    const int64_t n = int64_t(objects.size());
    // With 8 processors, 5 objects run one after another and 8 may run as a team; the callback
    // must then cope with concurrent calls.
    parallel_for_static(n, team && n >= processor_count(), [&](int64_t i) {
        const std::shared_ptr<TriangleSimulationObject> object = objects[size_t(i)];
        object->forEachTriangle(callback, fraction);
    });
}

}  // namespace nbx
