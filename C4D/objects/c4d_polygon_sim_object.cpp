/*
 * Keeps a copy of a host mesh in plain arrays so that the later passes need not read the host
 * object. update() hands the positions it reads straight to recordPreviousSample() and stores
 * none, while updateTransform() refills the member arrays and then records the current sample. The
 * mesh and triangle methods build on geometry(), so they deliver whatever the last
 * updateTransform() left. The selection variant differs in the polygon indices it passes to
 * visitTriangles().
 */
#include "C4D/objects/c4d_polygon_sim_object.h"

#include <algorithm>
#include <climits>
#include <memory>

#include "C4D/objects/c4d_sim_obj_group.h"
#include "C4D/c4d_util.h"
#include "C4D/objects/texture_tag_sampler.h"
#include "Core/math/types/transform3f.h"
#include "Core/simulation/objects/object_loops.h"
#include "Core/simulation/voxelization/surface_settings.h"

namespace nbx {

namespace {

Transform3f object_to_world(const BaseObject* op) { return matrix34_to_float(matrix_to_transform(op->GetMg())); }

// Below this many points a team costs more than the conversion.
constexpr Int32 kTeamPoints = 16384;

// Points stay in the object's own space; the matrix goes to the sample calls separately. The
// output is sized first and each index writes its own slot, so the threads need no lock.
void read_points(const PolygonObject* op, std::vector<Vec3f>& out) {
    const Int32 n = op->GetPointCount();
    const Vector* p = op->GetPointR();
    out.resize(static_cast<size_t>(n));
    parallel_for_static(n, n >= kTeamPoints, [&](int64_t i) {
        out[size_t(i)] = Vec3f{static_cast<float>(p[i].x), static_cast<float>(p[i].y), static_cast<float>(p[i].z)};
    });
}

Vec3f to_float(const Vector& v) {
    return Vec3f{static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z)};
}

}  // namespace

C4DPolygonSimObject::C4DPolygonSimObject(C4DSimulationObjectGroup* g, PolygonObject* op) : object(op) {
    group = g;
    uniqueId = op->GetUniqueIP();
    if (uniqueId <= 0) {
        if (BaseObject* parent = op->GetCacheParent()) uniqueId = parent->GetUniqueIP();
    }
    // Each pass overwrites the last, so the outermost parent remains. Without a parent the null
    // stays, and updateTransform() then keeps the object pointer it has.
    for (BaseObject* parent = op->GetCacheParent(); parent; parent = parent->GetCacheParent()) topCacheParent = parent;
}

void C4DPolygonSimObject::update() {
    std::vector<Vec3f> previous;
    read_points(object, previous);
    recordPreviousSample(object_to_world(object), previous);
}

void C4DPolygonSimObject::updateTransform() {
    if (topCacheParent) {
        // The evaluation may have rebuilt the cache: find the object again.
        PolygonObject* found = nullptr;
        const Int32 id = uniqueId;
        iterate_scene_graph(
            topCacheParent, nullptr, [](BaseObject*, void*&) { return WalkStep::Enter; },
            [&found, id](BaseObject* op, void*) {
                if (op->GetType() != Opolygon) return true;
                const BaseObject* parent = op->GetCacheParent();
                // The second test mirrors the constructor, which falls back to the direct cache
                // parent's number.
                if (op->GetUniqueIP() == id || (parent && parent->GetUniqueIP() == id)) {
                    found = static_cast<PolygonObject*>(op);
                    // False ends the whole walk at the first match.
                    return false;
                }
                return true;
            },
            false, "");
        object = found;
    }
    // Emptying the arrays keeps the last sub-step's mesh from being emitted again when the object
    // is gone.
    if (!object) {
        points.clear();
        polygons.clear();
        weights.clear();
        cornerUvws.clear();
        recordNoSample();
        return;
    }
    read_points(object, points);
    const Int32 np = object->GetPolygonCount();
    const CPolygon* poly = object->GetPolygonR();
    polygons.resize(static_cast<size_t>(np));
    // Indices are copied unchanged, so a triangle keeps the host's form of a quad with c equal to
    // d.
    for (Int32 j = 0; j < np; ++j) polygons[size_t(j)] = MeshQuad{poly[j].a, poly[j].b, poly[j].c, poly[j].d};

    const SurfaceSettings* filter = group ? group->surface.get() : nullptr;
    const auto* vmap = static_cast<const VertexMapTag*>(object->GetTag(Tvertexmap));
    // Weights are looked up by point index, so a map of another length is ignored rather than read
    // out of step.
    if (vmap && filter && filter->useVertexWeights && vmap->GetDataCount() == object->GetPointCount()) {
        const Float32* w = vmap->GetDataAddressR();
        weights.assign(w, w + vmap->GetDataCount());
    } else {
        weights.clear();
    }
    const auto* uvw = static_cast<const UVWTag*>(object->GetTag(Tuvw));
    if (uvw && filter && filter->useShader) {
        // Polygon j owns the slots 4j to 4j + 3; polygon 2, for example, fills 8 to 11.
        cornerUvws.resize(4 * size_t(np));
        for (Int32 j = 0; j < np; ++j) {
            const UVWStruct c = uvw->Get(j);
            cornerUvws[4 * size_t(j)] = to_float(c.a);
            cornerUvws[4 * size_t(j) + 1] = to_float(c.b);
            cornerUvws[4 * size_t(j) + 2] = to_float(c.c);
            cornerUvws[4 * size_t(j) + 3] = to_float(c.d);
        }
    } else {
        cornerUvws.clear();
    }
    // The loop does not break, so the last texture tag in the list wins, and without one the
    // pointer is null.
    textureTag = nullptr;
    for (BaseTag* t = object->GetFirstTag(); t; t = t->GetNext())
        if (t->GetType() == Ttexture) textureTag = t;
    recordCurrentSample(object_to_world(object), points);
}

MeshGeometry C4DPolygonSimObject::geometry() const {
    MeshGeometry g;
    g.points = points;
    g.polygons = polygons;
    // Optional arrays are attached only at full length: 10 polygons need exactly 40 corner UVWs.
    if (weights.size() == points.size()) g.weights = weights;
    if (cornerUvws.size() == 4 * polygons.size()) g.cornerUvws = cornerUvws;
    return g;
}

void C4DPolygonSimObject::visitTriangles(const TriangleCallback& callback, float fraction,
                                         std::optional<std::span<const int32_t>> selection) {
    const auto* g = static_cast<const C4DSimulationObjectGroup*>(group);
    // The triangles' callables share the sampler: it releases what it
    // prepared when the pass and any triangle kept from it are done.
    auto sampler =
        std::make_shared<const TextureTagSampler>(textureTag, g ? g->textureChannel : -1, g ? g->time : 0.0);
    const bool usable = sampler->usable();
    MeshGeometry mesh = geometry();
    if (usable)
        mesh.shader = [sampler](const Vec3f& uvw, const Vec3f&, const Vec3f&) { return sampler->evaluate(uvw); };
    // From here the shader callable alone keeps the sampler alive; an unusable sampler is released
    // before the pass starts.
    sampler.reset();
    const bool parallel = !usable && !(group && group->volumeTexture);
    forEachTriangleOf(callback, fraction, mesh, parallel, selection);
}

void C4DPolygonSimObject::reserveMesh(MeshOffsets& offsets, VoxelizationMesh& mesh, float fraction) {
    reserveMeshOf(offsets, mesh, fraction, geometry());
}

void C4DPolygonSimObject::appendMesh(const MeshOffsets& offsets, VoxelizationMesh& mesh, float fraction) {
    appendMeshOf(offsets, mesh, fraction, geometry());
}

void C4DPolygonSimObject::forEachTriangle(TriangleCallback callback, float fraction) {
    visitTriangles(callback, fraction, std::nullopt);
}

void C4DPolygonSelectionSimObject::forEachTriangle(TriangleCallback callback, float fraction) {
    if (!selection) return;
    // Ranges beyond the polygons the object has now select nothing.
    const Int32 count = static_cast<Int32>(polygons.size());
    std::vector<int32_t> picked;
    Int32 a = 0, b = 0;
    // Both ends of a range are included. With 10 polygons, a range of 8 to 14 yields 8 and 9.
    for (Int32 seg = 0; selection->GetRange(seg, INT_MAX, &a, &b); ++seg)
        for (Int32 j = a; j <= std::min(b, count - 1); ++j) picked.push_back(j);
    // An empty list still goes in as a selection and so picks nothing, whereas nullopt would mean
    // every polygon. The span points into the local vector and is valid for this call only.
    visitTriangles(callback, fraction, std::span<const int32_t>(picked));
}

}  // namespace nbx
