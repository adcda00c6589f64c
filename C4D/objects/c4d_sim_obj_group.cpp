/*
 * Turns what lies under each emitter tag into simulation objects and reads the tag's settings for
 * each sub-step. C4DSimObjGroupSet::rebuild() makes the groups, and a group's constructor walks
 * the scene once with iterate_scene_graph() to collect meshes and particle sources. After that
 * updateTransforms() derives grid transforms, rates, velocity and textures from the tag and the
 * pipeline manager's parameters. It replaces the volume texture each time, so domainChanged() has
 * to follow it for the new texture to get its domain matrix.
 */
#include "C4D/objects/c4d_sim_obj_group.h"

#include <cmath>
#include <sstream>
#include <vector>

#include "C4D/ui/biased_spline_data.h"
#include "C4D/objects/c4d_particle_sim_object.h"
#include "C4D/objects/c4d_polygon_sim_object.h"
#include "C4D/c4d_util.h"
#include "C4D/objects/c4d_volume_texture.h"
#include "C4D/objects/volume_tag.h"
#include "Core/simulation/pipeline/fluid_container.h"
#include "Core/simulation/pipeline/simulation_pipeline_manager.h"
#include "Core/simulation/voxelization/surface_settings.h"
#include "Core/util/common/constants.h"
#include "Core/util/system/log.h"
#include "res/description/Tvolume.h"

namespace nbx {

namespace {

constexpr Int32 kTPGeometry = 1001414;
constexpr Int32 kXPEmitter = 1027133;
constexpr Int32 kRFContainers[] = {310005001, 310005002, 310005102, 310005104};
constexpr Int32 kTextureNone = 1060;
constexpr Int32 kModeAdd = 1042;

// A tag value read as a double, rounded to single precision.
double f(const BaseContainer& bc, Int32 id, double fallback = 0.0) {
    // The detour through float drops digits a single cannot hold: 0.1 comes back as about
    // 0.1000000015.
    return static_cast<double>(static_cast<float>(bc.GetFloat(id, fallback)));
}

// Choices not listed give 0, among them 1052, the default updateTransforms() passes for a tag
// without the setting.
Int32 falloff_mode(Int32 choice) {
    switch (choice) {
        case 1053: return 1;  // age
        case 1054: return 4;  // speed
        case 1055: return 3;  // mass
        case 1056: return 2;  // size
        default: return 0;
    }
}

// Particle geometry (kTPGeometry) is absent here because the constructor's first visitor handles
// it before a leaf is reached.
bool is_particle_source(Int32 type) {
    if (type == Oparticle || type == kXPEmitter) return true;
    for (Int32 rf : kRFContainers)
        if (type == rf) return true;
    return false;
}

std::string head_text(BaseObject* op) {
    std::ostringstream s;
    s << " " << op->GetName().Utf8() << " TYP(" << op->GetType() << ") UIP(" << op->GetUniqueIP() << ") ADR("
      << static_cast<const void*>(op) << ")";
    return s.str();
}

}  // namespace

// Choices not listed, kTextureNone included, give -1, the same value visitTriangles() uses when
// there is no group.
Int32 emitter_texture_channel(Int32 choice) {
    switch (choice) {
        case 1061: return 1;
        case 1062: return 2;
        case 1063: return 7;
        case 1064: return 0;
        default: return -1;
    }
}

// Walks depth first: the object's cache or the object itself, then its children. False means a
// visitor stopped the walk and is passed up through every level; disabled and skipped objects
// return true, so their siblings are still visited.
bool iterate_scene_graph(BaseObject* object, void* data, FirstVisitor first, LeafVisitor leaf, bool verbose,
                         std::string prefix) {
    // Recursive calls add a letter to the prefix, so with an empty starting prefix this line is
    // logged once per walk.
    if (verbose && prefix.empty()) log_message("iterate_scene_graph begin", 0);
    const std::string head = verbose ? prefix + head_text(object) : std::string();
    auto note = [&](const char* suffix) {
        if (verbose) log_message(head + suffix, 0);
    };
    // A disabled object is left out together with its caches and children.
    if (!object->GetDeformMode()) {
        note(" disabled");
        return true;
    }
    // The first visitor gets data by reference and may replace it. The new value reaches this
    // object's leaf call, caches and children, but not its siblings, since each call holds its own
    // copy.
    const WalkStep step = first(object, data);
    if (step == WalkStep::Stop) {
        note(" aborted");
        return false;
    }
    if (step == WalkStep::Skip) {
        note(" skipped");
        return true;
    }
    // Only one form of the object is walked, the deformed one first. The leaf visitor is not
    // called for an object with a cache, so a generator and its result are not both delivered.
    if (BaseObject* deform = object->GetDeformCache()) {
        note(" deform cache");
        if (!iterate_scene_graph(deform, data, first, leaf, verbose, prefix + "d")) return false;
    } else if (BaseObject* cache = object->GetCache()) {
        note(" cache");
        if (!iterate_scene_graph(cache, data, first, leaf, verbose, prefix + "c")) return false;
    } else if (object->GetBit(BIT_CONTROLOBJECT)) {
        note(" control");
    } else {
        if (!leaf(object, data)) return false;
        note(" processed");
    }
    // Siblings are reached only through their parent's loop, so the walk never leaves the object
    // it was started on.
    for (BaseObject* child = object->GetDown(); child; child = child->GetNext())
        if (!iterate_scene_graph(child, data, first, leaf, verbose, prefix + ".")) return false;
    return true;
}

void C4DSimObjGroupSet::rebuild() {
    groups.clear();
    TagList tags;
    collect_emitter_tags(document, tags);
    // Each group keeps plain pointers to host tags and objects as they are at this moment.
    for (BaseTag* tag : tags) groups.push_back(std::make_shared<C4DSimulationObjectGroup>(tag, this));
}

// Asks the document rather than the groups, so the answer does not depend on an earlier rebuild().
bool C4DSimObjGroupSet::sceneHasEmitters() {
    bool any = false;
    for_each_volume_tag(document, [&any](BaseTag*) { any = true; });
    return any;
}

void C4DSimulationObjectGroup::addTriangleObject(std::shared_ptr<TriangleSimulationObject> object) {
    object->group = this;
    // Both lists share ownership. The copy has to come before the move, which leaves the parameter
    // empty.
    triangleObjects.push_back(object);
    objects.push_back(std::move(object));
}

void C4DSimulationObjectGroup::addParticleObject(std::shared_ptr<ParticleSimulationObject> object) {
    object->group = this;
    particleObjects.push_back(object);
    objects.push_back(std::move(object));
}

C4DSimulationObjectGroup::C4DSimulationObjectGroup(BaseTag* tag, C4DSimObjGroupSet* set)
    : SimulationObjectGroup(set), tag(tag) {
    if (BaseObject* op = tag->GetObject()) name = op->GetName().Utf8();
    const BaseSelect* selection = nullptr;
    std::vector<BaseObject*> sources;
    // A particle-geometry object without a cache of its own is a particle
    // source; what is below it is its own business, the rest of the scene
    // is still walked.
    FirstVisitor collect_particle_source = [&sources](BaseObject* op, void*&) {
        if (op->GetType() != kTPGeometry) return WalkStep::Enter;
        BaseObject* cache = op->GetCache();
        // Once the cache has children, the walk enters it and takes the meshes found there instead
        // of the particles.
        if (cache && cache->GetDown()) return WalkStep::Enter;
        sources.push_back(op);
        return WalkStep::Skip;
    };
    LeafVisitor create_polygon_object = [this, &selection, &sources](BaseObject* op, void*) {
        const Int32 type = op->GetType();
        if (type == Opolygon) {
            auto* poly = static_cast<PolygonObject*>(op);
            if (selection) addTriangleObject(std::make_shared<C4DPolygonSelectionSimObject>(this, poly, selection));
            else addTriangleObject(std::make_shared<C4DPolygonSimObject>(this, poly));
        } else if (is_particle_source(type)) {
            sources.push_back(op);
        }
        // Leaves of other types are passed over, and the walk goes on so that it collects
        // everything.
        return true;
    };

    const BaseContainer* bc = tag->GetDataInstance();
    const auto* list = bc ? static_cast<const InExcludeData*>(
                                bc->GetCustomDataType(TVOLUME_SELECTION, CUSTOMDATATYPE_INEXCLUDE_LIST))
                          : nullptr;
    // A list with entries replaces the tagged object altogether, even if none of them proves
    // usable.
    if (list && list->GetObjectCount() > 0) {
        BaseDocument* doc = tag->GetDocument();
        for (Int32 i = 0; i < list->GetObjectCount(); ++i) {
            BaseList2D* entry = list->ObjectFromIndex(doc, i);
            if (!entry) continue;
            if (entry->GetType() != Tpolygonselection) {
                log_message("Unsupported tag in selection list. Type " + std::to_string(entry->GetType()), 3);
                continue;
            }
            auto* selectionTag = static_cast<SelectionTag*>(entry);
            BaseObject* op = selectionTag->GetObject();
            if (!op) continue;
            if (op->GetType() != Opolygon) {
                log_message("Unsupported object for selection. ID " + std::to_string(op->GetType()), 3);
                continue;
            }
            // The leaf visitor captured this variable by reference, so it must be set before the
            // walk starts.
            selection = selectionTag->GetBaseSelect();
            iterate_scene_graph(op, nullptr, collect_particle_source, create_polygon_object, false, "");
        }
        // Particles under a selection's object are not the selection's.
        return;
    }
    if (BaseObject* op = tag->GetObject())
        iterate_scene_graph(op, nullptr, collect_particle_source, create_polygon_object, false, "");
    // All sources share one particle object, while each mesh gets its own.
    if (!sources.empty()) addParticleObject(std::make_shared<C4DParticleSimObject>(this, sources));
}

void C4DSimulationObjectGroup::updateTransforms() {
    const BaseContainer* bc = tag->GetDataInstance();
    // Without tag data, or without a manager below, the group keeps the values of the previous
    // call.
    if (!bc) {
        log_message("Tag Data is nullptr", 3);
        return;
    }
    SimulationPipelineManager* m = manager();
    if (!m) return;
    worldToGrid = m->worldToGrid();
    worldToContainer = transform_inverse(m->fluidContainer().gridTransform());
    time = m->params.frame_start_time + m->params.elapsed_in_frame;
    timeScale = m->params.time_scale;

    fill = bc->GetBool(TVOLUME_FILL, false);
    solid = bc->GetBool(TVOLUME_SOLID, false);
    channelValues.clear();
    channelValues[ChannelNames::divergence] = EmitterValue{f(*bc, TVOLUME_DIVERGENCE), false};
    particleVelocityStrength = f(*bc, TVOLUME_PARTICLE_VELOCITY);
    // Gives the thickness as a multiple of the voxel size: a setting of 10 with voxels of 0.05
    // yields 10 * 0.01 / 0.05 = 2. A voxel size that is not positive yields 0, and so does a
    // negative setting.
    const double h = m->params.voxel_size > 0.0 ? f(*bc, TVOLUME_THICKNESS) * 0.01 / m->params.voxel_size : 0.0;
    thickness = h > 0.0 ? h : 0.0;
    falloffMode = falloff_mode(bc->GetInt32(TVOLUME_PARTICLE_WEIGHT, 1052));
    // A tag without a curve leaves falloffCurve as it was.
    if (const BiasedSplineData* curve = get_biased_spline(*bc, TVOLUME_PARTICLE_WEIGHT_CURVE)) {
        falloffCurve = curve->curve;
        falloffCurve.update();
    }
    const Int32 textureChoice = bc->GetInt32(TVOLUME_TEXTURE_CHANNEL, kTextureNone);
    textureChannel = emitter_texture_channel(textureChoice);
    // The polygon objects read this filter to decide whether to copy weights and UVWs, so it must
    // be complete before they are updated.
    surface = SurfaceSettings::for_thickness(thickness);
    surface->useShader = textureChoice != kTextureNone;
    surface->useVertexWeights = bc->GetBool(TVOLUME_USE_VERTEX_MAP, false);
    volumeTexture.reset();

    // Comes after the settings the objects read from the group and before the share w, which uses
    // motionSamples.
    SimulationObjectGroup::updateTransforms();

    // The share of a frame that one motion sub-sample stands for.
    const double w = m->params.frame_step > 0.0
                         ? m->params.time_step / m->params.frame_step / std::max<int32_t>(motionSamples, 1)
                         : 0.0;
    struct Rate {
        const std::string& channel;
        Int32 value, mode;
    };
    const Rate rates[] = {{ChannelNames::density, TVOLUME_DENSITY, TVOLUME_DENSITY_MODE},
                          {ChannelNames::temperature, TVOLUME_TEMPERATURE, TVOLUME_TEMPERATURE_MODE},
                          {ChannelNames::fuel, TVOLUME_FUEL, TVOLUME_FUEL_MODE},
                          {ChannelNames::burn, TVOLUME_BURN, TVOLUME_BURN_MODE}};
    // Added amounts are spread over the frame, set amounts are not. With a time step of 0.01, a
    // frame step of 0.04 and 5 samples, w is 0.25 / 5 = 0.05; an added 10 becomes 0.5 per
    // sub-sample, and the frame's 20 sub-samples sum to 10 again. A set 10 stays 10.
    for (const Rate& r : rates) {
        const bool add = bc->GetInt32(r.mode, 0) == kModeAdd;
        const double amount = f(*bc, r.value);
        channelValues[r.channel] = EmitterValue{add ? amount * w : amount, add};
    }
    // Force has no mode of its own and is scaled like an added amount.
    forceStrength = f(*bc, TVOLUME_FORCE) * 0.01 * w;

    // The constant velocity turns with the tagged object in the grid; its
    // length depends on neither the object's nor the grid's scale.
    const Vector v = bc->GetVector(TVOLUME_VELOCITY);
    // Stays zero without a tagged object, or when the direction computed below vanishes.
    velocity = Vec3d{0.0, 0.0, 0.0};
    if (BaseObject* op = tag->GetObject()) {
        const Matrix mg = op->GetMg();
        // Only the matrix part of worldToGrid is applied, since a direction must not pick up the
        // translation.
        const Vec3d axes[3] = {mat3_mul_vec(worldToGrid.m, Vec3d{mg.v1.x, mg.v1.y, mg.v1.z}),
                               mat3_mul_vec(worldToGrid.m, Vec3d{mg.v2.x, mg.v2.y, mg.v2.z}),
                               mat3_mul_vec(worldToGrid.m, Vec3d{mg.v3.x, mg.v3.y, mg.v3.z})};
        const Vec3d d = axes[0] * v.x + axes[1] * v.y + axes[2] * v.z;
        const double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        const double speed = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
        // Dividing by len removes the scale the matrices brought in, and the setting's own length
        // is put back. A velocity of (0, 0, 200) with w at 0.05 gets the length 200 * 0.01 * 0.05
        // = 0.1. The test keeps a zero velocity from dividing by zero.
        if (len >= 1e-20) velocity = d * (speed * 0.01 * w / len);
    }

    // A linked shader modulates the emission in the space of the tagged
    // object; anything else linked there is no texture.
    const GeData* link = bc->GetDataPointer(TVOLUME_TEXTURE);
    if (link && link->GetType() == DA_ALIASLINK) {
        // The texture is built for the time set above, which is why it is made anew on each call.
        if (BaseList2D* shader = link->GetLink(tag->GetDocument()); shader && shader->IsInstanceOf(Xbase))
            volumeTexture = std::make_shared<C4DVolumeTexture>(static_cast<BaseShader*>(shader), tag->GetObject(), time);
    }
}

void C4DSimulationObjectGroup::domainChanged() {
    auto* texture = dynamic_cast<C4DVolumeTexture*>(volumeTexture.get());
    SimulationPipelineManager* m = manager();
    // The cast also gives null when no texture is linked, and then there is nothing to place.
    if (!texture || !m) return;
    const Transform3d t = transform_inverse(m->worldToDomain());
    // The host's matrix takes the offset first and then the three axes; the inverse taken above
    // makes it lead from the domain to the world.
    texture->setDomain(Matrix(Vector(t.t[0], t.t[1], t.t[2]), Vector(t.m.a0[0], t.m.a0[1], t.m.a0[2]),
                              Vector(t.m.a1[0], t.m.a1[1], t.m.a1[2]), Vector(t.m.a2[0], t.m.a2[1], t.m.a2[2])));
}

}  // namespace nbx
